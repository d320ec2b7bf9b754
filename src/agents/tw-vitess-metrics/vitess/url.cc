#include "agents/tw-vitess-metrics/vitess/url.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "core/text/text.h"

namespace tw::vitess {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

Status ParseError(std::string_view text, std::string_view reason) {
  return Status::Error(fmt::format("parse {}: {}", text::Quote(text), reason), ErrorKind::kInvalid);
}


// Characters allowed as they are in user information.
bool ValidUserinfo(std::string_view s) {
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
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

Status ParseHost(std::string_view whole, std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return ParseError(whole, "missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidPort(port)) {
      return ParseError(whole, fmt::format("invalid port {} after host", text::Quote(port)));
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidPort(port)) {
      return ParseError(whole, fmt::format("invalid port {} after host", text::Quote(port)));
    }
  }
  for (char c : host) {
    if (c == '%') return ParseError(whole, "invalid URL escape in host");
    if (!ValidHostChar(c)) {
      return ParseError(
          whole, fmt::format("invalid character {} in host name", text::Quote(std::string(1, c))));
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
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string EscapePath(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (IsAlnum(c) || std::string_view("-_.~$&+,/:;=@!*'()").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Splits "host:port" the way a dialer does; false when it cannot.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hostport.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos ||
             h.find_first_of("[]") != std::string_view::npos) {
    return false;
  }
  host = std::string(h);
  port = std::string(hostport.substr(colon + 1));
  return true;
}

}  // namespace

Result<URL> ParseGenericURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return ParseError(text, "net/url: invalid control character in URL");
    }
  }
  URL u;
  std::string_view rest = text;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string bad;
    if (!text::PercentDecode(rest.substr(hash + 1), u.fragment, bad)) {
      return ParseError(text, fmt::format("invalid URL escape {}", text::Quote(bad)));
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
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return ParseError(text, "first path segment in URL cannot contain colon");
    }
  }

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
      std::size_t colon = info.find(':');
      u.has_user = true;
      if (!text::PercentDecode(info.substr(0, colon), u.user, bad)) {
        return ParseError(text, fmt::format("invalid URL escape {}", text::Quote(bad)));
      }
      if (colon != std::string_view::npos) {
        u.has_password = true;
        if (!text::PercentDecode(info.substr(colon + 1), u.password, bad)) {
          return ParseError(text, fmt::format("invalid URL escape {}", text::Quote(bad)));
        }
      }
    }
    if (Status st = ParseHost(text, host); !st.ok()) return st;
    u.host = std::string(host);
  }
  std::string bad;
  if (!text::PercentDecode(rest, u.path, bad)) {
    return ParseError(text, fmt::format("invalid URL escape {}", text::Quote(bad)));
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
    if (!path.empty() && path[0] != '/' && !host.empty()) out += "/";
    out += EscapePath(path);
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapePath(fragment);
  return out;
}

Result<URL> parseURL(std::string_view text) {
  Result<URL> parsed = ParseGenericURL(text);
  if (!parsed.ok() || !parsed->opaque.empty()) {
    return Status::Error(
        fmt::format("{} is not an URL: {}", text::Quote(text),
                    parsed.ok() ? std::string("<nil>") : parsed.status().message()),
        ErrorKind::kInvalid);
  }
  const URL& u = *parsed;
  const Status invalid =
      Status::Error(fmt::format("invalid VT URL: {}", text::Quote(text)), ErrorKind::kInvalid);
  if ((u.scheme != "http" && u.scheme != "https") || u.host.empty() || !u.path.empty() ||
      !u.raw_query.empty() || !u.fragment.empty()) {
    return invalid;
  }
  std::string host, port;
  if (!SplitHostPort(u.host, host, port) || host.empty() || port.empty()) return invalid;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size() || n == 0 || n >= 65535) {
    return Status::Error(fmt::format("invalid VT URL [port]: {}", text::Quote(text)),
                         ErrorKind::kInvalid);
  }
  return parsed;
}

std::string urlMaskPassword(const URL& u) {
  if (!u.has_password) return u.String();
  URL masked = u;
  masked.password = u.password.empty() ? "..." : "....";
  return masked.String();
}

}  // namespace tw::vitess
