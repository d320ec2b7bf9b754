// Texts of values as the agent prints them: quoted strings, durations,
// floats, times. The formats are those of the Go formatting conventions the
// agent's peers, logs and stored files already use, so every function here
// is exact to the byte rather than "close enough".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace tw::text {

// A double-quoted literal of `s` (the %q verb): \a \b \f \n \r \t \v, \\ and
// \" escaped; other control characters and invalid UTF-8 bytes as \xNN;
// non-printable runes as \uXXXX or \UXXXXXXXX (lower-case hex); printable
// UTF-8 kept as it is.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);

// Like Quote, but every non-ASCII rune is escaped (the %+q verb), so the
// result is pure ASCII.
std::string QuoteASCII(std::string_view s);

// Whether `r` is printed as itself by Quote.
bool IsPrint(char32_t r);

// A duration as "72h3m0.5s", "1m30s", "500ms", "1.5µs", "1ns", "0s" or with
// a leading '-' when negative: largest unit first, no trailing zeros.
std::string FormatDuration(std::chrono::nanoseconds d);

// The %v text of a 64-bit float: the shortest digits that read back to the
// same value; exponent form ("1e+06", "1.5e-05") when the decimal exponent is
// below -4 or at least 6 (the default precision of the g format); "+Inf",
// "-Inf", "NaN"; "-0" for negative zero.
std::string FormatFloat(double f);

// A 64-bit float as a JSON number: shortest digits in plain notation, or in
// exponent form when the magnitude is below 1e-6 or at least 1e21, with the
// exponent written without leading zeros ("1e-7", "1e+21"). JSON has no NaN
// or infinity: those give an kInvalid error "json: unsupported value: NaN"
// (or "+Inf", "-Inf"). The JSON writer's own rule (tw::json::FormatFloat),
// offered here beside the other number texts.
Result<std::string> FormatFloatJSON(double f);

// "%016x": 16 lower-case hex digits.
std::string Hex016(std::uint64_t v);

std::string_view FormatBool(bool b);

// Decodes the %XX escapes of a URL component into `out`. On a broken escape
// returns false with the escape as written (at most three bytes) in `bad`.
bool PercentDecode(std::string_view in, std::string& out, std::string& bad);

// A time in local time as "2006-01-02 15:04:05.999999999 -0700 MST": the
// fraction of a second has no trailing zeros and is left out when zero; the
// zone is the local zone's offset and abbreviation at that instant.
std::string FormatTime(std::chrono::sys_time<std::chrono::nanoseconds> t);

}  // namespace tw::text
