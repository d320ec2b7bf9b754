/*
 * Produces the exact texts the agent prints for strings, durations, floats, times and
 * percent-escaped input. Quoting copies printable ASCII directly and otherwise decodes one UTF-8
 * rune with DecodeRune. AppendEscapedRune then copies or escapes that rune, and bytes that do not
 * decode are written as \xNN. Floats go through ShortestDigits, which separates the shortest
 * round-trip digits from the decimal point, and then one of two writers chooses plain or exponent
 * layout. Durations are built in a reversed buffer, so trailing zeros of the fraction can be
 * dropped before the integer part is written.
 */
#include "core/text/text.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "core/json/text.h"

namespace tw::text {

namespace {

// One inclusive range [lo, hi] of printable runes; IsPrint binary-searches an array of them, so
// entries must be sorted by lo and must not overlap.
struct RuneRange {
  char32_t lo, hi;
};

constexpr RuneRange kPrintable[] = {
#include "core/text/printable_table.inc"
};

constexpr char kLowerHex[] = "0123456789abcdef";

// Decodes one rune at the start of `s` (not empty). An invalid or truncated
// sequence, a surrogate or an overlong form yields width 0: the caller
// treats the first byte on its own.
struct Decoded {
  char32_t rune;
  std::size_t width;
};

// Lead bytes C0, C1 and F5..FF are rejected outright. The narrowed second-byte bounds reject
// overlong forms after E0 and F0, surrogates after ED and runes above U+10FFFF after F4. For
// example, ED A0 80 fails because A0 is above 9F.
Decoded DecodeRune(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  // cont also checks the index against the size, so a sequence truncated at the end of s yields
  // width 0 instead of reading past it.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {0, 0};
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return {0, 0};
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {0, 0};
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                  (b(3) & 0x3F)),
            4};
  }
  return {0, 0};
}

void AppendHex(std::string& out, char32_t v, int digits) {
  // Writes exactly `digits` nibbles, from most significant down and zero-padded; higher bits of v
  // are ignored, so r=0x1B with digits=2 writes "1b".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

void AppendEscapedRune(std::string& out, char32_t r, std::string_view raw, bool ascii_only) {
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    out.append(raw);
    return;
  }
  switch (r) {
    case '\a': out.append("\\a"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\v': out.append("\\v"); return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out.append("\\x");
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out.append("\\u");
    AppendHex(out, r, 4);
  } else {
    out.append("\\U");
    AppendHex(out, r, 8);
  }
}

void AppendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    char c = s[0];
    // If char is signed, bytes from 0x80 up are negative and fail c >= 0x20; if it is unsigned
    // they fail c < 0x7F. Either way every non-ASCII byte reaches DecodeRune.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {  // printable ASCII: the common case
      out.push_back(c);
      s.remove_prefix(1);
      continue;
    }
    Decoded d = DecodeRune(s);
    // An invalid byte is escaped alone and decoding resumes at the next byte, so the truncated
    // pair E2 82 gives two separate \x escapes.
    if (d.width == 0) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    AppendEscapedRune(out, d.rune, s.substr(0, d.width), ascii_only);
    s.remove_prefix(d.width);
  }
  out.push_back('"');
}

// Shortest round-trip decimal digits of a finite, non-zero magnitude, and
// the position of the decimal point relative to them: value = 0.DIGITS × 10^point.
struct Digits {
  char buf[32];
  int n = 0;
  int point = 0;
};

Digits ShortestDigits(double magnitude) {
  char tmp[64];
  // Without a precision, to_chars writes the shortest digits that read back to the same double.
  auto res = std::to_chars(tmp, tmp + sizeof tmp, magnitude, std::chars_format::scientific);
  // tmp holds "d[.ddd]e±XX".
  Digits d;
  const char* p = tmp;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.buf[d.n++] = *p;
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is parsed as part of the
  // number.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp);
  // d.ddd×10^exp equals 0.dddd×10^(exp+1), so "1.2345678e+04" gives point 5.
  d.point = exp + 1;
  return d;
}

void AppendExponentForm(std::string& out, const Digits& d) {
  out.push_back(d.buf[0]);
  if (d.n > 1) {
    out.push_back('.');
    out.append(d.buf + 1, static_cast<std::size_t>(d.n - 1));
  }
  // The exponent has at least two digits: point 7 gives "e+06" and point -323 gives "e-324".
  int exp = d.point - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  exp = std::abs(exp);
  if (exp < 10) out.push_back('0');
  out.append(std::to_string(exp));
}

void AppendPlainForm(std::string& out, const Digits& d) {
  // Examples: digits "1" with point -3 give "0.0001"; digits "12345678" with point 5 give
  // "12345.678"; digits "123456" with point 6 take the second branch.
  if (d.point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.point), '0');
    out.append(d.buf, static_cast<std::size_t>(d.n));
    return;
  }
  if (d.point >= d.n) {
    out.append(d.buf, static_cast<std::size_t>(d.n));
    out.append(static_cast<std::size_t>(d.point - d.n), '0');
    return;
  }
  out.append(d.buf, static_cast<std::size_t>(d.point));
  out.push_back('.');
  out.append(d.buf + d.point, static_cast<std::size_t>(d.n - d.point));
}

// Writes the fraction of `v` with `prec` digits, dropping trailing zeros,
// and returns what is left above the fraction.
std::uint64_t AppendFraction(std::string& rev, std::uint64_t v, int prec) {
  // Digits come out least significant first, so the trailing zeros of the fraction come first and
  // are skipped until the first non-zero digit. For v=1500 and prec=3 this writes "5." and returns
  // 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

// A do-while loop, so zero still writes "0", as in the "0m" of "1h0m0s".
void AppendIntReversed(std::string& rev, std::uint64_t v) {
  do {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

// upper_bound finds the first range whose lo exceeds r, and only the range before it can contain
// r. Runes below the first range are not printable.
bool IsPrint(char32_t r) {
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const RuneRange& rr) { return v < rr.lo; });
  if (it == std::begin(kPrintable)) return false;
  return r <= std::prev(it)->hi;
}

void AppendQuote(std::string& out, std::string_view s) { AppendQuoted(out, s, false); }

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s, false);
  return out;
}

std::string QuoteASCII(std::string_view s) {
  std::string out;
  AppendQuoted(out, s, true);
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Built backwards, least significant part first.
  std::string rev;
  std::int64_t n = d.count();
  bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (neg) u = ~u + 1;  // also right for the most negative value
  constexpr std::uint64_t kSecond = 1'000'000'000;
  // Below one second a single unit is chosen by size, and prec is the number of u's low digits
  // that form the fraction of that unit: 1500ns is µs with prec 3, which gives "1.5µs".
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec = 0;
    rev.push_back('s');
    if (u < 1000) {
      rev.push_back('n');
    } else if (u < 1'000'000) {
      prec = 3;
      rev.append("\xB5\xC2");  // "µ", reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = AppendFraction(rev, u, prec);
    AppendIntReversed(rev, u);
  } else {
    rev.push_back('s');
    // From one second up, the low nine digits are the fraction of a second. Minutes and hours are
    // added only when something remains above them, so 90s gives "1m30s" and 3600s gives "1h0m0s".
    u = AppendFraction(rev, u, 9);
    AppendIntReversed(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      AppendIntReversed(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        AppendIntReversed(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  // Reverses the whole buffer; the two bytes of µ were stored in reverse order so that they come
  // out right here.
  return std::string(rev.rbegin(), rev.rend());
}

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(f)) out.push_back('-');
  // Zero is tested after the sign is written, so negative zero gives "-0"; ShortestDigits needs a
  // non-zero magnitude.
  if (f == 0) {
    out.push_back('0');
    return out;
  }
  Digits d = ShortestDigits(std::fabs(f));
  int exp = d.point - 1;
  // exp is the decimal exponent, as in %g: 1e6 has exp 6 and becomes "1e+06", while 0.0001 has exp
  // -4 and stays "0.0001".
  if (exp < -4 || exp >= 6) {
    AppendExponentForm(out, d);
  } else {
    AppendPlainForm(out, d);
  }
  return out;
}

Result<std::string> FormatFloatJSON(double f) { return json::FormatFloat(f); }

std::string Hex016(std::uint64_t v) {
  std::string out(16, '0');
  // Fills from the last character toward the first, one nibble per step; leading positions keep
  // the initial '0'.
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kLowerHex[v & 0xF];
  return out;
}

std::string_view FormatBool(bool b) { return b ? "true" : "false"; }

std::string FormatTime(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  using namespace std::chrono;
  // floor rather than truncation keeps nanos in [0, 1e9) before the epoch: -1ns becomes second -1
  // plus 999999999ns.
  auto secs = floor<seconds>(t);
  auto nanos = (t - secs).count();
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  // Uses the process's current zone setting. tm_gmtoff and tm_zone are glibc/BSD extensions, not
  // standard C fields.
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    // Nine zero-padded digits with the trailing zeros cut, so 100ms gives ".1"; nanos is non-zero
    // here, so the cut never empties frac.
    frac.erase(frac.find_last_not_of('0') + 1);
    out.push_back('.');
    out.append(frac);
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  // The offset in seconds east of UTC becomes ±HHMM, so 19800 gives "+0530".
  fmt::format_to(std::back_inserter(out), " {}{:02d}{:02d}", sign, off / 3600, off / 60 % 60);
  std::string_view zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  // When there is no abbreviation, the numeric offset is written a second time in its place.
  if (zone.empty()) {
    fmt::format_to(std::back_inserter(out), " {}{:02d}{:02d}", sign, off / 3600, off / 60 % 60);
  } else {
    out.push_back(' ');
    out.append(zone);
  }
  return out;
}

namespace {
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// out is cleared first. On failure it holds what was decoded before the broken escape and bad is
// set; on success bad is left untouched.
bool PercentDecode(std::string_view in, std::string& out, std::string& bad) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both hex digits must exist, which needs two bytes after the '%'.
    const int hi = i + 2 < in.size() ? HexDigitValue(in[i + 1]) : -1;
    const int lo = i + 2 < in.size() ? HexDigitValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      // substr stops at the end of the input, so "ab%4" gives "%4" and a trailing "%" gives "%".
      bad = std::string(in.substr(i, 3));
      return false;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace tw::text
