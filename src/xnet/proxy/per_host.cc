#include "xnet/proxy/per_host.h"

#include <cctype>

namespace tw::xnet::proxy {
namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

void PerHost::AddFromString(std::string_view list) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    if (item.find('/') != std::string_view::npos) {
      if (auto net = ParseCIDR(item)) AddNetwork(*net);
      continue;
    }
    if (auto ip = ParseIP(item)) {
      AddIP(*ip);
      continue;
    }
    if (item.substr(0, 2) == "*.") {
      AddZone(item.substr(1));
      continue;
    }
    AddHost(item);
  }
}

void PerHost::AddZone(std::string_view zone) {
  if (EndsWith(zone, ".")) zone.remove_suffix(1);
  std::string z(zone);
  if (z.empty() || z[0] != '.') z = "." + z;
  zones_.push_back(std::move(z));
}

void PerHost::AddHost(std::string_view host) {
  if (EndsWith(host, ".")) host.remove_suffix(1);
  hosts_.emplace_back(host);
}

const Dialer& PerHost::For(std::string_view host) const {
  if (auto ip = ParseIP(host)) {
    for (const IPNet& n : networks_) {
      if (n.Contains(*ip)) return *bypass_;
    }
    for (const IP& b : ips_) {
      if (b == *ip) return *bypass_;
    }
    return *def_;
  }
  for (const std::string& z : zones_) {
    if (EndsWith(host, z) || host == std::string_view(z).substr(1)) return *bypass_;
  }
  for (const std::string& h : hosts_) {
    if (h == host) return *bypass_;
  }
  return *def_;
}

Result<Conn> PerHost::Dial(std::string_view network, std::string_view address,
                           const IoLimits& limits) const {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.status();
  return For(hp->first).Dial(network, address, limits);
}

}  // namespace tw::xnet::proxy
