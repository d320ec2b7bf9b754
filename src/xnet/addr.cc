/*
 * Turns texts of the form address, address:port or host:port into canonical addresses. GetIP and
 * GetBindStr accept only literal addresses and render them through IPText and WithPort, whose IPv6
 * text comes from V6Text. SplitHostAndPort only checks and splits a host:port text.
 * GetOrResolveBindStr tries GetBindStr first and uses SplitHostAndPort only as a fallback for host
 * names, which it resolves through the system resolver.
 */
#include "xnet/addr.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace tw::xnet {
namespace {

// Accepts one to five decimal digits whose value is at most 65535; leading zeros pass, so "00080"
// is valid.
bool ValidPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // The length check keeps stoi within int range, and the digit check means it cannot throw.
  return std::stoi(std::string(p)) <= 65535;
}

// IPv6 text as the agent prints it everywhere: lower-case hex, the longest
// run of two or more zero groups (the first on a tie) written "::".
std::string V6Text(const proxy::IP& ip) {
  uint16_t g[8];
  // Each group is two bytes, most significant byte first.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(ip.bytes[2 * i] << 8 | ip.bytes[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs: for 2001:db8:0:0:1:0:0:1,
    // both zero runs have length 2, so the run at group 2 becomes "::".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    // The "::" takes the place of the whole run, and i jumps to the run's last group.
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // A ':' goes in only between groups, never straight after "::"; for ::1 the output is "::"
    // followed by "1".
    if (!out.empty() && out.back() != ':') out += ":";
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::string IPText(const proxy::IP& ip) { return ip.len == 4 ? ip.String() : V6Text(ip); }

// IPv6 addresses are bracketed so that the port's colon stays unambiguous.
std::string WithPort(const proxy::IP& ip, std::string_view port) {
  return ip.len == 4 ? IPText(ip) + ":" + std::string(port)
                     : "[" + IPText(ip) + "]:" + std::string(port);
}

}  // namespace

std::optional<proxy::IP> GetIP(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  if (text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return proxy::ParseIP(text);
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? IPText(*ip) : std::string();
}

// The split is at the last colon, so an unbracketed IPv6 literal with a port such as "::1:80"
// yields host "::1" and port "80".
std::string GetBindStr(std::string_view text) {
  if (text.size() < 3) return {};
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (!ValidPort(port)) return {};
  if (host == "0") return "[::]:" + std::string(port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto ip = proxy::ParseIP(host.substr(1, host.size() - 2));
    return ip ? WithPort(*ip, port) : std::string();
  }
  // A host without a colon must have at least the seven characters of the shortest dotted form
  // a.b.c.d, so hosts like "1" are refused.
  if (host.find(':') == std::string_view::npos && host.size() < 7) return {};
  auto ip = proxy::ParseIP(host);
  return ip ? WithPort(*ip, port) : std::string();
}

std::optional<std::pair<std::string, std::string>> SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" ,@!") != std::string_view::npos) return std::nullopt;
  std::size_t colon = text.rfind(':');
  // Rejects an empty host (":80") and an empty port ("db:").
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return std::nullopt;
  }
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // One outer pair of brackets is removed first, so any bracket still left (as in "[a]b]") rejects
  // the text.
  if (host.find_first_of("[]") != std::string_view::npos || !ValidPort(port)) return std::nullopt;
  return std::make_pair(std::string(host), std::string(port));
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  if (std::string bind = GetBindStr(text); !bind.empty()) return {bind};
  auto hp = SplitHostAndPort(text);
  if (!hp) return {};
  addrinfo hints{};
  // Without a socket type, getaddrinfo would list each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(hp->first.c_str(), nullptr, &hints, &res) != 0) return {};
  // Frees the list on every return path below.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char host[NI_MAXHOST];
    // Numeric text is reparsed so that the output takes the same canonical form as GetBindStr;
    // entries that ParseIP does not accept are skipped.
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      continue;
    }
    auto ip = proxy::ParseIP(host);
    if (!ip) continue;
    std::string s = WithPort(*ip, hp->second);
    // Several entries can render to the same text, so duplicates are dropped while the resolver's
    // order is kept.
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tw::xnet
