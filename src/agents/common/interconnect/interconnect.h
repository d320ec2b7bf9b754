// A connection keeper for a local unix-socket link between two agents.
//
// ConnectAgents listens on (passive) or dials (active) a socket path, runs
// every communication function on each connection in its own task, makes a
// new connection when a function asks for one or the peer goes away, retries
// every 250 ms while the socket is unavailable, and stops on request,
// reporting when everything has stopped.
//
//   auto link = interconnect::ConnectAgents(opts, {intake});
//   closer.Store(link);
//   ...
//   closer.Close();  // raises exit_request, waits for exit_completed
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/health/health.h"
#include "core/sync/clock.h"
#include "core/sync/signal.h"

namespace tw::interconnect {

// One connected stream socket. Close ends it for both sides and wakes a
// read blocked on it, from any thread and any number of times; the
// descriptor itself is released with the last reference, so a reader never
// finds it reused under its feet.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  void Close();
  bool closed() const { return closed_.load(); }
  // 0 at the end of the stream (or once closed).
  Result<std::size_t> Read(char* buf, std::size_t n);
  Status WriteAll(std::string_view data);

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

// A signal that several parties may raise; only the first raise counts.
class MulticloseSignal {
 public:
  explicit MulticloseSignal(std::string name) : name_(std::move(name)) {}
  void Close() {
    if (exiting_.fetch_add(1) == 0) ch_.Raise();
  }
  bool IsClosed() const { return exiting_.load() != 0; }
  sync::Signal& signal() { return ch_; }
  const std::string& name() const { return name_; }

 private:
  sync::Signal ch_;
  std::atomic<std::uint32_t> exiting_{0};
  std::string name_;
};

// What a communication function asks for when it returns.
enum CommFuncExitcode : std::uint8_t {
  kCommRestart = 0,  // close this connection, run again on a new one
  kCommDone = 1,     // finished for good; the connection stays for the others
  kCommStop = 2,     // any value from 2 on: close and shut the whole link down
};

// Runs on one connection with the restart signal raised when that
// connection is being replaced or the link shut down.
using CommFunc = std::function<std::uint8_t(Conn& conn, MulticloseSignal& restart)>;

// Starts the link's long-lived task named `name`.
using Runner = std::function<void(const std::string& name, std::function<void()> work)>;

// The owner's two signals: raise exit_request to stop the link; the link
// raises exit_completed once its functions have returned.
struct CtsChannels {
  std::shared_ptr<sync::Signal> exit_request = std::make_shared<sync::Signal>();
  std::shared_ptr<sync::Signal> exit_completed = std::make_shared<sync::Signal>();
};

struct LinkOptions {
  std::string path;
  // Check-in name; empty: no check-in reports.
  std::string checkin_name;
  health::Starter start_checkin;
  bool active = false;
  // Empty: the robust runner (common::GoRobust).
  Runner runner;
  // Paces the retries; tests pass a manual clock.
  sync::Clock* clock = &sync::Clock::Real();
};

// Starts the link and returns at once. With no functions exit_completed is
// raised at once and nothing starts (no socket is made). In the passive
// role an unusable socket path, run directory or listen failure is a fatal
// log line: the process ends.
std::shared_ptr<CtsChannels> ConnectAgents(const LinkOptions& options, std::vector<CommFunc> functions);

// The prepared socket path of the passive role: its directory exists
// (created with mode 0755 when missing) and nothing is left at the path. A
// path without a directory part is refused ("invalid socket path"), and so is
// a path that is a directory or a symbolic link: it is never followed or
// removed.
Status PrepareSocketPath(const std::string& path);

// Listens on a unix stream socket at a prepared path and gives the socket
// file mode 0700. Returns the listening descriptor (owned by the caller).
Result<int> ListenUnix(const std::string& path);

// Connects to the unix stream socket at `path`.
Result<std::shared_ptr<Conn>> DialUnix(const std::string& path);

// A slot holding the link to close at shutdown, replaced atomically.
class CtsCloser {
 public:
  void Store(std::shared_ptr<CtsChannels> channels);
  std::shared_ptr<CtsChannels> Load() const;
  // Raises the held link's exit_request and waits for its exit_completed;
  // nothing when the slot is empty.
  void Close();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<CtsChannels> channels_;
};

}  // namespace tw::interconnect
