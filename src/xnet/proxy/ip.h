// IP addresses and address ranges as the proxy rules and address helpers
// compare them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::xnet::proxy {

struct IP {
  std::array<uint8_t, 16> bytes{};
  int len = 0;  // 4 for IPv4 (IPv4-mapped IPv6 addresses included), else 16

  bool operator==(const IP& o) const {
    return len == o.len && std::equal(bytes.begin(), bytes.begin() + len, o.bytes.begin());
  }
  // Canonical text: dotted quad, or RFC 5952 form for IPv6.
  std::string String() const;
};

// Parses a literal address (no brackets, no zone).
std::optional<IP> ParseIP(std::string_view text);

struct IPNet {
  IP base;
  int bits = 0;
  bool Contains(const IP& ip) const;
};

// Parses "ADDRESS/BITS" (the address is masked to the prefix).
std::optional<IPNet> ParseCIDR(std::string_view text);

}  // namespace tw::xnet::proxy
