// One fuzz input through the option framework's text parsers, checking
// round trips; shared by the fuzz target and the corpus test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tw::config {

// Aborts when a round trip does not hold.
void FuzzOne(const std::uint8_t* data, std::size_t size);

}  // namespace tw::config
