#include "xnet/proxy/socks5.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "xnet/proxy/ip.h"
#include "xnet/proxy/per_host.h"
#include "xnet/url/url.h"

namespace tw::xnet::proxy {
namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodPassword = 2;
constexpr uint8_t kMethodRefused = 0xff;
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kTypeIPv4 = 1;
constexpr uint8_t kTypeDomain = 3;
constexpr uint8_t kTypeIPv6 = 4;

const char* ReplyText(uint8_t status) {
  switch (status) {
    case 1: return "general failure";
    case 2: return "connection forbidden";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error";
  }
}

// A decimal number without sign, or -1.
long ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 9) return -1;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

Result<Conn> Socks5Dialer::Dial(std::string_view network, std::string_view address,
                                const IoLimits& limits) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Status::Error(
        "proxy: no support for SOCKS5 proxy connections of type " + std::string(network),
        ErrorKind::kInvalid);
  }
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.status();
  const std::string& port_text = hp->second;
  char* end = nullptr;
  errno = 0;
  const long long port = std::strtoll(port_text.c_str(), &end, 10);
  const bool starts_well = !port_text.empty() && (std::isdigit(static_cast<unsigned char>(port_text[0])) ||
                                                   port_text[0] == '+' || port_text[0] == '-');
  if (!starts_well || *end != '\0' || errno != 0) {
    return Status::Error("proxy: failed to parse port number: " + port_text, ErrorKind::kInvalid);
  }
  if (port < 1 || port > 0xffff) {
    return Status::Error("proxy: port number out of range: " + port_text, ErrorKind::kInvalid);
  }
  auto conn = forward_->Dial("tcp", addr_, limits);
  if (!conn.ok()) return conn.status();
  // On failure the connection closes with `conn`.
  if (Status s = Handshake(*conn, hp->first, static_cast<int>(port), limits); !s.ok()) return s;
  return std::move(conn.value());
}

Status Socks5Dialer::Handshake(const Conn& c, const std::string& host, int port,
                               const IoLimits& limits) const {
  const std::string at = "SOCKS5 proxy at " + addr_;
  auto io_error = [&](const char* what, const Status& err) {
    return Status::Error(std::string("proxy: ") + what + at + ": " + err.message(), err.kind());
  };

  const bool offer_password = auth_ && !auth_->User.empty() && auth_->User.size() <= 255 &&
                              auth_->Password.size() <= 255;
  std::string greeting = {static_cast<char>(kVersion)};
  if (offer_password) {
    greeting += {2, static_cast<char>(kMethodNone), static_cast<char>(kMethodPassword)};
  } else {
    greeting += {1, static_cast<char>(kMethodNone)};
  }
  if (Status s = WriteAll(c, greeting, limits); !s.ok()) {
    return io_error("failed to write greeting to ", s);
  }
  uint8_t reply[4];
  if (Status s = ReadFull(c, reply, 2, limits); !s.ok()) {
    return io_error("failed to read greeting from ", s);
  }
  if (reply[0] != kVersion) {
    return Status::Error("proxy: " + at + " has unexpected version " + std::to_string(reply[0]));
  }
  if (reply[1] == kMethodRefused) {
    return Status::Error("proxy: " + at + " requires authentication");
  }
  if (reply[1] == kMethodPassword) {
    // A proxy that picks a method it was not offered gets no credentials:
    // they would not fit the request (or there are none).
    if (!offer_password) return Status::Error("proxy: " + at + " requires authentication");
    std::string req = {1, static_cast<char>(auth_->User.size())};
    req += auth_->User;
    req.push_back(static_cast<char>(auth_->Password.size()));
    req += auth_->Password;
    if (Status s = WriteAll(c, req, limits); !s.ok()) {
      return io_error("failed to write authentication request to ", s);
    }
    if (Status s = ReadFull(c, reply, 2, limits); !s.ok()) {
      return io_error("failed to read authentication reply from ", s);
    }
    if (reply[1] != 0) {
      return Status::Error("proxy: " + at + " rejected username/password");
    }
  }

  std::string req = {static_cast<char>(kVersion), static_cast<char>(kCommandConnect), 0};
  if (auto ip = ParseIP(host)) {
    req.push_back(static_cast<char>(ip->len == 4 ? kTypeIPv4 : kTypeIPv6));
    req.append(reinterpret_cast<const char*>(ip->bytes.data()), static_cast<std::size_t>(ip->len));
  } else {
    if (host.size() > 255) {
      return Status::Error("proxy: destination hostname too long: " + host, ErrorKind::kInvalid);
    }
    req.push_back(static_cast<char>(kTypeDomain));
    req.push_back(static_cast<char>(host.size()));
    req += host;
  }
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  if (Status s = WriteAll(c, req, limits); !s.ok()) {
    return io_error("failed to write connect request to ", s);
  }
  if (Status s = ReadFull(c, reply, 4, limits); !s.ok()) {
    return io_error("failed to read connect reply from ", s);
  }
  if (reply[1] != 0) {
    return Status::Error("proxy: " + at + " failed to connect: " + ReplyText(reply[1]));
  }

  std::size_t skip = 0;
  switch (reply[3]) {
    case kTypeIPv4: skip = 4; break;
    case kTypeIPv6: skip = 16; break;
    case kTypeDomain: {
      uint8_t n;
      if (Status s = ReadFull(c, &n, 1, limits); !s.ok()) {
        return io_error("failed to read domain length from ", s);
      }
      skip = n;
      break;
    }
    default:
      return Status::Error("proxy: got unknown address type " + std::to_string(reply[3]) +
                           " from " + at);
  }
  uint8_t bound[255];
  if (skip > 0) {
    if (Status s = ReadFull(c, bound, skip, limits); !s.ok()) {
      return io_error("failed to read address from ", s);
    }
  }
  if (Status s = ReadFull(c, bound, 2, limits); !s.ok()) {
    return io_error("failed to read port from ", s);
  }
  return Status::Ok();
}

Result<std::shared_ptr<const Dialer>> FromURL(std::string_view url,
                                              std::shared_ptr<const Dialer> forward) {
  auto u = url::Parse(url);
  if (!u.ok()) return u.status();
  if (u->host.empty() || u->scheme.empty()) {
    return Status::Error("proxy: invalid URL", ErrorKind::kInvalid);
  }
  std::optional<Auth> auth;
  if (u->has_user) auth = Auth{u->user, u->has_password ? u->password : std::string()};

  std::string host = u->host;
  if (!SplitHostPort(host).ok()) {
    host += ":1080";
    if (!SplitHostPort(host).ok()) {
      return Status::Error("proxy: invalid Host " + u->host, ErrorKind::kInvalid);
    }
  }
  const long port = ParsePort(SplitHostPort(host)->second);
  if (port < 1 || port > 65535) {
    return Status::Error("proxy: invalid port in " + u->host, ErrorKind::kInvalid);
  }
  if (u->scheme == "socks" || u->scheme == "socks5") {
    return std::shared_ptr<const Dialer>(
        std::make_shared<Socks5Dialer>(host, std::move(auth), std::move(forward)));
  }
  return Status::Error("proxy: unknown scheme: " + u->scheme, ErrorKind::kInvalid);
}

std::shared_ptr<const Dialer> FromEnvironment() {
  std::shared_ptr<const Dialer> found;
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string v = value;
    if (v.find("://") == std::string::npos) v = "socks://" + v;
    auto d = FromURL(v, Direct());
    if (d.ok()) {
      found = std::move(d.value());
      break;
    }
  }
  if (!found) return Direct();
  const char* no_proxy = std::getenv("NO_PROXY");
  if (no_proxy == nullptr || *no_proxy == '\0') no_proxy = std::getenv("no_proxy");
  if (no_proxy == nullptr || *no_proxy == '\0') return found;
  auto per_host = std::make_shared<PerHost>(found, Direct());
  per_host->AddFromString(no_proxy);
  return per_host;
}

}  // namespace tw::xnet::proxy
