// SOCKS5 proxy dialing (RFC 1928, with the username/password method of
// RFC 1929), and choosing a proxy from a URL or from the environment.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "xnet/proxy/dialer.h"

namespace tw::xnet::proxy {

struct Auth {
  std::string User;
  std::string Password;
};

// Dials every connection through the SOCKS5 proxy at `addr`, reached with
// `forward`. Holds no mutable state: safe for concurrent use.
class Socks5Dialer final : public Dialer {
 public:
  Socks5Dialer(std::string addr, std::optional<Auth> auth, std::shared_ptr<const Dialer> forward)
      : addr_(std::move(addr)), auth_(std::move(auth)), forward_(std::move(forward)) {}

  // The connection to the proxy, carrying the tunnel to `address`. The
  // handshake is bounded by `limits` like the connection itself.
  Result<Conn> Dial(std::string_view network, std::string_view address,
                    const IoLimits& limits = {}) const override;

  const std::string& addr() const { return addr_; }
  const std::optional<Auth>& auth() const { return auth_; }

 private:
  Status Handshake(const Conn& c, const std::string& host, int port,
                   const IoLimits& limits) const;

  std::string addr_;  // host:port of the proxy
  std::optional<Auth> auth_;
  std::shared_ptr<const Dialer> forward_;
};

// A dialer for a proxy URL ("socks5://user:pass@host:port"; "socks" is the
// same). A host without a port gets 1080.
Result<std::shared_ptr<const Dialer>> FromURL(std::string_view url,
                                              std::shared_ptr<const Dialer> forward);

// The proxy the environment names in SOCKS_SERVER, ALL_PROXY or all_proxy
// (first usable wins; a value without "://" is a SOCKS host), wrapped in the
// NO_PROXY (or no_proxy) bypass rules; Direct() when none is usable.
std::shared_ptr<const Dialer> FromEnvironment();

}  // namespace tw::xnet::proxy
