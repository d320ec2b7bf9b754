/*
 * Renders strings and durations the way Go's %q and %v print them, so that messages keep that
 * familiar form. GoDuration picks a unit by magnitude and builds the fractional text with Fixed.
 */
#include "xnet/http/gotext.h"

#include <fmt/format.h>

#include <cstdint>

namespace tw::xnet {

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  // Bytes of 0x80 and above are copied unchanged, without any UTF-8 decoding.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Any other control byte becomes two lower-case hex digits, for example 0x01 becomes
          // \x01.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {
// `v` units of 10^-digits written with its fraction, trailing zeros dropped.
std::string Fixed(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    // The fraction is zero-padded to the full width before trailing zeros are trimmed, so
    // Fixed(1500, 3) gives "1.5".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}
}  // namespace

std::string GoDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // The magnitude is computed this way so that negating the most negative value cannot overflow.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + Fixed(u, 3) + "µs";
  if (u < 1000000000) return sign + Fixed(u, 6) + "ms";
  const uint64_t sec = 1000000000ULL;
  uint64_t h = u / (3600 * sec);
  uint64_t m = (u / (60 * sec)) % 60;
  uint64_t rest = u % (60 * sec);
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes appear whenever hours do, so 3600 s gives "1h0m0s", while 1.5e9 ns gives just "1.5s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + Fixed(rest, 9) + "s";
}

}  // namespace tw::xnet
