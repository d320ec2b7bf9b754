/*
 * libFuzzer entry that hands each input unchanged to tw::config::FuzzOne.
 */
#include <cstddef>
#include <cstdint>

#include "config/fuzz_one.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tw::config::FuzzOne(data, size);
  return 0;
}
