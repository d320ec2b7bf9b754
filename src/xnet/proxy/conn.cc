#include "xnet/proxy/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tw::xnet::proxy {
namespace {

constexpr auto kCancelPoll = std::chrono::milliseconds(100);

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Waits until `fd` is ready for `events`, the deadline passes or the flag is
// raised.
Status WaitReady(int fd, short events, const IoLimits& limits) {
  for (;;) {
    if (limits.cancel != nullptr && limits.cancel->load(std::memory_order_relaxed)) {
      return Status::Error("operation was canceled", ErrorKind::kCanceled);
    }
    int wait_ms = -1;
    if (limits.deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*limits.deadline -
                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) return Status::Error("i/o timeout", ErrorKind::kTimeout);
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    if (limits.cancel != nullptr) {
      wait_ms = wait_ms < 0 ? static_cast<int>(kCancelPoll.count())
                            : std::min(wait_ms, static_cast<int>(kCancelPoll.count()));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n > 0) return Status::Ok();
    if (n < 0 && errno != EINTR) return Status::Error("poll: " + ErrnoText(errno), ErrorKind::kIO);
  }
}

}  // namespace

void Conn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Status WriteAll(const Conn& c, std::string_view data, const IoLimits& limits) {
  while (!data.empty()) {
    if (Status s = WaitReady(c.fd(), POLLOUT, limits); !s.ok()) return s;
    ssize_t n = ::send(c.fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Status::Error("write: " + ErrnoText(errno), ErrorKind::kIO);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

Status ReadFull(const Conn& c, void* buf, std::size_t n, const IoLimits& limits) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    if (Status s = WaitReady(c.fd(), POLLIN, limits); !s.ok()) return s;
    ssize_t r = ::recv(c.fd(), p + got, n - got, MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Status::Error("read: " + ErrnoText(errno), ErrorKind::kIO);
    }
    if (r == 0) return Status::Error(got == 0 ? "EOF" : "unexpected EOF", ErrorKind::kClosed);
    got += static_cast<std::size_t>(r);
  }
  return Status::Ok();
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](const char* why) {
    return Status::Error("address " + std::string(address) + ": " + why, ErrorKind::kInvalid);
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!address.empty() && address[0] == '[') {
    std::size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    if (end + 1 != colon) return fail(address[end + 1] == ':' ? "too many colons in address"
                                                              : "missing port in address");
    host = address.substr(1, end - 1);
    if (address.find('[', 1) != std::string_view::npos) return fail("unexpected '[' in address");
    if (address.find(']', end + 1) != std::string_view::npos) {
      return fail("unexpected ']' in address");
    }
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) {
      return fail(host.find('[') != std::string_view::npos ? "unexpected '[' in address"
                                                            : "unexpected ']' in address");
    }
  }
  return std::pair<std::string, std::string>(std::string(host),
                                             std::string(address.substr(colon + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

Result<Conn> ConnectTCP(std::string_view network, std::string_view address,
                        std::chrono::nanoseconds timeout, std::chrono::nanoseconds keepalive,
                        const IoLimits& limits) {
  const std::string prefix = "dial " + std::string(network) + " " + std::string(address) + ": ";
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return Status::Error("dial " + std::string(network) + " " + hp.status().message(),
                                     ErrorKind::kInvalid);
  IoLimits lim = limits;
  if (timeout.count() > 0) {
    auto d = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    if (!lim.deadline || d < *lim.deadline) lim.deadline = d;
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Status::Error(prefix + "unknown network " + std::string(network), ErrorKind::kInvalid);
  }
  const std::string& host = hp->first;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), hp->second.c_str(), &hints, &res);
  if (rc != 0) {
    return Status::Error(prefix + "lookup " + host + ": " + ::gai_strerror(rc), ErrorKind::kIO);
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);

  Status last = Status::Error(prefix + "no addresses", ErrorKind::kIO);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Conn c(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!c.valid()) {
      last = Status::Error(prefix + "socket: " + ErrnoText(errno), ErrorKind::kIO);
      continue;
    }
    int r = ::connect(c.fd(), ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno != EINPROGRESS) {
      last = Status::Error(prefix + "connect: " + ErrnoText(errno), ErrorKind::kIO);
      continue;
    }
    if (r != 0) {
      Status w = WaitReady(c.fd(), POLLOUT, lim);
      if (!w.ok()) return Status::Error(prefix + w.message(), w.kind());
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = Status::Error(prefix + "connect: " + ErrnoText(err), ErrorKind::kIO);
        continue;
      }
    }
    // Back to blocking mode: the connection's owner decides how to wait.
    int flags = ::fcntl(c.fd(), F_GETFL);
    ::fcntl(c.fd(), F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (keepalive.count() > 0) {
      int secs = static_cast<int>(
          std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(keepalive).count()));
      ::setsockopt(c.fd(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(c.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(c.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    return c;
  }
  return last;
}

}  // namespace tw::xnet::proxy
