// Variables pages of the watched process: command line and host variables.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agents/tw-vitess-metrics/vitess/testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = tw::vitess::fuzzing::CheckVarsPage(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
