#include "xnet/testing/servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace tw::xnet::testing {

// recv may return fewer bytes than asked, so it loops and succeeds only once all n bytes have
// arrived; a peer that hangs up after 3 of 4 bytes gives false. EINTR is retried, while end of
// stream (0) and other errors fail.
bool ReadExactly(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a peer that has hung up fail with an error instead of raising
    // SIGPIPE in the test process; partial sends are stepped past with remove_prefix.
    ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(r));
  }
  return true;
}

TcpServer::TcpServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address lets the kernel choose a free port; getsockname later writes the
  // chosen one back into the same struct, which is why len is passed by address.
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("test server: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  // The acceptor starts last, after listen_fd_ and port_ are set, because AcceptLoop reads them
  // from the other thread.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpServer::~TcpServer() {
  // Order matters: raising stopping_ first lets the accept loop tell shutdown from a real
  // connection; shutdown on the listening socket wakes the blocked accept4 so the join returns;
  // only then are open connections shut down to wake serve functions blocked in recv, and their
  // threads joined.
  stopping_.Raise();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
}

void TcpServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // The stopping check and the push into conns_ happen under mu_, the lock the destructor takes
    // to shut connections, so a connection accepted during shutdown is either closed here or
    // reached by the destructor.
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_.raised()) {
      ::close(fd);
      return;
    }
    conns_.push_back(fd);
    accepted_.fetch_add(1);
    threads_.emplace_back([this, fd] {
      serve_(fd);
      std::lock_guard<std::mutex> g(mu_);
      // The descriptor leaves conns_ under the lock before it is closed, so the destructor never
      // shuts down a number the kernel may already have reused.
      std::erase(conns_, fd);
      ::close(fd);
    });
  }
}

std::string SeenRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Compares byte by byte after tolower, so "content-length" matches "Content-Length"; the first
    // match wins.
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return {};
}

HttpServer::HttpServer(Handler handle)
    : handle_(std::move(handle)), tcp_([this](int fd) { Serve(fd); }) {}

std::string HttpServer::Reply(int status, std::string_view body,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // Content-Length is always appended after the given headers, so one passed by the caller would
  // appear twice.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

void HttpServer::Serve(int fd) {
  std::string buf;
  for (;;) {
    std::size_t end;
    // Reads until a blank line ends the head; bytes after it (a body or a pipelined next request)
    // stay in buf for the steps below.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      char tmp[4096];
      ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
      if (r <= 0) return;
      buf.append(tmp, static_cast<std::size_t>(r));
    }
    SeenRequest req;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    std::size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    // The target lies between the first and last space: "GET /a HTTP/1.1" gives method GET and
    // target /a.
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Each header line runs from just past one CRLF to the next; the last has none because the
    // head was cut before the blank line. Lines without a colon are dropped, and leading spaces of
    // a value are skipped.
    while (eol != std::string::npos) {
      std::size_t next = head.find("\r\n", eol + 2);
      std::string h = head.substr(eol + 2, next == std::string::npos ? next : next - eol - 2);
      std::size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::size_t v = h.find_first_not_of(' ', colon + 1);
        req.headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
      }
      eol = next;
    }
    std::size_t want = 0;
    // Only a Content-Length body is read; without that header the body is empty.
    if (std::string cl = req.Header("Content-Length"); !cl.empty()) want = std::stoul(cl);
    while (buf.size() < want) {
      char tmp[4096];
      ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
      if (r <= 0) return;
      buf.append(tmp, static_cast<std::size_t>(r));
    }
    req.body = buf.substr(0, want);
    buf.erase(0, want);
    requests_.TrySend(req);
    handle_(req, fd);
    // Otherwise the loop reads the next request on the same connection.
    if (stopping().raised() || req.Header("Connection") == "close") return;
  }
}

}  // namespace tw::xnet::testing
