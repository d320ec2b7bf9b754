// One fuzz input through the sources production reads at start-up: the
// environment entries and a configuration file, decoded by the option
// framework itself. Shared by the fuzz target and the corpus test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tw::config {

// The input is "<environment entries, one a line>\0<file text>" (without a
// NUL, all of it is the file). Aborts when a parse error quotes the secret
// marker "s3cr3tMARK" that the input carries, other than in the one message
// that names a rejected value of a plain option.
void FuzzSourcesOne(const std::uint8_t* data, std::size_t size);

}  // namespace tw::config
