/*
 * Produces the byte-exact JSON texts: string literals, shortest round-trip floats, and standard
 * padded Base64 in both directions. AppendString walks the input once, extending a run of bytes
 * that pass through unchanged and flushing that run only before each byte that needs an escape; a
 * UTF-8 validator decides which high bytes are kept. AppendFloat starts from to_chars scientific
 * output and either keeps it or lays out plain notation from its digits. The Base64 encoder and
 * decoder share one alphabet, and the decoder reads one four-character quantum at a time,
 * reporting errors as input byte offsets.
 */
#include "core/json/text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace tw::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 1 for bytes written as they are inside a string literal (printable ASCII
// except `"`, `\`, `<`, `>`, `&`), 0 for everything else.
constexpr std::array<bool, 256> MakeSafeTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  // Quote and backslash get a backslash escape; the three HTML bytes are marked unsafe here and
  // let through in AppendString only when escape_html is false.
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kSafe = MakeSafeTable();

// Length of the valid UTF-8 sequence starting at p (at most n bytes), or 0
// when the first byte does not start one. Follows Go's decoder: overlong
// forms, surrogates and values above U+10FFFF are invalid.
std::size_t Utf8SeqLen(const unsigned char* p, std::size_t n) {
  const unsigned c = p[0];
  std::size_t len;
  // lo and hi bound only the second byte: E0 needs A0..BF (no overlong forms), ED stops at 9F (no
  // surrogates, so ED A0 80 gives 0), F0 needs 90 or more, and F4 stops at 8F (nothing above
  // U+10FFFF).
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of input counts as invalid; for E2 80 at the end, each of the
  // two bytes then becomes its own replacement.
  if (n < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return len;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> MakeB64Decode() {
  std::array<std::uint8_t, 256> t{};
  // 0xFF marks every byte outside the alphabet, which includes '=', CR and LF; the decoder handles
  // those after the lookup fails.
  for (auto& v : t) v = 0xFF;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kB64[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr std::array<std::uint8_t, 256> kB64Decode = MakeB64Decode();

Status CorruptBase64(std::size_t at) {
  return Status::Error("illegal base64 data at input byte " + std::to_string(at),
                       ErrorKind::kInvalid);
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.push_back('"');
  // The bytes from start up to i are pending and are copied in one append just before an escape or
  // at the end.
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      // With escape_html false, '<', '>' and '&' are printable and stay in the pending run.
      if (kSafe[c] || (!escape_html && (c == '<' || c == '>' || c == '&'))) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      out.push_back('\\');
      switch (c) {
        case '\\':
        case '"':
          out.push_back(static_cast<char>(c));
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        default:
          out.append("u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      // The escaped byte is skipped, so the next pending run begins after it.
      start = ++i;
      continue;
    }
    const std::size_t len = Utf8SeqLen(p + i, n - i);
    // Only the first byte of an invalid sequence is replaced; scanning resumes at the following
    // byte, which may itself start a valid sequence.
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; the encoder escapes them.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & ~1u) == 0xA8) {
      out.append(s.data() + start, i - start);
      out.append("\\u202");
      out.push_back(kHex[p[i + 2] & 0xF]);
      i += 3;
      start = i;
      continue;
    }
    // A valid multi-byte sequence stays in the pending run and is copied as it is.
    i += len;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

std::string QuoteString(std::string_view s) {
  std::string out;
  // Enough for input that needs no escapes, plus the two quotes.
  out.reserve(s.size() + 2);
  AppendString(out, s);
  return out;
}

bool AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) return false;
  // Zero is written directly so that a negative zero keeps its sign as "-0".
  if (f == 0) {
    out.append(std::signbit(f) ? "-0" : "0");
    return true;
  }
  // The shortest round-trip digits come from to_chars in scientific form,
  // "d.ddde±XX"; the plain form is laid out from those digits so that large
  // values are padded with zeros rather than printed exactly.
  char buf[40];
  // Forty bytes comfortably hold the longest shortest-form scientific text, such as a sign,
  // seventeen digits, a point and a three-digit exponent.
  const double abs = std::fabs(f);
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (abs < 1e-6 || abs >= 1e21) {
    // Go writes "e-07"; its JSON encoder shortens a negative exponent's
    // leading zero ("e-7") but leaves positive exponents alone.
    const std::size_t n = sci.size();
    // For "1e-07" (n = 5) the checks find 'e', '-' and '0', so "1e-" is kept and '7' appended,
    // giving "1e-7"; three-digit exponents and "e+21" pass unchanged.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return true;
  }
  const std::size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is parsed as part of the
  // number.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (mant.front() == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  // The point is dropped, leaving at most seventeen significant digits with the first digit at
  // power exp.
  char digits[24];
  std::size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  const std::string_view d(digits, nd);
  // A negative exponent puts -exp - 1 zeros after "0.": 1.5e-03 has digits "15" and gives
  // "0.0015".
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(d);
  } else if (static_cast<std::size_t>(exp) + 1 >= nd) {
    out.append(d);
    out.append(static_cast<std::size_t>(exp) + 1 - nd, '0');
  } else {
    out.append(d.substr(0, static_cast<std::size_t>(exp) + 1));
    out.push_back('.');
    out.append(d.substr(static_cast<std::size_t>(exp) + 1));
  }
  return true;
}

Status UnsupportedFloat(double f) {
  // Any value that is neither NaN nor positive is taken as negative infinity, which only holds for
  // the non-finite values this is called with.
  const char* text = std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf");
  return Status::Error(std::string("json: unsupported value: ") + text, ErrorKind::kInvalid);
}

Result<std::string> FormatFloat(double f) {
  std::string out;
  if (!AppendFloat(out, f)) return UnsupportedFloat(f);
  return out;
}

void AppendBase64(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // Each full group of three bytes becomes four characters of six bits each, taken from the high
  // bits down.
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    const char q[4] = {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
    out.append(q, 4);
  }
  // One leftover byte gives two characters and "==", two leftover bytes give three characters and
  // "=", so "a" and "ab" both become four characters.
  if (n - i == 1) {
    const std::uint32_t v = p[i] << 16;
    const char q[4] = {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
    out.append(q, 4);
  } else if (n - i == 2) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    const char q[4] = {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
    out.append(q, 4);
  }
}

// A transcription of Go's quantum decoder, so that the accepted inputs and
// the reported error offsets agree with the peer's encoder.
Result<std::string> DecodeBase64(std::string_view src) {
  std::string out;
  // Three bytes per four input characters is the most a padded text decodes to when it has no line
  // breaks.
  out.reserve(src.size() / 4 * 3);
  const auto is_nl = [&](std::size_t k) { return src[k] == '\n' || src[k] == '\r'; };
  std::size_t si = 0;
  while (true) {
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    std::size_t dlen = 4;
    bool trailing = false;
    std::size_t trailing_at = 0;
    // j counts only alphabet characters of the current quantum; CR and LF leave it unchanged.
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Ending between quanta returns what was decoded; ending inside one is an error at si - j,
        // which for "QUJ" is byte 0.
        if (j == 0) return out;
        return CorruptBase64(si - j);
      }
      const auto in = static_cast<unsigned char>(src[si++]);
      const std::uint8_t v = kB64Decode[in];
      if (v != 0xFF) {
        dbuf[j] = v;
        continue;
      }
      if (in == '\n' || in == '\r') {
        // For j == 0 the decrement wraps and the loop increment brings it back to 0, which is well
        // defined for an unsigned counter.
        --j;
        continue;
      }
      if (in != '=') return CorruptBase64(si - 1);
      // Padding in the first two slots is illegal: "Q===" fails at byte 1.
      if (j < 2) return CorruptBase64(si - 1);
      // One '=' after two characters needs a second, line breaks allowed between: "QQ=" fails at
      // byte 3 (the end), "QQ=x" at byte 2.
      if (j == 2) {
        while (si < src.size() && is_nl(si)) ++si;
        if (si == src.size()) return CorruptBase64(src.size());
        if (src[si] != '=') return CorruptBase64(si - 1);
        ++si;
      }
      while (si < src.size() && is_nl(si)) ++si;
      if (si < src.size()) {
        trailing = true;
        trailing_at = si;
      }
      // dlen is the count of alphabet characters before the padding: two give one byte and three
      // give two, since dlen - 1 bytes are appended.
      dlen = j;
      break;
    }
    // The four six-bit values fill 24 bits, whose top, middle and low bytes are the output.
    const std::uint32_t val = (dbuf[0] << 18) | (dbuf[1] << 12) | (dbuf[2] << 6) | dbuf[3];
    const char b[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                       static_cast<char>(val)};
    out.append(b, dlen - 1);
    if (trailing) return CorruptBase64(trailing_at);
    // A padded quantum ends the input, so decoding stops after it.
    if (dlen < 4) return out;
  }
}

}  // namespace tw::json
