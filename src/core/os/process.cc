#include "core/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace tw::os {
namespace {

using SteadyClock = std::chrono::steady_clock;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string ErrnoText(int err) { return LowerFirst(std::strerror(err)); }

// How a finished program ended, in the words the agent's messages use.
std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    std::string text = "signal: " + LowerFirst(name ? name : "unknown signal");
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "exit status " + std::to_string(status);
}

// One run: the child, its pipes and what was read so far. The destructor
// leaves nothing behind: the group is killed and the child reaped.
class Run {
 public:
  ~Run() {
    CloseFd(out_fd_);
    CloseFd(err_fd_);
    CloseFd(pid_fd_);
    if (pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  Status Start(const std::string& path, const std::vector<std::string>& args, bool with_stderr) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return StartError(path, errno);
    if (with_stderr && ::pipe2(err, O_CLOEXEC) != 0) {
      const int e = errno;
      ::close(out[0]);
      ::close(out[1]);
      return StartError(path, e);
    }
    out_fd_ = out[0];
    err_fd_ = err[0];

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (with_stderr) {
      posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    // The agent blocks its stop signals in every thread; the program must
    // not inherit that, nor share the agent's process group, so that one
    // kill reaches whatever it started.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (with_stderr) ::close(err[1]);
    if (rc != 0) return StartError(path, rc);
    pid_ = pid;
    pid_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    return Status::Ok();
  }

  // Reads both outputs until the program has ended and closed them, the
  // deadline passes or stdout overflows. Returns the error text, if any.
  Status Collect(const RunLimits& limits, RunOutput& got) {
    const auto deadline = SteadyClock::now() + limits.timeout;
    char buf[16384];
    while (out_fd_ >= 0 || err_fd_ >= 0 || !reaped_) {
      if (!reaped_ && out_fd_ < 0 && err_fd_ < 0 && TryReap()) break;
      pollfd fds[3];
      nfds_t n = 0;
      if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
      if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
      // Without a process descriptor the wait for the end is a short poll.
      const bool watch_pid = !reaped_ && pid_fd_ >= 0;
      if (watch_pid) fds[n++] = {pid_fd_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return Kill("context deadline exceeded", ErrorKind::kTimeout);
      int wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
      if (!reaped_ && pid_fd_ < 0 && out_fd_ < 0 && err_fd_ < 0) wait_ms = std::min(wait_ms, 10);
      const int ready = ::poll(fds, n, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Kill("poll: " + ErrnoText(errno), ErrorKind::kIO);
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (watch_pid && fds[i].fd == pid_fd_) {
          // Ended; what it wrote is still in the pipes, read on.
          TryReap();
          continue;
        }
        const bool is_out = fds[i].fd == out_fd_;
        const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) {
          CloseFd(is_out ? out_fd_ : err_fd_);
          continue;
        }
        const std::size_t len = static_cast<std::size_t>(r);
        if (is_out) {
          if (got.out.size() + len > limits.max_stdout) {
            got.out.append(buf, limits.max_stdout - got.out.size());
            return Kill("output exceeds " + std::to_string(limits.max_stdout) + " bytes",
                        ErrorKind::kInvalid);
          }
          got.out.append(buf, len);
        } else if (got.err.size() < limits.max_stderr) {
          got.err.append(buf, std::min(len, limits.max_stderr - got.err.size()));
        }
      }
    }
    if (WIFEXITED(status_) && WEXITSTATUS(status_) == 0) return Status::Ok();
    return Status::Error(WaitStatusText(status_));
  }

 private:
  static Status StartError(const std::string& path, int err) {
    return Status::Error("fork/exec " + path + ": " + ErrnoText(err), ErrorKind::kIO);
  }

  bool TryReap() {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
    }
    return reaped_;
  }

  // Kills the whole group, reaps the child and words the error as
  // "<reason> (<how it ended>)".
  Status Kill(const std::string& reason, ErrorKind kind) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    if (!reaped_) {
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      status_ = status;
    }
    return Status::Error(reason + " (" + WaitStatusText(status_) + ")", kind);
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1, pid_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace

Result<RunOutput> RunProgram(const std::string& path, const std::vector<std::string>& args,
                             const RunLimits& limits, RunOutput* partial) {
  // An argument word ends at its first NUL byte on the way to the program:
  // such a word would reach it cut short, so it is refused.
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) {
      return Status::Error("fork/exec " + path + ": invalid argument", ErrorKind::kInvalid);
    }
  }
  if (path.find('\0') != std::string::npos) {
    return Status::Error("fork/exec: invalid argument", ErrorKind::kInvalid);
  }
  Run run;
  RunOutput got;
  Status st = run.Start(path, args, limits.collect_stderr);
  if (st.ok()) st = run.Collect(limits, got);
  if (st.ok()) return got;
  if (partial) *partial = std::move(got);
  return st;
}

}  // namespace tw::os
