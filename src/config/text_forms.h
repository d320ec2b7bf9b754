// Text forms of option values and the JSON text helpers the option framework
// needs to produce output that peers compare byte for byte.
//
// The forms follow the conventions the service and older agents already use:
// floats in the shortest text that reads back to the same value (exponent
// form below 1e-4 or from 1e6 on), durations as 1h0m0s / 2m0s / 500ms / 0s,
// quoting with backslash escapes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace tw::config {

using Duration = std::chrono::nanoseconds;

// 1, 0.5, 1e-05, 1e+06, 1.234567e+06, +Inf, NaN.
std::string FormatFloat(double v);
// 1h0m0s, 2m0s, 1.5s, 500ms, 1µs, 0s, -2s.
std::string FormatDuration(Duration d);
// Double-quoted with backslash escapes for control characters, quotes,
// backslashes, invalid UTF-8 bytes (\xNN) and unprintable code points.
std::string Quote(std::string_view s);

// Parsers of option input. Errors carry "parse error" or "value out of
// range" (the option layer adds the option name and the offending text).
Result<bool> ParseBool(std::string_view s);
Result<std::int64_t> ParseInt(std::string_view s);    // decimal, 0x hex, 0 octal, signed
Result<std::uint64_t> ParseUint(std::string_view s);  // the same without a sign
Result<double> ParseFloat(std::string_view s);
// "0", or a sequence of number+unit (ns us µs ms s m h), optionally signed.
// Errors read `time: invalid duration "x"` and the like.
Result<Duration> ParseDuration(std::string_view s);

// Appends `s` as a JSON string. Control characters, quotes and backslashes
// are escaped, invalid UTF-8 becomes \ufffd, U+2028/U+2029 are escaped, and
// with escape_html also <, > and & (as \u003c, \u003e, \u0026).
void AppendJSONString(std::string& out, std::string_view s, bool escape_html);

// Re-indents a compact JSON document with two spaces per level; text after
// the document (a trailing newline) is kept.
std::string IndentJSON(std::string_view compact);

}  // namespace tw::config
