/*
 * Turns option text into values and values back into text: booleans, signed and unsigned integers
 * with base prefixes, floats and Go-style durations, plus JSON string escaping and a
 * pretty-printer. Parse failures are kInvalid errors, split into parse errors and range errors.
 * The formatting helpers delegate to the core text and json libraries.
 */
#include "config/text_forms.h"

#include "core/json/text.h"
#include "core/text/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace tw::config {

namespace {

Status ParseErr() { return Status::Error("parse error", ErrorKind::kInvalid); }
Status RangeErr() { return Status::Error("value out of range", ErrorKind::kInvalid); }

}  // namespace

std::string FormatFloat(double v) { return text::FormatFloat(v); }

std::string FormatDuration(Duration d) { return text::FormatDuration(d); }

std::string Quote(std::string_view s) { return text::Quote(s); }

Result<bool> ParseBool(std::string_view s) {
  // Only these exact spellings are accepted, so "yes" or "tRue" is a parse error.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return ParseErr();
}

namespace {
// Magnitude with base detection: 0x/0X hex, leading 0 octal, else decimal.
Result<std::uint64_t> ParseMagnitude(std::string_view s) {
  if (s.empty()) return ParseErr();
  int base = 10;
  // The prefix is stripped before from_chars, which accepts none. "0x1F" gives 31 and "017" gives
  // 15. A lone "0" stays decimal, and "08" fails because 8 is not an octal digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return ParseErr();
  std::uint64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Trailing bytes are checked first. An out-of-range value still consumes all its digits, so
  // "0x1" followed by sixteen zeros passes that check and reaches the range check.
  if (res.ptr != s.data() + s.size()) return ParseErr();
  if (res.ec == std::errc::result_out_of_range) return RangeErr();
  if (res.ec != std::errc()) return ParseErr();
  return v;
}
}  // namespace

Result<std::int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto m = ParseMagnitude(s);
  if (!m.ok()) return m.status();
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    // A negative magnitude may reach 2^63: "-9223372036854775808" gives m = kMax + 1, and ~m + 1
    // wraps to the same bits, which is the int64 minimum.
    if (*m > kMax + 1) return RangeErr();
    return static_cast<std::int64_t>(~*m + 1);
  }
  if (*m > kMax) return RangeErr();
  return static_cast<std::int64_t>(*m);
}

Result<std::uint64_t> ParseUint(std::string_view s) { return ParseMagnitude(s); }

Result<double> ParseFloat(std::string_view s) {
  // from_chars rejects a leading '+', so one is removed here. A second one, as in "++1", is
  // refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return ParseErr();
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (res.ptr != s.data() + s.size()) return ParseErr();
  if (res.ec == std::errc::result_out_of_range) return RangeErr();
  if (res.ec != std::errc()) return ParseErr();
  return v;
}

Result<Duration> ParseDuration(std::string_view in) {
  const std::string_view orig = in;
  auto invalid = [&] { return Status::Error("time: invalid duration " + Quote(orig), ErrorKind::kInvalid); };
  std::string_view s = in;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // "0", "-0" and "+0" need no unit; every other number must carry one.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Magnitudes are kept unsigned up to 2^63 so that a negative result can reach the int64 minimum.
  // Positive results must stay one below that.
  constexpr std::uint64_t kLimit = 1ULL << 63;
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        // Digits beyond what fits are consumed but ignored, and scale counts only the kept digits,
        // so extra precision is dropped instead of failing.
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    std::size_t k = 0;
    // The unit runs until the next digit or '.', so "1h30m" is read as 1h, then 30m.
    for (; k < s.size(); ++k) {
      if (s[k] == '.' || (s[k] >= '0' && s[k] <= '9')) break;
    }
    if (k == 0) {
      return Status::Error("time: missing unit in duration " + Quote(orig), ErrorKind::kInvalid);
    }
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000ULL;
    } else if (u == "m") {
      unit = 60ULL * 1000000000ULL;
    } else if (u == "h") {
      unit = 3600ULL * 1000000000ULL;
    } else {
      return Status::Error("time: unknown unit " + Quote(u) + " in duration " + Quote(orig),
                           ErrorKind::kInvalid);
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction adds f × unit / scale in double. For "1.5h", f = 5 and scale = 10, so 5 ×
      // 3600e9 / 10 = 1800e9 ns are added to the 3600e9 from the whole hour.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Negation uses two's complement, so d = 2^63 gives the int64 minimum.
  if (neg) return Duration(static_cast<std::int64_t>(~d + 1));
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(d));
}

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  json::AppendString(out, s, escape_html);
}

std::string IndentJSON(std::string_view src) {
  std::string out;
  int depth = 0;
  bool in_string = false;
  bool need_indent = false;  // an opening bracket waits to see if it is empty
  std::size_t i = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  // Skip leading space.
  while (i < src.size() && (src[i] == ' ' || src[i] == '\t' || src[i] == '\n' || src[i] == '\r')) ++i;
  bool started = false;
  for (; i < src.size(); ++i) {
    char c = src[i];
    if (in_string) {
      out.push_back(c);
      // Inside a string every byte is copied. A backslash also copies the next byte, so an escaped
      // quote does not end the string.
      if (c == '\\' && i + 1 < src.size()) {
        out.push_back(src[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // Once a complete top-level value has closed, the rest of the input is copied unchanged.
    if (started && depth == 0 && !need_indent) {
      // After the document: keep trailing text as is.
      out.append(src.substr(i));
      break;
    }
    // Whitespace outside strings is dropped and replaced by the printer's own layout.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The newline waits until a byte other than a closing bracket follows, which keeps empty
    // brackets compact. {"a":[]} becomes "{", a newline, two spaces and "a": [], then a newline
    // and "}".
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    started = true;
    switch (c) {
      case '{':
      case '[':
        out.push_back(c);
        need_indent = true;
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty object or array
        } else {
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace tw::config
