// The outputs the log can be switched to at start-up: a rotating file and
// the local system log.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/sink_internal.h"

namespace tw::log {

namespace {

// Forwards each record to the rotating writer it owns.
class FileSink final : public Sink {
 public:
  explicit FileSink(std::unique_ptr<logfile::Writer> w) : w_(std::move(w)) {}
  // A failed write loses the record; the writer retries the file next time.
  void Write(std::string_view record) override { (void)w_->Write(record); }

 private:
  std::unique_ptr<logfile::Writer> w_;
};

// The system error text with its first letter lowered, in the same form as the writer's own error
// messages.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// A client of the local system log socket. Each record goes out as one
// message "<6>Mmm dd hh:mm:ss tag[pid]: record".
class SyslogSink final : public Sink {
 public:
  SyslogSink(std::string tag, std::vector<std::string> paths)
      : tag_(std::move(tag)), paths_(std::move(paths)) {}
  ~SyslogSink() override { Disconnect(); }

  // Tries each path in order, a datagram socket first and then a stream socket, and keeps the
  // first that connects. On failure it reports the last errno and the last path tried; with no
  // paths that is ENOENT and an empty path.
  Status Connect() {
    Disconnect();
    int last_err = ENOENT;
    std::string last_path = paths_.empty() ? std::string() : paths_.front();
    for (const std::string& path : paths_) {
      sockaddr_un addr{};
      // sun_path must keep room for the terminating zero, which the zeroed address supplies.
      if (path.size() >= sizeof addr.sun_path) {
        last_err = ENAMETOOLONG;
        last_path = path;
        continue;
      }
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.data(), path.size());
      for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) {
          last_err = errno;
          continue;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          fd_ = fd;
          return Status::Ok();
        }
        last_err = errno;
        last_path = path;
        ::close(fd);
      }
    }
    return Status::Error("connect to the system log " + last_path + ": " + ErrnoText(last_err),
                         ErrorKind::kIO);
  }

  void Write(std::string_view record) override {
    std::string msg = Header();
    msg.append(record);
    // Header is never empty, so back() is valid.
    if (msg.back() != '\n') msg.push_back('\n');
    // One reconnection, for a system log service that restarted meanwhile;
    // a record that still cannot go out is lost.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // After a failed send, Disconnect leaves fd_ at -1, so the second pass reconnects.
      if (fd_ < 0 && !Connect().ok()) return;
      if (Send(msg)) return;
      Disconnect();
    }
  }

  // Header already carries its own time stamp.
  bool WantsTimestamp() const override { return false; }

 private:
  std::string Header() const {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    // For example "<6>Nov 14 22:13:20 agent_42[123]: "; %e pads a one-digit day with a space.
    return fmt::format("<6>{} {}[{}]: ", std::string_view(stamp, n), tag_, ::getpid());
  }

  bool Send(std::string_view msg) {
    while (!msg.empty()) {
      // MSG_NOSIGNAL turns a peer-closed stream into an error instead of SIGPIPE; a zero-byte send
      // also counts as failure.
      ssize_t n = ::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      msg.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void Disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string tag_;
  std::vector<std::string> paths_;
  int fd_ = -1;
};

// Trailing slashes are trimmed except for a lone "/": "logs//" with "a.log" gives "logs/a.log",
// "/" gives "/a.log", and an empty directory gives the bare name.
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) return std::string(name);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace

Status UseLogfile(const std::string& file_name, const logfile::Options& opts) {
  auto w = logfile::New(file_name, opts);
  if (!w.ok()) return w.status();
  // Keeps whatever date and time header setting the current sink has.
  internal::ReplaceSink(std::make_unique<FileSink>(std::move(w).value()),
                        internal::DateTimeHeader());
  return Status::Ok();
}

Status UseSyslog(const std::string& tag, const std::string& socket_path) {
  std::vector<std::string> paths;
  if (socket_path.empty()) {
    paths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  } else {
    paths = {socket_path};
  }
  auto sink = std::make_unique<SyslogSink>(tag, std::move(paths));
  if (Status s = sink->Connect(); !s.ok()) return s;
  // The syslog header has its own time stamp, so the log adds none.
  internal::ReplaceSink(std::move(sink), false);
  return Status::Ok();
}

void SetupOutput(std::string_view log_type, std::string_view log_dir, std::string_view config_name,
                 int64_t host_id, int64_t max_size_mb, int max_backups) {
  Status s;
  if (log_type == "file") {
    logfile::Options opts;
    // Megabytes count as 10^6 bytes, so 5 gives 5,000,000. On overflow a positive size clamps to
    // the largest int64, and a negative one becomes 0, which never rotates.
    if (__builtin_mul_overflow(max_size_mb, int64_t{1'000'000}, &opts.MaxSize)) {
      opts.MaxSize = max_size_mb > 0 ? std::numeric_limits<int64_t>::max() : 0;
    }
    opts.MaxBackups = max_backups;
    opts.CaptureStderr = true;
    opts.CaptureStdout = true;
    // For example config "agent" and host 42 give "<log_dir>/agent_42.log".
    s = UseLogfile(JoinPath(log_dir, fmt::format("{}_{}.log", config_name, host_id)), opts);
  } else if (log_type == "syslog") {
    s = UseSyslog(fmt::format("{}_{}", config_name, host_id));
  } else if (log_type == "stderr") {
    // Leaves the current sink as it is.
    return;
  } else {
    Fatal("illegal value for --log-type:", log_type);
  }
  // Any failure to switch the output ends the process.
  if (!s.ok()) Fatal(s);
}

}  // namespace tw::log
