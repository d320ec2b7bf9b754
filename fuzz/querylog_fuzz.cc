// Query-log lines: splitting, both decoders and the sample-and-digest step.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agents/tw-vitess-metrics/querylog/testing/fuzz_check.h"
#include "log/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tw::log::SetLevel(tw::log::FATAL);  // undecodable lines are the common case
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = tw::querylog::fuzzing::CheckInput(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
