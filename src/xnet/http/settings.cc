#include "xnet/http/settings.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "xnet/proxy/ip.h"

namespace tw::xnet {
namespace {

std::mutex g_mu;
std::shared_ptr<const NetSettings>& Slot() {
  static std::shared_ptr<const NetSettings> s = std::make_shared<const NetSettings>();
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool IsLoopback(const proxy::IP& ip) {
  if (ip.len == 4) return ip.bytes[0] == 127;
  static const proxy::IP kOne = *proxy::ParseIP("::1");
  return ip == kOne;
}

// The standard NO_PROXY rules: "*" excludes everything; items are address
// ranges, addresses (optionally with a port), or domains (optionally with a
// port) that match themselves and their sub-domains.
bool Excluded(std::string_view no_proxy, const std::string& host, std::string_view port) {
  const auto host_ip = proxy::ParseIP(host);
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string item = Lower(Trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    if (item == "*") return true;
    if (item.find('/') != std::string::npos) {
      auto net = proxy::ParseCIDR(item);
      if (net && host_ip && net->Contains(*host_ip)) return true;
      continue;
    }
    std::string phost = item, pport;
    if (std::size_t colon = item.rfind(':'); colon != std::string::npos &&
                                             item.find(':') == colon) {
      phost = item.substr(0, colon);
      pport = item.substr(colon + 1);
      if (phost.empty()) continue;
    } else if (!item.empty() && item[0] == '[') {
      std::size_t end = item.find(']');
      if (end == std::string::npos) continue;
      phost = item.substr(1, end - 1);
      if (end + 1 < item.size() && item[end + 1] == ':') pport = item.substr(end + 2);
    }
    if (auto pip = proxy::ParseIP(phost)) {
      if (host_ip && *pip == *host_ip && (pport.empty() || pport == port)) return true;
      continue;
    }
    if (phost.rfind("*.", 0) == 0) phost.erase(0, 1);
    bool match_host = phost[0] != '.';
    if (match_host) phost = "." + phost;
    bool suffix = host.size() >= phost.size() &&
                  host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if ((suffix || (match_host && host == phost.substr(1))) && (pport.empty() || pport == port)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::shared_ptr<const NetSettings> CurrentNetSettings() {
  std::lock_guard<std::mutex> lk(g_mu);
  return Slot();
}

void SetNetSettings(NetSettings s) {
  auto p = std::make_shared<const NetSettings>(std::move(s));
  std::lock_guard<std::mutex> lk(g_mu);
  Slot() = std::move(p);
}

std::string ProxyFor(const NetSettings& s, std::string_view scheme, std::string_view host,
                     std::string_view port) {
  switch (s.proxy_mode) {
    case NetSettings::ProxyMode::kNone:
    case NetSettings::ProxyMode::kDialer:
      return {};
    case NetSettings::ProxyMode::kFixed:
      return host.rfind("169.254.", 0) == 0 ? std::string() : s.proxy_url;
    case NetSettings::ProxyMode::kEnvironment:
      break;
  }
  const std::string& url = Lower(scheme) == "https" ? s.env_https_proxy : s.env_http_proxy;
  if (url.empty()) return {};
  std::string h = Lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // Local traffic never goes through an environment proxy.
  if (h == "localhost") return {};
  if (auto ip = proxy::ParseIP(h); ip && IsLoopback(*ip)) return {};
  if (Excluded(s.env_no_proxy, h, port)) return {};
  // A value without a scheme names an HTTP proxy.
  if (url.find("://") == std::string::npos) return "http://" + url;
  return url;
}

}  // namespace tw::xnet
