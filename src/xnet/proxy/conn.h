// Connected sockets, blocking I/O bounded by a deadline and a cancellation
// flag, and the plain TCP connect every dialer ends in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors/errors.h"

namespace tw::xnet::proxy {

using SteadyTime = std::chrono::steady_clock::time_point;

// Bounds for a blocking operation: it fails with kTimeout once `deadline`
// has passed and with kCanceled soon after `*cancel` becomes true (the flag
// is polled at least every 100 ms while waiting).
struct IoLimits {
  std::optional<SteadyTime> deadline;
  const std::atomic<bool>* cancel = nullptr;
};

// An owned socket descriptor; closed on destruction unless released.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { Close(); }
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Conn& operator=(Conn&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  int Release() { return std::exchange(fd_, -1); }
  void Close();

 private:
  int fd_ = -1;
};

// Writes all of `data`. Errors read like "write: broken pipe", "i/o timeout"
// or "operation was canceled".
Status WriteAll(const Conn& c, std::string_view data, const IoLimits& limits);

// Reads exactly `n` bytes. A stream that ends first gives "EOF" when nothing
// was read and "unexpected EOF" otherwise.
Status ReadFull(const Conn& c, void* buf, std::size_t n, const IoLimits& limits);

// Splits "host:port" or "[v6]:port" (the host loses its brackets). Errors
// read "address ADDR: missing port in address" and the like.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// "host:port", with brackets around a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Resolves `address` and connects over TCP to the first address that
// answers, within `timeout` (zero: no limit of its own) and `limits`.
// With a non-zero `keepalive` TCP keep-alive probes start after that idle
// period. Errors read "dial tcp ADDRESS: connect: connection refused".
Result<Conn> ConnectTCP(std::string_view network, std::string_view address,
                        std::chrono::nanoseconds timeout, std::chrono::nanoseconds keepalive,
                        const IoLimits& limits);

}  // namespace tw::xnet::proxy
