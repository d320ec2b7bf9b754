// Socket tables of a process (/proc/PID/net/tcp and tcp6): rows and local
// addresses.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agents/sys/ps/testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = tw::ps::fuzzing::CheckSocketTable(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
