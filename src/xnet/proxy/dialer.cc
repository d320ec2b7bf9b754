#include "xnet/proxy/dialer.h"

#include <mutex>

namespace tw::xnet::proxy {
namespace {

class PlainDialer final : public Dialer {
 public:
  Result<Conn> Dial(std::string_view network, std::string_view address,
                    const IoLimits& limits) const override {
    return ConnectTCP(network, address, std::chrono::seconds(30), std::chrono::milliseconds(22500),
                      limits);
  }
};

std::mutex g_mu;
std::shared_ptr<const Dialer>& Slot() {
  static std::shared_ptr<const Dialer> d = std::make_shared<PlainDialer>();
  return d;
}

}  // namespace

std::shared_ptr<const Dialer> Direct() {
  std::lock_guard<std::mutex> lk(g_mu);
  return Slot();
}

void SetDirect(std::shared_ptr<const Dialer> d) {
  std::lock_guard<std::mutex> lk(g_mu);
  Slot() = std::move(d);
}

}  // namespace tw::xnet::proxy
