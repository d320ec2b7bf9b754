// Process-wide network set-up and connections with deadlines.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "xnet/http/settings.h"
#include "xnet/proxy/dialer.h"

namespace tw::xnet {

// Sets, once at start-up and before other tasks make requests, how every
// HTTP request of the process connects:
//   proxy_uri ""            no proxy, whatever the environment says
//             "auto"        a SOCKS proxy named by SOCKS_SERVER / ALL_PROXY
//                           (with NO_PROXY bypass), else the standard
//                           HTTP_PROXY / HTTPS_PROXY / NO_PROXY rules
//             http(s)://..  that proxy, except for hosts "169.254.*"
//             socks(5)://.. that SOCKS5 proxy for every connection
//   override_os_certs       trust only the roots carried in the program
//   skip_certs              accept any server certificate and host name
// Requests without their own time-out get 60 seconds. On an error (a
// proxy URI that does not parse, "unknown scheme X", or a SOCKS URL error)
// nothing is installed.
Status NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs);

// The read/write time-out applied to dialled connections (zero: none).
std::chrono::nanoseconds ReadWriteTimeout();

// Connects over TCP within `connect_timeout` (keep-alive after three
// quarters of it), bounded by `ctx` when one is given. A `rw_timeout` of
// 2 ns or more becomes the socket's send and receive time-out. Failures are
// logged at DEBUG and returned.
Result<proxy::Conn> Dial(const proxy::IoLimits* ctx, std::string_view network,
                         std::string_view address, std::chrono::nanoseconds connect_timeout,
                         std::chrono::nanoseconds rw_timeout);

// The process's direct dialer: Dial with a fixed connect time-out and the
// process-wide read/write time-out.
class TimeoutCapableDialer final : public proxy::Dialer {
 public:
  explicit TimeoutCapableDialer(std::chrono::nanoseconds dial_timeout)
      : dial_timeout_(dial_timeout) {}
  Result<proxy::Conn> Dial(std::string_view network, std::string_view address,
                           const proxy::IoLimits& limits = {}) const override;

 private:
  std::chrono::nanoseconds dial_timeout_;
};

}  // namespace tw::xnet
