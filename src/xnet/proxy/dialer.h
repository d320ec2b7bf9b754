// The dialer interface shared by the direct path and the proxy dialers, and
// the process-wide direct dialer.
#pragma once

#include <memory>
#include <string_view>

#include "core/errors/errors.h"
#include "xnet/proxy/conn.h"

namespace tw::xnet::proxy {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Connects to `address` ("host:port") over `network` ("tcp", "tcp4",
  // "tcp6"). Safe to call from many threads at once.
  virtual Result<Conn> Dial(std::string_view network, std::string_view address,
                            const IoLimits& limits = {}) const = 0;
};

// The dialer that connects without a proxy. Until SetDirect is called it is
// a plain TCP dialer with a 30-second connect time-out.
std::shared_ptr<const Dialer> Direct();
// Replaces the direct dialer; meant for start-up, before other tasks dial.
void SetDirect(std::shared_ptr<const Dialer> d);

}  // namespace tw::xnet::proxy
