// Generic JSON values read and written the way the Go standard library does
// for values of type interface{}: members in byte order of their names,
// strings with <, > and & escaped, floats in their shortest form. The
// service stores plan and VSchema texts as they are written here.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace tw::vitessexplain {

// One JSON value filling `text` (white space around it allowed). Nesting
// deeper than 10000 levels is refused ("exceeded max depth"), so that no
// later walk over the value can exhaust the stack.
Result<nlohmann::json> DecodeGoJSON(std::string_view text);

// The compact text of `v`, or an error for a value JSON cannot hold.
Result<std::string> EncodeGoJSON(const nlohmann::json& v);

// "object", "array", "string", "number", "bool" or "null": how a decoding
// error names the kind of a value.
std::string_view GoTypeWord(const nlohmann::json& v);

}  // namespace tw::vitessexplain
