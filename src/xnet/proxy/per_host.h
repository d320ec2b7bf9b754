// Chooses, per destination, between a default dialer and a bypass dialer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xnet/proxy/dialer.h"
#include "xnet/proxy/ip.h"

namespace tw::xnet::proxy {

class PerHost final : public Dialer {
 public:
  PerHost(std::shared_ptr<const Dialer> def, std::shared_ptr<const Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}

  // The Add operations are for construction, before the dialer is shared.

  // Adds a comma-separated list of exclusions: address ranges ("10.0.0.0/8"),
  // addresses, zones ("*.example.com") and host names. Items that are empty
  // or that look like a range but do not parse are skipped.
  void AddFromString(std::string_view list);
  void AddNetwork(const IPNet& net) { networks_.push_back(net); }
  void AddIP(const IP& ip) { ips_.push_back(ip); }
  // A domain suffix: "example.com" bypasses example.com and its sub-domains.
  void AddZone(std::string_view zone);
  void AddHost(std::string_view host);

  Result<Conn> Dial(std::string_view network, std::string_view address,
                    const IoLimits& limits = {}) const override;

  // The dialer a connection to `host` uses.
  const Dialer& For(std::string_view host) const;

 private:
  std::shared_ptr<const Dialer> def_;
  std::shared_ptr<const Dialer> bypass_;
  std::vector<IPNet> networks_;
  std::vector<IP> ips_;
  std::vector<std::string> zones_;  // each begins with "."
  std::vector<std::string> hosts_;
};

}  // namespace tw::xnet::proxy
