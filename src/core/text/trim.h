// Trimming of Unicode white space, for names read from peers (database and
// user names in the query log) that may carry any kind of blank.
#pragma once

#include <string_view>

namespace tw::text {

// `in` without leading and trailing Unicode white space (the White_Space
// property: ASCII blanks and controls \t\n\v\f\r, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), read as UTF-8.
// Bytes that are not valid UTF-8 are never white space.
std::string_view TrimSpace(std::string_view in);

}  // namespace tw::text
