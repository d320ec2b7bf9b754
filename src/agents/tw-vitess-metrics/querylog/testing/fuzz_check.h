// Properties every query-log line must keep, whatever its bytes. Shared by
// the fuzz target and by the test that replays its seed corpus.
#pragma once

#include <string>
#include <string_view>

namespace tw::querylog::fuzzing {

// The first byte chooses the check: bit 0 the vttablet layout, bit 1 a
// direct call of buildSampleAndDigest on "<sql>\t<bind variables>". The
// rest is one line. Returns what failed, or empty.
std::string CheckInput(std::string_view input);

}  // namespace tw::querylog::fuzzing
