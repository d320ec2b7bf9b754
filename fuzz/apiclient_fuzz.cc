// Decoders of the service API answers and records, and the JSON text helpers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "api-client/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = tw::apiclient::fuzzing::CheckInput(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
