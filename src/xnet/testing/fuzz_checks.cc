#include "xnet/testing/fuzz_checks.h"

#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "core/text/text.h"
#include "xnet/addr.h"
#include "xnet/http/header_lines.h"
#include "xnet/http/settings.h"
#include "xnet/proxy/per_host.h"
#include "xnet/proxy/socks5.h"
#include "xnet/testing/servers.h"
#include "xnet/url/url.h"

namespace tw::xnet::testing {
namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

// Hands out one prepared connection.
class OneConn final : public proxy::Dialer {
 public:
  explicit OneConn(int fd) : fd_(fd) {}
  Result<proxy::Conn> Dial(std::string_view, std::string_view,
                           const proxy::IoLimits&) const override {
    return proxy::Conn(fd_);
  }

 private:
  int fd_;
};

// The password region of a text that does not parse, as the masking sees
// it: from the first ':' after "//" to the last '@'; empty when there is none.
std::pair<std::size_t, std::size_t> PasswordRegion(std::string_view text) {
  const std::size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return {0, 0};
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < slashes + 2) return {0, 0};
  const std::size_t colon = text.find(':', slashes + 2);
  if (colon == std::string_view::npos || colon > at) return {0, 0};
  return {colon + 1, at};
}

// Whether `secret` shows in `shown` though it is not in `elsewhere` (the
// same text without the secret): short or escaped secrets are skipped, they
// turn up by chance.
bool Leaks(std::string_view shown, std::string_view secret, std::string_view elsewhere) {
  if (secret.size() < 4 || secret.find('%') != std::string_view::npos) return false;
  if (elsewhere.find(secret) != std::string_view::npos) return false;
  // An occurrence that overlaps the mask is the mask's doing (x's, or the
  // bytes around it), not the secret's.
  for (std::size_t at = shown.find(secret); at != std::string_view::npos;
       at = shown.find(secret, at + 1)) {
    bool overlaps_mask = false;
    for (std::size_t m = shown.find("xxxxx"); m != std::string_view::npos && !overlaps_mask;
         m = shown.find("xxxxx", m + 1)) {
      overlaps_mask = m < at + secret.size() && at < m + 5;
    }
    if (!overlaps_mask) return true;
  }
  return false;
}

// The URL parser and printer: a masked text never shows the password, a
// printed URL reads back with the same credentials and host.
void CheckURL(std::string_view text) {
  const std::string redacted = url::RedactURL(text);
  Result<url::URL> u = url::Parse(text);
  if (u.ok()) {
    // An address (host or user information) reads back the same. ("//" alone
    // prints as an empty text, which is no URL, as with the usual libraries.)
    if (!u->host.empty() || u->has_user) {
      Result<url::URL> again = url::Parse(u->String());
      Require(again.ok());
      Require(again->user == u->user && again->password == u->password &&
              again->has_password == u->has_password && again->host == u->host);
    }
    if (u->has_password) {
      Result<url::URL> masked = url::Parse(u->Redacted());
      Require(masked.ok() && masked->password == "xxxxx" && masked->host == u->host);
      url::URL without = *u;
      without.password.clear();
      Require(!Leaks(redacted, u->password, without.String()));
    }
    return;
  }
  const auto [from, to] = PasswordRegion(text);
  if (to <= from) return;
  const std::string_view secret = text.substr(from, to - from);
  const std::string outside = std::string(text.substr(0, from)) + std::string(text.substr(to));
  Require(!Leaks(redacted, secret, outside));
  // The error quotes the masked text (checked just above), then its reason.
  std::string_view reason = u.status().message();
  const std::string quoted = "parse " + text::Quote(redacted) + ": ";
  if (reason.substr(0, quoted.size()) == quoted) reason.remove_prefix(quoted.size());
  // A secret that is part of the parser's own wording is no leak.
  static constexpr std::string_view kWording =
      "net/url: invalid control character in URL\nmissing protocol scheme\n"
      "first path segment in URL cannot contain colon\nnet/url: invalid userinfo\n"
      "invalid URL escape in user information\nmissing ']' in host\n"
      "invalid URL escape in host\nempty url\ninvalid port after host\n"
      "invalid character in host name\ninvalid URL escape";
  if (kWording.find(secret) == std::string_view::npos) Require(!Leaks(reason, secret, outside));
}

void CheckTexts(std::string_view text) {
  if (std::string b = GetBindStr(text); !b.empty()) Require(GetBindStr(b) == b);
  if (auto hp = SplitHostAndPort(text)) Require(std::stoi(hp->second) <= 65535);
  if (std::string ip = GetIPStr(text); !ip.empty()) Require(GetIPStr(ip) == ip);

  CheckURL(text);

  auto d = proxy::FromURL(text, proxy::Direct());
  if (d.ok()) Require(dynamic_cast<const proxy::Socks5Dialer*>(d->get()) != nullptr);

  proxy::PerHost ph(proxy::Direct(), proxy::Direct());
  ph.AddFromString(text);
  (void)ph.For(text);

  NetSettings s;
  s.proxy_mode = NetSettings::ProxyMode::kEnvironment;
  s.env_http_proxy = "http://p:1";
  s.env_no_proxy = std::string(text);
  (void)ProxyFor(s, "http", "db.example", "80");
  (void)ProxyFor(s, "http", "10.1.2.3", "80");
}

void CheckSocksReply(std::string_view reply) {
  int fds[2];
  Require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  // The whole answer waits in the socket; then the proxy hangs up.
  Require(WriteAll(fds[1], reply.substr(0, 4096)));
  ::shutdown(fds[1], SHUT_WR);
  proxy::Socks5Dialer socks("proxy:1080", proxy::Auth{"u", "p"},
                            std::make_shared<OneConn>(fds[0]));
  auto conn = socks.Dial("tcp", "db.example:3306");
  if (!conn.ok()) Require(conn.status().message().rfind("proxy: ", 0) == 0);
  ::close(fds[1]);
}

}  // namespace

void CheckNetworkInput(std::string_view data) {
  if (data.empty()) return;
  const bool socks = (static_cast<unsigned char>(data[0]) & 1) != 0;
  data.remove_prefix(1);
  if (socks) {
    CheckSocksReply(data);
  } else {
    CheckTexts(data);
  }
}

}  // namespace tw::xnet::testing

namespace tw::xnet::testing {

void CheckHeaderLines(std::string_view data) {
  if (data.empty()) return;
  const int rounds = 1 + static_cast<unsigned char>(data[0]);
  data.remove_prefix(1);
  HeaderState s;
  int done = 0;
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t start = 0; start < data.size();) {
      std::size_t end = data.find('\n', start);
      end = end == std::string_view::npos ? data.size() : end + 1;
      const HeaderStep step = TakeHeaderLine(s, data.substr(start, end - start));
      start = end;
      if (step == HeaderStep::kTooLarge) {
        // Refused before it is kept: the bound holds.
        Require(s.kept <= kMaxHeaderBytes);
        return;
      }
      if (step == HeaderStep::kHeadDone) ++done;
      Require(done <= 1);
      Require(s.kept <= kMaxHeaderBytes);
    }
    std::size_t kept = 0;
    for (const auto& [name, value] : s.head.headers) {
      Require(!name.empty());
      for (char c : name) Require(static_cast<unsigned char>(c) > ' ' && c != 0x7f && c != ':');
      Require(value.empty() || (value.front() != ' ' && value.front() != '\t' &&
                                value.back() != ' ' && value.back() != '\t'));
      kept += name.size() + value.size();
    }
    Require(kept <= s.kept);
    Require(s.head.status >= 0 && s.head.status <= 999);
  }
}

}  // namespace tw::xnet::testing
