// libFuzzer target for the SQL digest: checks its properties (bounded
// output, no surviving literal, determinism, linear work), not only that it
// does not crash.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/digest/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string failure = tw::digest::CheckDigestInvariants(data, size);
  if (!failure.empty()) {
    std::fprintf(stderr, "digest invariant failed: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
