// The sniffer's sample stream: one connection's bytes, decoded to the end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agents/metricagent/sniffer/testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = tw::sniffer::fuzzing::CheckInput(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
