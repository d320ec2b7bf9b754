/*
 * libFuzzer entry that hands each input unchanged to tw::config::ssm::FuzzOne.
 */
#include <cstddef>
#include <cstdint>

#include "config/ssm/fuzz_one.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tw::config::ssm::FuzzOne(data, size);
  return 0;
}
