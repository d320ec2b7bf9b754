// Texts for JSON decode errors that are safe to print.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tw::json {

// The decoder's message for `e` with its internal identifier removed and
// without the text of the token it was reading: that token may be a secret
// (a broken password or API token in a configuration or credentials file).
// What remains names the position (line, column) and the kind of error, for
// example "parse error at line 1, column 21: syntax error while parsing value
// - invalid string: control character U+000A (LF) must be escaped to \u000A
// or \n".
std::string DecodeErrorText(const nlohmann::json::exception& e);

// The same for a message already taken from an exception.
std::string DecodeErrorText(std::string_view what);

}  // namespace tw::json
