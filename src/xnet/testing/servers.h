// Loopback servers for tests of network clients: a TCP server that hands
// each connection to a function, and a small HTTP/1.1 server on top of it.
// Both listen on 127.0.0.1 with a port chosen by the kernel.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/sync/chan.h"
#include "core/sync/signal.h"

namespace tw::xnet::testing {

// Reads up to `n` bytes; false on end of stream or error.
bool ReadExactly(int fd, void* buf, std::size_t n);
bool WriteAll(int fd, std::string_view data);

class TcpServer {
 public:
  // `serve` runs on its own thread for each accepted connection; the server
  // closes the descriptor when it returns. A function that waits should
  // wait on `stopping()`, raised when the server shuts down.
  explicit TcpServer(std::function<void(int fd)> serve);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  sync::Signal& stopping() { return stopping_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop();

  std::function<void(int)> serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  sync::Signal stopping_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

struct SeenRequest {
  std::string method;
  std::string target;  // as on the request line (absolute form through a proxy)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;  // case-insensitive, first value
};

class HttpServer {
 public:
  // `handle` writes the whole answer for one request to `fd` (see Reply);
  // it may wait on stopping() to hold a request open.
  using Handler = std::function<void(const SeenRequest&, int fd)>;
  explicit HttpServer(Handler handle);

  int port() const { return tcp_.port(); }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  sync::Signal& stopping() { return tcp_.stopping(); }
  int accepted() const { return tcp_.accepted(); }
  // Every request received, in order (holds up to 1000).
  sync::Chan<SeenRequest>& requests() { return requests_; }

  // A complete answer with a Content-Length.
  static std::string Reply(int status, std::string_view body,
                           const std::vector<std::pair<std::string, std::string>>& headers = {});

 private:
  void Serve(int fd);

  Handler handle_;
  sync::Chan<SeenRequest> requests_{1000};
  TcpServer tcp_;  // last: its threads use the members above
};

}  // namespace tw::xnet::testing
