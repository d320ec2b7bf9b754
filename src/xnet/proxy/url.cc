#include "xnet/proxy/url.h"

#include <cctype>

#include "core/text/text.h"

namespace tw::xnet::proxy {
namespace {

// The text with whatever stands between "user:" and "@" masked.
std::string Masked(std::string_view text) {
  std::size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  std::size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "xxxxx" + std::string(text.substr(at));
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return Status::Error("parse \"" + Masked(text) + "\": " + why, ErrorKind::kInvalid);
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("net/url: invalid control character in URL");
    }
  }
  URL u;
  std::string_view rest = text;
  std::size_t i = 0;
  while (i < rest.size() && (std::isalpha(static_cast<unsigned char>(rest[i])) ||
                             (i > 0 && (std::isdigit(static_cast<unsigned char>(rest[i])) ||
                                        rest[i] == '+' || rest[i] == '-' || rest[i] == '.')))) {
    ++i;
  }
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return fail("missing protocol scheme");
    for (char c : rest.substr(0, i)) {
      u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    rest.remove_prefix(i + 1);
  } else if (!rest.empty() && rest[0] == ':') {
    return fail("missing protocol scheme");
  }
  if (rest.substr(0, 2) != "//") return u;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    std::size_t colon = info.find(':');
    std::string bad;
    u.has_user = true;
    if (!text::PercentDecode(info.substr(0, colon), u.user, bad)) {
      return fail("invalid URL escape \"" + bad + "\"");
    }
    if (colon != std::string_view::npos) {
      u.has_password = true;
      if (!text::PercentDecode(info.substr(colon + 1), u.password, bad)) {
        return fail("invalid URL escape \"" + bad + "\"");
      }
    }
  }
  u.host = std::string(authority);
  return u;
}

}  // namespace tw::xnet::proxy
