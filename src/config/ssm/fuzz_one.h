// One fuzz input through the parsers of what the parameter store client
// reads from outside: shared files, service answers and credential
// documents. Shared by the fuzz target and the corpus test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tw::config::ssm {

// The first byte picks the parser; the rest is its input. Aborts when an
// invariant does not hold.
void FuzzOne(const std::uint8_t* data, std::size_t size);

}  // namespace tw::config::ssm
