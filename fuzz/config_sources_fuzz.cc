// libFuzzer entry for the environment and configuration-file decoding.
#include <cstddef>
#include <cstdint>

#include "config/fuzz_sources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tw::config::FuzzSourcesOne(data, size);
  return 0;
}
