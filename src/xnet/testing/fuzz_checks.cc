#include "xnet/testing/fuzz_checks.h"

#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "xnet/addr.h"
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

// The password region of a text as the masking sees it: from the first ':'
// after "//" to the last '@'; empty when there is none.
std::pair<std::size_t, std::size_t> PasswordRegion(std::string_view text) {
  std::size_t start = text.find("//");
  start = start == std::string_view::npos ? 0 : start + 2;
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return {0, 0};
  const std::size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return {0, 0};
  return {colon + 1, at};
}

// The URL parser and printer: a masked text never shows the password, a
// printed URL reads back with the same credentials and host.
void CheckURL(std::string_view text) {
  const std::string redacted = url::RedactURL(text);
  Result<url::URL> u = url::Parse(text);
  if (u.ok()) {
    Result<url::URL> again = url::Parse(u->String());
    Require(again.ok());
    Require(again->user == u->user && again->password == u->password &&
            again->has_password == u->has_password && again->host == u->host);
    if (u->has_password) {
      Result<url::URL> masked = url::Parse(u->Redacted());
      Require(masked.ok() && masked->password == "xxxxx" && masked->host == u->host);
    }
  }
  const auto [from, to] = PasswordRegion(text);
  if (to <= from) return;
  const std::string_view secret = text.substr(from, to - from);
  if (secret.size() < 4 || secret.find('%') != std::string_view::npos) return;
  const std::string outside = std::string(text.substr(0, from)) + std::string(text.substr(to));
  if (outside.find(secret) != std::string::npos) return;
  Require(redacted.find(secret) == std::string::npos);
  if (!u.ok()) Require(u.status().message().find(secret) == std::string::npos);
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
