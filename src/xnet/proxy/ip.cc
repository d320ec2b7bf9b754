#include "xnet/proxy/ip.h"

#include <arpa/inet.h>

#include <algorithm>

namespace tw::xnet::proxy {

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (len == 4) {
    ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  } else if (len == 16) {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IP> ParseIP(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string t(text);
  IP ip;
  if (::inet_pton(AF_INET, t.c_str(), ip.bytes.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  if (::inet_pton(AF_INET6, t.c_str(), ip.bytes.data()) == 1) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, ip.bytes.begin())) {
      std::copy(ip.bytes.begin() + 12, ip.bytes.end(), ip.bytes.begin());
      std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
      ip.len = 4;
    } else {
      ip.len = 16;
    }
    return ip;
  }
  return std::nullopt;
}

bool IPNet::Contains(const IP& ip) const {
  if (ip.len != base.len) return false;
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8, shift = 7 - i % 8;
    if (((ip.bytes[byte] >> shift) & 1) != ((base.bytes[byte] >> shift) & 1)) return false;
  }
  return true;
}

std::optional<IPNet> ParseCIDR(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash), bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 ||
      !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  IPNet net;
  // An IPv4 range keeps its 4-byte form; a range written in IPv6 form is
  // IPv6 even for mapped addresses, so only literal dotted quads give 4.
  auto ip = ParseIP(addr);
  if (!ip) return std::nullopt;
  net.base = *ip;
  net.bits = std::stoi(std::string(bits));
  const bool v4_text = addr.find(':') == std::string_view::npos;
  if (!v4_text && ip->len == 4) {
    // "::ffff:10.0.0.0/104": count the bits against the 16-byte form.
    if (net.bits < 96) return std::nullopt;
    net.bits -= 96;
  }
  if (net.bits > net.base.len * 8) return std::nullopt;
  for (int i = net.bits; i < net.base.len * 8; ++i) {
    net.base.bytes[i / 8] &= static_cast<uint8_t>(~(1u << (7 - i % 8)));
  }
  return net;
}

}  // namespace tw::xnet::proxy
