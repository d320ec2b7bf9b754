// libFuzzer entry for the HTTP client's response-head parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "xnet/testing/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tw::xnet::testing::CheckHeaderLines(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
