/*
 * Builds the process-wide network settings from a proxy choice and certificate flags, and dials
 * TCP connections with connect and read/write time-outs. NetSetup first installs a
 * TimeoutCapableDialer as the direct dialer, then fills a local NetSettings and publishes it with
 * SetNetSettings only once every check has passed. The dialer's Dial forwards to the free Dial
 * with its fixed connect time-out and the value read from g_rw_timeout_ns.
 */
#include "xnet/xnet.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>

#include "log/log.h"
#include "core/text/text.h"
#include "xnet/proxy/socks5.h"
#include "xnet/url/url.h"
#include "xnet/roots.h"

namespace tw::xnet {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kConnectTimeout = 30s;
constexpr auto kClientTimeout = 60s;

// Nanoseconds as a plain integer so it can be atomic; zero means no read/write time-out, and
// relaxed loads suffice because no other data is published with it.
std::atomic<int64_t> g_rw_timeout_ns{0};

// Returns the first of the two variables that is set and non-empty, upper case first; an empty
// value counts as unset, and neither gives an empty string.
std::string GetEnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

std::chrono::nanoseconds ReadWriteTimeout() {
  return std::chrono::nanoseconds(g_rw_timeout_ns.load(std::memory_order_relaxed));
}

Result<proxy::Conn> Dial(const proxy::IoLimits* ctx, std::string_view network,
                         std::string_view address, std::chrono::nanoseconds connect_timeout,
                         std::chrono::nanoseconds rw_timeout) {
  // Keep-alive is three quarters of the connect time-out, e.g. 30 s gives 22.5 s; a null ctx
  // becomes default limits.
  auto conn = proxy::ConnectTCP(network, address, connect_timeout, connect_timeout * 3 / 4,
                                ctx != nullptr ? *ctx : proxy::IoLimits{});
  if (!conn.ok()) {
    log::Debugf("Dial({}, {}, {}, {}, {}) failed: {}", ctx != nullptr, network, address,
                text::FormatDuration(connect_timeout), text::FormatDuration(rw_timeout), conn.status().message());
    return conn;
  }
  if (rw_timeout >= 2ns) {
    // Split into whole seconds and the microsecond rest: 1500 ms gives 1500000 µs, so {1, 500000}.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(rw_timeout).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(conn->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(conn->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  return conn;
}

Result<proxy::Conn> TimeoutCapableDialer::Dial(std::string_view network, std::string_view address,
                                               const proxy::IoLimits& limits) const {
  // Limits with neither a deadline nor a cancel flag are passed as no context, which is what the
  // failure log then reports.
  const bool has_ctx = limits.deadline.has_value() || limits.cancel != nullptr;
  return ::tw::xnet::Dial(has_ctx ? &limits : nullptr, network, address, dial_timeout_,
                          ReadWriteTimeout());
}

Status NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs) {
  NetSettings s;
  s.skip_verify = skip_certs;
  s.connect_timeout = kConnectTimeout;
  s.keepalive = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout * 3 / 4);

  // The direct dialer is what proxy dialers reach their proxy with, so it
  // is in place before any of them is made.
  auto direct = std::make_shared<TimeoutCapableDialer>(kConnectTimeout);
  proxy::SetDirect(direct);

  if (proxy_uri == "auto") {
    auto d = proxy::FromEnvironment();
    // FromEnvironment returns the direct dialer itself when no SOCKS variable names a proxy; only
    // then are the HTTP proxy variables read.
    if (d == proxy::Direct()) {
      s.proxy_mode = NetSettings::ProxyMode::kEnvironment;
      // A CGI request could set HTTP_PROXY through a "Proxy:" header.
      if (std::getenv("REQUEST_METHOD") == nullptr) {
        s.env_http_proxy = GetEnvAny("HTTP_PROXY", "http_proxy");
      }
      s.env_https_proxy = GetEnvAny("HTTPS_PROXY", "https_proxy");
      s.env_no_proxy = GetEnvAny("NO_PROXY", "no_proxy");
    } else {
      s.proxy_mode = NetSettings::ProxyMode::kDialer;
      s.dialer = std::move(d);
    }
  } else if (!proxy_uri.empty()) {
    auto u = url::Parse(proxy_uri);
    if (!u.ok()) return u.status();
    if (u->scheme == "http" || u->scheme == "https") {
      s.proxy_mode = NetSettings::ProxyMode::kFixed;
      // Kept as written, not rebuilt from the parsed parts.
      s.proxy_url = std::string(proxy_uri);
    } else if (u->scheme == "socks" || u->scheme == "socks5") {
      auto d = proxy::FromURL(proxy_uri, direct);
      if (!d.ok()) return d.status();
      s.proxy_mode = NetSettings::ProxyMode::kDialer;
      s.dialer = std::move(d.value());
    } else {
      return Status::Error("unknown scheme " + u->scheme, ErrorKind::kInvalid);
    }
  }

  if (override_os_certs) s.roots_pem = EmbeddedRoots();
  s.default_timeout = kClientTimeout;
  SetNetSettings(std::move(s));
  return Status::Ok();
}

}  // namespace tw::xnet
