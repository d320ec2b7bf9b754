#include "agents/common/interconnect/interconnect.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>

#include "agents/common/robust.h"
#include "core/sync/select.h"
#include "core/sync/task.h"
#include "log/log.h"

namespace tw::interconnect {

namespace {

Status Errno(std::string_view what, int err) {
  return Status::Error(fmt::format("{}: {}", what, std::strerror(err)), ErrorKind::kIO);
}

// Counts running communication functions (and a pending accept), so the
// loop and the watcher can wait for all of them.
class WaitGroup {
 public:
  void Add() {
    std::lock_guard<std::mutex> lk(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard<std::mutex> lk(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Failures between two warnings: at one attempt every 250 ms, about one
// warning a minute.
constexpr std::uint64_t kWarnEvery = 240;
constexpr auto kRetryPause = std::chrono::milliseconds(250);

sockaddr_un UnixAddress(const std::string& path, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return addr;
}

Status CheckAddressLength(const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Status::Error("socket path too long: " + path, ErrorKind::kInvalid);
  }
  return Status::Ok();
}

// One link: its settings, its connection state and the function tasks.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(const LinkOptions& o, std::vector<CommFunc> fns, std::shared_ptr<CtsChannels> cts)
      : opts_(o), cts_(std::move(cts)) {
    for (auto& f : fns) entries_.push_back(Entry{std::move(f), false});
  }

  // The link task's work, once per run of the runner.
  void Run() {
    int_stop_ = std::make_shared<MulticloseSignal>(opts_.active ? "intActive" : "intPassive");
    {
      std::lock_guard<std::mutex> lk(mu_);
      restart_ =
          std::make_shared<MulticloseSignal>(opts_.active ? "restartActive" : "restartPassive");
    }
    std::shared_ptr<health::Reporter> st;
    if (!opts_.checkin_name.empty() && opts_.start_checkin) {
      st = opts_.start_checkin(opts_.checkin_name);
    }
    health_ = st.get();
    struct Leave {
      Link& l;
      health::Reporter* st;
      ~Leave() noexcept(false) {
        l.int_stop_->Close();
        if (st != nullptr) st->Exit();
      }
    } leave{*this, st.get()};
    if (opts_.active) {
      RunActive();
    } else {
      RunPassive();
    }
  }

 private:
  struct Entry {
    CommFunc fn;
    bool done;
  };

  void Ok() {
    if (health_ != nullptr) health_->Ok();
  }
  void Error(const Status& s) {
    if (health_ != nullptr) health_->Error(s.message());
  }

  // Waits for the owner's request or the link's own stop, then closes
  // everything and reports completion once every function has returned.
  void StartWatcher() {
    auto self = shared_from_this();
    auto stop = int_stop_;
    sync::StartTask("linkWatcher", [self, stop] {
      bool requested = false;
      sync::Select()
          .OnSignal(*self->cts_->exit_request, [&] { requested = true; })
          .OnSignal(stop->signal(), [] {})
          .Wait();
      if (requested) stop->Close();
      {
        std::lock_guard<std::mutex> lk(self->mu_);
        if (self->listen_fd_ >= 0) ::shutdown(self->listen_fd_, SHUT_RDWR);  // wakes accept
        if (self->conn_) self->conn_->Close();
        if (self->prev_) self->prev_->Close();
        self->restart_->Close();
      }
      self->wg_.Wait();
      {
        // Release the descriptors now rather than with the last reference.
        std::lock_guard<std::mutex> lk(self->mu_);
        self->conn_.reset();
        self->prev_.reset();
      }
      self->cts_->exit_completed->Raise();
    });
  }

  // Under mu_: one task per remaining function on the current connection.
  void StartFunctionsLocked(const char* restart_name) {
    restart_ = std::make_shared<MulticloseSignal>(restart_name);
    auto self = shared_from_this();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      wg_.Add();
      sync::StartTask("commFunc", [self, i, conn = conn_, restart = restart_,
                                   stop = int_stop_]() mutable {
        struct Out {
          WaitGroup& wg;
          ~Out() { wg.Done(); }
        } out{self->wg_};
        const std::uint8_t code = self->entries_[i].fn(*conn, *restart);
        std::lock_guard<std::mutex> lk(self->mu_);
        if (code == kCommRestart) {
          // This function's own connection: by now it may have been
          // replaced by a newer one, which must live on.
          conn->Close();
          restart->Close();
        } else if (code == kCommDone) {
          self->entries_[i].done = true;
          if (!self->opts_.active && self->AllDoneLocked()) stop->Close();
        } else {
          conn->Close();
          restart->Close();
          stop->Close();
        }
        conn.reset();  // counted out only once its descriptor can go
      });
    }
  }

  bool AllDoneLocked() const {
    for (const Entry& e : entries_) {
      if (!e.done) return false;
    }
    return true;
  }

  // Drops finished functions; raises the stop when none is left.
  void PruneFunctions() {
    std::lock_guard<std::mutex> lk(mu_);
    std::erase_if(entries_, [](const Entry& e) { return e.done; });
    if (entries_.empty()) int_stop_->Close();
  }

  void CountFailure(const Status& s, std::string_view what) {
    Error(s);
    if (++failures_ % kWarnEvery == 0) log::Warnln(what, s);
    int_stop_->signal().WaitFor(kRetryPause, *opts_.clock);
  }

  void RunPassive() {
    const std::string& path = opts_.path;
    if (Status s = PrepareSocketPath(path); !s.ok()) log::Fatalln(s.message());
    auto fd = ListenUnix(path);
    if (!fd.ok()) log::Fatalln(fd.status().message());
    {
      std::lock_guard<std::mutex> lk(mu_);
      listen_fd_ = *fd;
    }
    struct CloseListener {
      Link& l;
      ~CloseListener() {
        std::lock_guard<std::mutex> lk(l.mu_);
        ::close(l.listen_fd_);
        l.listen_fd_ = -1;
      }
    } close_listener{*this};
    StartWatcher();

    while (!int_stop_->IsClosed()) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        prev_ = std::move(conn_);
        conn_.reset();
        wg_.Add();  // the pending accept
      }
      const int c = ::accept4(*fd, nullptr, nullptr, SOCK_CLOEXEC);
      const int err = errno;
      Status accepted;
      {
        std::lock_guard<std::mutex> lk(mu_);
        wg_.Done();
        if (c < 0) {
          accepted = Errno("accept", err);
        } else {
          auto conn = std::make_shared<Conn>(c);
          if (int_stop_->IsClosed()) {
            conn->Close();
          } else {
            conn_ = std::move(conn);
          }
        }
        // The new connection replaces the previous one: its functions end.
        if (prev_) prev_->Close();
      }
      wg_.Wait();
      {
        std::lock_guard<std::mutex> lk(mu_);
        prev_.reset();
      }
      PruneFunctions();
      if (int_stop_->IsClosed()) break;
      if (!accepted.ok()) {
        CountFailure(accepted, "error accepting connection:");
        continue;
      }
      Ok();
      std::lock_guard<std::mutex> lk(mu_);
      if (conn_ && !int_stop_->IsClosed()) StartFunctionsLocked("restartPassive2");
    }
  }

  void RunActive() {
    StartWatcher();
    for (;;) {
      wg_.Wait();
      PruneFunctions();
      Status dialed;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (conn_) conn_->Close();
        conn_.reset();
        restart_->Close();
        if (!int_stop_->IsClosed()) {
          auto c = DialUnix(opts_.path);
          if (c.ok()) {
            conn_ = std::move(*c);
          } else {
            dialed = c.status();
          }
        }
      }
      if (int_stop_->IsClosed()) break;
      if (!dialed.ok()) {
        CountFailure(dialed, "error dialing connection:");
        continue;
      }
      Ok();
      std::lock_guard<std::mutex> lk(mu_);
      if (conn_ && !int_stop_->IsClosed()) StartFunctionsLocked("restartActive2");
    }
  }

  const LinkOptions opts_;
  const std::shared_ptr<CtsChannels> cts_;
  health::Reporter* health_ = nullptr;
  std::shared_ptr<MulticloseSignal> int_stop_;
  std::uint64_t failures_ = 0;  // never reset
  WaitGroup wg_;

  std::mutex mu_;
  // Guarded by mu_.
  std::vector<Entry> entries_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Conn> prev_;  // passive only
  std::shared_ptr<MulticloseSignal> restart_;
  int listen_fd_ = -1;
};

}  // namespace

Conn::~Conn() { ::close(fd_); }

void Conn::Close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

Result<std::size_t> Conn::Read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return Errno("read", errno);
  }
}

Status Conn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Errno("write", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return Status::Ok();
}

namespace {

// Creates `dir` and its missing parents with mode 0755.
Status MakeDirs(const std::string& dir) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Status::Error(
        fmt::format("error creating run dir: mkdir {}: {}", part,
                    err == EEXIST ? "not a directory" : std::strerror(err)),
        ErrorKind::kIO);
  }
  return Status::Ok();
}

}  // namespace

Status PrepareSocketPath(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  if (dir.empty() || dir == "." || slash + 1 == path.size()) {
    return Status::Error("invalid socket path " + path, ErrorKind::kInvalid);
  }
  if (Status s = CheckAddressLength(path); !s.ok()) return s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // What is left at the path is removed, but never through a link or
    // with a directory's contents: neither is a stale socket.
    if (S_ISDIR(st.st_mode)) {
      return Status::Error("refusing socket path " + path + ": it is a directory",
                           ErrorKind::kInvalid);
    }
    if (S_ISLNK(st.st_mode)) {
      return Status::Error("refusing socket path " + path + ": it is a symbolic link",
                           ErrorKind::kInvalid);
    }
    // Already gone is as good as removed: another process may have cleared
    // the same stale file between the lstat and here.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Errno(fmt::format("error removing stale socket {}", path), errno);
    }
    return Status::Ok();
  }
  return MakeDirs(dir);
}

Result<int> ListenUnix(const std::string& path) {
  if (Status s = CheckAddressLength(path); !s.ok()) return s;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("listen unix " + path, errno);
  // On Linux the socket file takes its mode from the socket's own inode:
  // restricting that first leaves no moment in which others may connect.
  (void)::fchmod(fd, 0700);
  socklen_t len = 0;
  const sockaddr_un addr = UnixAddress(path, len);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    return Errno("listen unix " + path, err);
  }
  // Only this agent's user may connect (again, where the above does not
  // hold); a failure leaves the mode bind gave.
  (void)::chmod(path.c_str(), 0700);
  return fd;
}

Result<std::shared_ptr<Conn>> DialUnix(const std::string& path) {
  if (Status s = CheckAddressLength(path); !s.ok()) return s;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("dial unix " + path, errno);
  socklen_t len = 0;
  const sockaddr_un addr = UnixAddress(path, len);
  // A listener whose backlog is full would hold a blocking connect (and
  // the link's lock with it) for as long as it does not accept: without
  // waiting, that is one more failed attempt.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
      ::fcntl(fd, F_SETFL, flags) != 0) {
    const int err = errno;
    ::close(fd);
    return Errno("dial unix " + path, err);
  }
  return std::make_shared<Conn>(fd);
}

std::shared_ptr<CtsChannels> ConnectAgents(const LinkOptions& options,
                                           std::vector<CommFunc> functions) {
  auto cts = std::make_shared<CtsChannels>();
  if (functions.empty()) {
    cts->exit_completed->Raise();
    return cts;
  }
  auto link = std::make_shared<Link>(options, std::move(functions), cts);
  const std::string name = options.checkin_name.empty() ? "connectAgents" : options.checkin_name;
  if (options.runner) {
    options.runner(name, [link] { link->Run(); });
  } else {
    common::GoRobust(name, [link] { link->Run(); });
  }
  return cts;
}

void CtsCloser::Store(std::shared_ptr<CtsChannels> channels) {
  std::lock_guard<std::mutex> lk(mu_);
  channels_ = std::move(channels);
}

std::shared_ptr<CtsChannels> CtsCloser::Load() const {
  std::lock_guard<std::mutex> lk(mu_);
  return channels_;
}

void CtsCloser::Close() {
  const std::shared_ptr<CtsChannels> c = Load();
  if (!c) return;
  c->exit_request->Raise();
  c->exit_completed->Wait();
}

}  // namespace tw::interconnect
