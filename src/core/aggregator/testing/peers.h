// Real peers for the aggregator tests: a unix stream listener in a
// temporary directory, a UDP socket on 127.0.0.1, and a report log that
// keeps its lines.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/aggregator/sender.h"

namespace tw::aggregator::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "aggr-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class UnixListener {
 public:
  explicit UnixListener(std::string path, int backlog = 16) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, backlog), 0);
  }
  ~UnixListener() { Close(); }
  // Takes the next connection (waits for one).
  int Accept() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(c, 0) << std::strerror(errno);
    accepted_.push_back(c);
    return c;
  }
  // The listener goes away: no more connections, the path is removed.
  void Close() {
    for (int c : accepted_) ::close(c);
    accepted_.clear();
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
      fd_ = -1;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<int> accepted_;
};

// Reads exactly `n` bytes (waits for them); less only at end of stream.
inline std::string ReadExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Reads one self-delimited frame from a stream.
inline std::string ReadFrame(int fd) {
  std::string head = ReadExactly(fd, 2);
  if (head.size() < 2) return head;
  const std::size_t len =
      (static_cast<unsigned char>(head[0]) << 8) | static_cast<unsigned char>(head[1]);
  return head + ReadExactly(fd, len - 2);
}

class UdpPeer {
 public:
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~UdpPeer() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next datagram (waits for it).
  std::string Recv() { return *Read(0); }
  // A datagram already queued, if any. Loopback delivery is complete when
  // the sender's send call returns.
  std::optional<std::string> TryRecv() { return Read(MSG_DONTWAIT); }

 private:
  std::optional<std::string> Read(int flags) {
    std::string buf(65536, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), flags);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  int fd_;
  int port_ = 0;
};

class CapturingReportLog final : public ReportLog {
 public:
  void Print(std::string_view line) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.emplace_back(line);
  }
  void Fatal(std::string_view line) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back("FATAL " + std::string(line));
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tw::aggregator::testing
