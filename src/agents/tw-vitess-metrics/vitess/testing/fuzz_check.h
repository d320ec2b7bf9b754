// Checks run on arbitrary variables pages by the fuzz target and by the
// corpus test.
#pragma once

#include <string>
#include <string_view>

namespace tw::vitess::fuzzing {

// Decodes `data` as a variables page and parses its command line and host
// variables. Returns a description of a broken property, or empty.
std::string CheckVarsPage(std::string_view data);

}  // namespace tw::vitess::fuzzing
