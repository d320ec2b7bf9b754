// The properties a socket table (/proc/PID/net/tcp or tcp6) must keep
// through the parser, whatever its bytes. Run by the fuzz target and by the
// corpus test.
#pragma once

#include <string>
#include <string_view>

namespace tw::ps::fuzzing {

// Empty when every property holds, else what broke. `input` is read as a
// whole table (header first); its first word is also tried as a local
// address.
std::string CheckSocketTable(std::string_view input);

}  // namespace tw::ps::fuzzing
