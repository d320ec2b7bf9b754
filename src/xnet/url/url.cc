/*
 * Parses URL texts into scheme, opaque part, user information, host, path, raw query and fragment,
 * prints them back with escaping, and masks passwords. Parse works left to right, cutting off
 * fragment, scheme, query and authority in turn. Each error goes through ParseError, which quotes
 * the input only after MaskText has replaced any password-like region with the mask. String
 * escapes user, password, path and fragment so the printed text parses back to the same fields.
 * Redacted and RedactURL print with the password swapped for the mask, and RedactURL falls back to
 * MaskText for text that does not parse.
 */
#include "xnet/url/url.h"

#include <fmt/format.h>

#include <cctype>

#include "core/text/text.h"

namespace tw::xnet::url {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// Both the parsed masking and the text-level MaskText write this same mask, so their results look
// alike.
constexpr std::string_view kMask = "xxxxx";

// The password of a text that may not parse: from the first ':' of the
// user information (after "//" when there is one) to the last '@'.
std::string MaskText(std::string_view text) {
  std::size_t start = text.find("//");
  start = start == std::string_view::npos ? 0 : start + 2;
  std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  std::size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + std::string(kMask) + std::string(text.substr(at));
}

Status ParseError(std::string_view text, std::string_view reason) {
  // Every parse error reads "parse", the quoted masked input, then the reason, and is of kind
  // kInvalid.
  return Status::Error(fmt::format("parse {}: {}", text::Quote(MaskText(text)), reason),
                       ErrorKind::kInvalid);
}

// An error naming the offending piece of `text`, "<before> <piece><after>".
// When the text may carry a password the piece is left out: the parser may
// have taken part of the password for a port, a host or an escape.
Status ParseErrorAt(std::string_view text, std::string_view before, std::string_view piece,
                    std::string_view after) {
  // A text MaskText changes has a ':'…'@' region, so the piece is dropped: "invalid port after
  // host" instead of quoting the port.
  if (MaskText(text) != text) return ParseError(text, fmt::format("{}{}", before, after));
  return ParseError(text, fmt::format("{} {}{}", before, text::Quote(piece), after));
}


// Characters allowed as they are in user information.
bool ValidUserinfo(std::string_view s) {
  // '@' is accepted because Parse splits at the last '@', so any earlier one belongs here; '%'
  // passes so that PercentDecode can check escapes later.
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool ValidHostChar(char c) {
  // Every byte from 0x80 up passes, so UTF-8 host names are accepted without further checks.
  if (IsAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

bool ValidPort(std::string_view port) {
  // An empty port part is fine; otherwise it must be ':' followed only by digits, so ':' alone
  // passes and no range is checked.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

Status ParseHost(std::string_view whole, std::string_view host) {
  // In a bracketed host the port is whatever follows the last ']', e.g. "[::1]:80" gives ":80"; in
  // other hosts it starts at the last ':'.
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return ParseError(whole, "missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidPort(port)) {
      return ParseErrorAt(whole, "invalid port", port, " after host");
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidPort(port)) {
      return ParseErrorAt(whole, "invalid port", port, " after host");
    }
  }
  for (char c : host) {
    // '%' is refused in any host, bracketed or not, before the general character check.
    if (c == '%') return ParseError(whole, "invalid URL escape in host");
    if (!ValidHostChar(c)) {
      return ParseErrorAt(whole, "invalid character", std::string_view(&c, 1), " in host name");
    }
  }
  return Status::Ok();
}

// Escapes user information: unreserved characters and a few sub-delimiters
// stay, everything else (':' included) becomes %XX.
std::string EscapeUserinfo(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
        c == '+' || c == ',' || c == ';' || c == '=') {
      out.push_back(c);
    } else {
      // Each escaped byte becomes two upper-case hex digits, e.g. ':' becomes %3A, so a ':' in a
      // user name is not read back as the password separator.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string EscapePath(std::string_view s) {
  std::string out;
  for (char c : s) {
    // '/', ':' and '@' stay so a path prints with its segments intact; '%', '?' and '#' are
    // escaped, so when read back they cannot start an escape, a query or a fragment.
    if (IsAlnum(c) || std::string_view("-_.~$&+,/:;=@!*'()").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace

Result<URL> Parse(std::string_view text) {
  // Control bytes are refused before any splitting, so none can reach a field.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return ParseError(text, "net/url: invalid control character in URL");
    }
  }
  URL u;
  std::string_view rest = text;
  // The fragment is cut first, at the first '#', so a '#' inside a password or query ends the URL
  // there.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string bad;
    if (!text::PercentDecode(rest.substr(hash + 1), u.fragment, bad)) {
      return ParseErrorAt(text, "invalid URL escape", bad, "");
    }
    rest = rest.substr(0, hash);
  }
  if (rest.empty()) return ParseError(text, "empty url");

  // Scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(text, "missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      for (char& s : u.scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    // The query is kept raw, with no decoding or checks.
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme and no leading '/', the rest is opaque: "mailto:a@b" keeps "a@b" and returns
  // without authority or path.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // Without a scheme, a ':' in the first segment would read as a scheme, so it is refused.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return ParseError(text, "first path segment in URL cannot contain colon");
    }
  }

  // The authority runs to the first '/', which starts the path; its user information ends at the
  // last '@', so a password may contain '@'.
  if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      host = authority.substr(at + 1);
      if (!ValidUserinfo(info)) return ParseError(text, "net/url: invalid userinfo");
      std::string bad;
      // The password starts after the first ':', so it may contain more colons; has_password is
      // set even when it is empty, as in "u:@h".
      std::size_t colon = info.find(':');
      u.has_user = true;
      // A bad escape here is not quoted: it may be part of the password.
      if (!text::PercentDecode(info.substr(0, colon), u.user, bad)) {
        return ParseError(text, "invalid URL escape in user information");
      }
      if (colon != std::string_view::npos) {
        u.has_password = true;
        if (!text::PercentDecode(info.substr(colon + 1), u.password, bad)) {
          return ParseError(text, "invalid URL escape in user information");
        }
      }
    }
    if (Status st = ParseHost(text, host); !st.ok()) return st;
    u.host = std::string(host);
  }
  // The path is whatever follows the authority, or the whole rest when there is none, and it is
  // percent-decoded.
  std::string bad;
  if (!text::PercentDecode(rest, u.path, bad)) {
    return ParseErrorAt(text, "invalid URL escape", bad, "");
  }
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      out += "//";
      if (has_user) {
        out += EscapeUserinfo(user);
        if (has_password) out += ":" + EscapeUserinfo(password);
        out += "@";
      }
      out += host;
    }
    // A relative path gets a '/' after a host, so the two do not run together.
    if (!path.empty() && path[0] != '/' && !host.empty()) out += "/";
    out += EscapePath(path);
  }
  // raw_query is written as parsed, with no escaping, because it was never decoded.
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapePath(fragment);
  return out;
}

std::string URL::Redacted() const {
  // The mask goes only into a copy; without a password the plain printed form is returned.
  if (!has_password) return String();
  URL masked = *this;
  masked.password = std::string(kMask);
  return masked.String();
}

std::string RedactURL(std::string_view text) {
  Result<URL> u = Parse(text);
  if (!u.ok()) return MaskText(text);
  // Text that parses without a password comes back exactly as given rather than reprinted; text
  // that fails to parse is masked by MaskText.
  return u->has_password ? u->Redacted() : std::string(text);
}

}  // namespace tw::xnet::url
