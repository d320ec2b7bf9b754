// The trusted roots carried inside the program, used instead of the
// system's with --override-os-certs.
#pragma once

#include <memory>
#include <string>

namespace tw::xnet {

// The bundle in PEM form, checked once on first use (under a mutex); a
// bundle that does not parse raises tw::Failure("invalid PEM").
std::shared_ptr<const std::string> EmbeddedRoots();

// How many certificates the bundle holds.
int EmbeddedRootCount();

}  // namespace tw::xnet
