// JSON texts exactly as the Go standard encoder writes them with its default
// settings. The monitoring service, the configuration report and the
// aggregator's text protocol all compare or store these texts, so the rules
// below are byte-exact rather than merely valid JSON.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace tw::json {

// Appends `s` as a JSON string literal: `"` and `\` escaped with a backslash;
// \n, \r, \t as themselves; other bytes below 0x20 and the HTML-sensitive
// `<`, `>`, `&` as \u00xx (lower-case hex); U+2028 and U+2029 as \u2028 and
// \u2029; every byte that does not start a valid UTF-8 sequence as \ufffd;
// everything else unchanged.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);
std::string QuoteString(std::string_view s);

// Appends `f` as a JSON number: the shortest decimal digits that read back to
// the same binary64 value, in plain notation ("0.000001", "1e+20" is written
// "100000000000000000000"), or in exponent form when |f| < 1e-6 or
// |f| >= 1e21 ("1e-7", "1.5e+21"). Negative zero is "-0". Returns false and
// appends nothing for NaN and infinities, which JSON cannot represent.
[[nodiscard]] bool AppendFloat(std::string& out, double f);

// The text of AppendFloat, or the encoder's error
// "json: unsupported value: NaN" (or "+Inf", "-Inf"), kind kInvalid.
Result<std::string> FormatFloat(double f);
Status UnsupportedFloat(double f);

// Appends the standard Base64 text (with '=' padding) of `bytes`, without
// quotes.
void AppendBase64(std::string& out, std::string_view bytes);

// Decodes standard Base64 with padding; carriage returns and line feeds are
// skipped as Go's decoder skips them. Error "illegal base64 data at input
// byte N" (kInvalid) otherwise.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace tw::json
