// Raw JSON values: validation and compaction as Go's encoder applies them to
// a value that supplies its own JSON text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace tw::json {

// Checks that `raw` is exactly one JSON value (surrounding white space
// allowed) and appends it without insignificant white space, with `<`, `>`,
// `&` written as \u003c, \u003e, \u0026 and U+2028/U+2029 as \u2028/\u2029.
// Other bytes inside strings are kept as they are. On error nothing is
// appended and the error (kInvalid) names the offending character, for
// example "invalid character 'x' looking for beginning of value" or
// "unexpected end of JSON input".
Status AppendCompact(std::string& out, std::string_view raw);

// Length of the first JSON value of `text`, leading white space included,
// for readers that take one value from a stream and leave the rest. Errors:
// "EOF" (kClosed) when `text` holds only white space, "unexpected EOF"
// (kInvalid) when the value is cut short, a syntax error (kInvalid)
// otherwise.
Result<std::size_t> FirstValueLength(std::string_view text);

}  // namespace tw::json
