/*
 * Creates the clients that carry frames to an aggregator. The UDP client sends each Write as one
 * datagram to an address resolved once at creation. The unix-stream client connects on first use
 * and drops its connection after a failed write, so the next Write reconnects. The dummy client
 * appends frames to a process-wide buffer that tests read back. NewClient chooses among them from
 * the network name; "auto" means unix for an address starting with '/' and udp otherwise. The unix
 * client runs Addr, Write, Reset and Close under one mutex.
 */
#include "core/aggregator/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace tw::aggregator {

namespace {

std::string Errno(int err) { return std::strerror(err); }

// A stuck aggregator must not stall the sender for ever: a write that makes
// no progress for this long fails, the frame is lost and the next one
// reconnects.
constexpr int kUnixSendTimeoutSeconds = 5;
// A local aggregator that never accepts (its backlog full) must not hold the
// sender, which waits under its mutex while the sample queue fills behind it.
constexpr int kUnixConnectTimeoutSeconds = 2;

// ---- UDP -------------------------------------------------------------------

std::string FormatSockaddr(const sockaddr_storage& ss) {
  // IPv6 addresses are bracketed as [host]:port so the port's colon is unambiguous. Any family
  // other than AF_INET6 is read as IPv4.
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a.sin_port));
}

struct Resolved {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Splits at the last colon, so "[::1]:8125" gives host ::1 and port 8125. A host with a colon but
// no brackets, such as "::1:8125", is refused. An empty host passes nullptr to getaddrinfo. udp4
// and udp6 restrict the address family; any other name leaves it open.
Result<Resolved> ResolveUDP(const std::string& network, const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Status::Error(fmt::format("address {}: missing port in address", address),
                         ErrorKind::kInvalid);
  }
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Status::Error(fmt::format("address {}: too many colons in address", address),
                         ErrorKind::kInvalid);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    return Status::Error(fmt::format("lookup {}: {}", address, gai_strerror(rc)), ErrorKind::kIO);
  }
  // Prefer IPv4 for plain "udp", as most aggregators listen there.
  const addrinfo* pick = list;
  if (hints.ai_family == AF_UNSPEC) {
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
  }
  Resolved r;
  // The chosen address is copied out before freeaddrinfo releases the list it points into.
  std::memcpy(&r.addr, pick->ai_addr, pick->ai_addrlen);
  r.len = pick->ai_addrlen;
  freeaddrinfo(list);
  return r;
}

// Connectionless, so Reset has nothing to drop. Write returns whatever byte count sendto reports
// for the single datagram.
class UdpClient final : public Client {
 public:
  UdpClient(int fd, Resolved dest) : fd_(fd), dest_(dest), addr_(FormatSockaddr(dest.addr)) {}
  // A destructor has no one to report a close error to.
  ~UdpClient() override { static_cast<void>(Close()); }

  std::string Addr() const override { return addr_; }
  // Close is idempotent: after the first call fd_ is -1, and any later Write fails with kClosed.
  Status Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return Status::Ok();
  }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::span<const uint8_t> bytes) override {
    if (fd_ < 0) return {0, Status::Error("UdpClient.Write: closed", ErrorKind::kClosed)};
    // MSG_NOSIGNAL turns a broken socket into an error return instead of a SIGPIPE that would end
    // the process.
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&dest_.addr), dest_.len);
    if (n < 0) {
      return {0,
              Status::Error(fmt::format("write udp {}: {}", addr_, Errno(errno)), ErrorKind::kIO)};
    }
    return {static_cast<std::size_t>(n), Status::Ok()};
  }

 private:
  int fd_;
  Resolved dest_;
  std::string addr_;
};

Result<std::unique_ptr<Client>> NewUdpClient(const std::string& network,
                                             const std::string& address) {
  auto dest = ResolveUDP(network, address);
  if (!dest.ok()) return dest.status();
  const int family = dest->addr.ss_family;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::Error("socket: " + Errno(errno), ErrorKind::kIO);
  // The local address is zeroed, so the bind is to the wildcard address of the destination's
  // family with port 0, and the kernel picks the local port.
  sockaddr_storage local{};
  socklen_t local_len;
  if (family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(local);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    local_len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(local);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    local_len = sizeof a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return Status::Error("bind: " + Errno(err), ErrorKind::kIO);
  }
  return std::unique_ptr<Client>(std::make_unique<UdpClient>(fd, *dest));
}

// ---- unix stream -----------------------------------------------------------

class UnixClient final : public Client {
 public:
  // No connection is made here; the first Write connects to the path.
  explicit UnixClient(std::string path) : path_(std::move(path)) {}
  ~UnixClient() override { static_cast<void>(Close()); }

  std::string Addr() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return path_ ? *path_ : "<nil>";
  }
  // Clearing path_ makes later Writes fail with kClosed instead of reconnecting. Addr then reports
  // "<nil>".
  Status Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    DropLocked();
    path_.reset();
    return Status::Ok();
  }
  bool IsPacketOriented() const override { return false; }
  // Closes the current connection but keeps the path, so the next Write reconnects.
  void Reset() override {
    std::lock_guard<std::mutex> lk(mu_);
    DropLocked();
  }
  // Connecting happens under the mutex, so concurrent writers wait for it. Sends loop until every
  // byte is written. EINTR retries. EAGAIN or EWOULDBLOCK comes from the SO_SNDTIMEO time-out and
  // is reported as an i/o timeout of kind kTimeout.
  WriteResult Write(std::span<const uint8_t> bytes) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (fd_ < 0) {
      if (!path_) return {0, Status::Error("UnixClient.Write: closed", ErrorKind::kClosed)};
      fd_ = Connect(*path_);
      if (fd_ < 0) return {0, Status::Error("UnixClient.Write: cannot connect", ErrorKind::kIO)};
    }
    std::size_t done = 0;
    Status err;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        err = Status::Error(fmt::format("write unix {}: {}", *path_,
                                        e == EAGAIN || e == EWOULDBLOCK ? "i/o timeout" : Errno(e)),
                            e == EAGAIN || e == EWOULDBLOCK ? ErrorKind::kTimeout : ErrorKind::kIO);
        break;
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    // After an error, or when nothing was written, the connection is closed so the next Write
    // starts on a fresh one.
    if (!err.ok() || (done == 0 && !bytes.empty())) {
      DropLocked();
    }
    // The loop can stop short with no error only when send returns 0; the partial count is
    // reported against the full length.
    if (err.ok() && done < bytes.size()) {
      err =
          Status::Error(fmt::format("UnixClient.Write: Write returned with nr={} for write len={}",
                                    done, bytes.size()),
                        ErrorKind::kIO);
    }
    return {done, std::move(err)};
  }

 private:
  static int Connect(const std::string& path) {
    sockaddr_un sa{};
    // A path that leaves no room for the terminating NUL in sun_path fails here. Every failure
    // returns -1 and leaves no socket open.
    if (path.size() >= sizeof sa.sun_path) return -1;
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A unix stream connect waits for room in the listener's backlog for at
    // most the send time-out (then fails with EAGAIN), so that time-out is
    // set before connecting and widened once connected.
    timeval connect_tv{kUnixConnectTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connect_tv, sizeof connect_tv);
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::close(fd);
      return -1;
    }
    timeval tv{kUnixSendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
  }
  // Callers must hold mu_.
  void DropLocked() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  mutable std::mutex mu_;            // guards path_ and fd_
  std::optional<std::string> path_;  // none after Close
  int fd_ = -1;                      // the current connection, or -1
};

// ---- capture (tests) -------------------------------------------------------

struct Capture {
  std::mutex mu;
  std::string bytes;
};
// The buffer is allocated once and never freed, so it stays valid even while other static objects
// are being destroyed.
Capture& TheCapture() {
  static Capture* c = new Capture();
  return *c;
}

class DummyClient final : public Client {
 public:
  std::string Addr() const override { return "dummy"; }
  Status Close() override { return Status::Ok(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  // A frame without a trailing newline gets one appended, so Write("a") then Write("b\n") capture
  // "a\nb\n". An empty frame adds a single newline.
  WriteResult Write(std::span<const uint8_t> bytes) override {
    Capture& c = TheCapture();
    std::lock_guard<std::mutex> lk(c.mu);
    c.bytes.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (bytes.empty() || bytes.back() != '\n') c.bytes.push_back('\n');
    return {bytes.size(), Status::Ok()};
  }
};

}  // namespace

// Returns a copy taken under the lock, so the caller never holds a reference into the shared
// buffer.
std::string DummyCaptured() {
  Capture& c = TheCapture();
  std::lock_guard<std::mutex> lk(c.mu);
  return c.bytes;
}

// Each dummy client created clears the capture, so captured bytes cover only frames since the last
// creation. An empty address with "auto" means udp. An unknown network name throws Failure instead
// of returning an error status.
Result<std::unique_ptr<Client>> NewClient(const std::string& network, const std::string& address) {
  if (address == kDummyAddress) {
    Capture& c = TheCapture();
    std::lock_guard<std::mutex> lk(c.mu);
    c.bytes.clear();
    return std::unique_ptr<Client>(std::make_unique<DummyClient>());
  }
  std::string net = network;
  if (net == "auto") net = !address.empty() && address.front() == '/' ? "unix" : "udp";
  if (net == "udp" || net == "udp4" || net == "udp6") return NewUdpClient(net, address);
  if (net == "unix") return std::unique_ptr<Client>(std::make_unique<UnixClient>(address));
  throw Failure("unsupported network type: " + network);
}

}  // namespace tw::aggregator
