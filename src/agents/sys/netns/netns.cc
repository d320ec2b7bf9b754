/*
 * Runs a dedicated task, the namespace thread, which alone calls setns and makes endpoint sockets.
 * Callers post a Job on its channel and block on a one-slot reply channel of their own, so answers
 * never mix. JoinNetNamespace serialises joins under a mutex, records the first joined pid and
 * starts a watchdog that ends the agent once that pid's namespace file is gone;
 * EndpointSocketOpener routes socket creation through the thread only after such a join.
 */
#include "agents/sys/netns/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/sync/chan.h"
#include "core/sync/task.h"
#include "log/log.h"

namespace tw::netns {
namespace {

std::string NsPath(pid_t pid) { return "/proc/" + std::to_string(pid) + "/ns/net"; }

// What the namespace thread is asked to do, and its answer.
struct Reply {
  Status status;
  int fd = -1;
  int err = 0;
};
struct Job {
  pid_t join = 0;  // non-zero: join this process's namespace; else open a socket
  int family = 0, type = 0, protocol = 0;
  std::shared_ptr<sync::Chan<Reply>> reply;
};

// Runs on the namespace thread only.
Status Enter(pid_t pid) {
  int fd = ::open(NsPath(pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    log::Warn("Cannot find net namespace of PID ", pid);
    return Status::Error("cannot open " + NsPath(pid) + ": " + std::strerror(err),
                         ErrorKind::kNotFound);
  }
  int rc = ::setns(fd, CLONE_NEWNET);
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    log::Warn("Cannot join net namespace of PID ", pid);
    return Status::Error(std::string("setns: ") + std::strerror(err), ErrorKind::kIO);
  }
  return Status::Ok();
}

class NamespaceThread {
 public:
  NamespaceThread() {
    sync::StartTask("netns", [this] { Run(); });
  }

  Reply Do(Job job) {
    // The shared pointer keeps the channel alive on both sides until the thread has sent its
    // answer.
    auto reply = std::make_shared<sync::Chan<Reply>>(1);
    job.reply = reply;
    jobs_.Send(std::move(job));
    return *reply->Recv();
  }

 private:
  void Run() {
    while (std::optional<Job> job = jobs_.Recv()) {
      Reply r;
      if (job->join != 0) {
        r.status = Enter(job->join);
      } else {
        // errno is per thread, so it is copied into the reply here and restored on the caller's
        // thread by the opener.
        r.fd = ::socket(job->family, job->type | SOCK_CLOEXEC, job->protocol);
        r.err = errno;
      }
      job->reply->Send(std::move(r));
    }
  }

  sync::Chan<Job> jobs_{16};
};

std::mutex g_mu;  // serialises joins
std::atomic<pid_t> g_joined{0};

// Started by the first join and never ended: the joined namespace lives in
// it for the life of the process.
NamespaceThread* Thread() {
  // Allocated on first use and never deleted, so that first call starts the thread.
  static NamespaceThread* thread = new NamespaceThread();
  return thread;
}

}  // namespace

void WatchProcess(pid_t pid, const std::string& ns_path, sync::Clock& clock,
                  const std::function<void(int)>& exit) {
  log::Debug("pidWatchdog(", pid, ")");
  for (;;) {
    clock.SleepFor(std::chrono::seconds(5));
    // Polls every 5 seconds; the namespace file vanishes from /proc once the process has gone.
    if (::access(ns_path.c_str(), F_OK) != 0) break;
  }
  log::Warn("PID ", pid, " disappeared, exiting in 10 seconds");
  clock.SleepFor(std::chrono::seconds(10));
  exit(0);
}

Status JoinNetNamespace(pid_t pid, bool logging, sync::Clock& clock) {
  std::lock_guard<std::mutex> lock(g_mu);
  const pid_t joined = g_joined.load();
  // Rejoining the recorded pid passes; only a different pid after a success throws.
  if (joined != 0 && joined != pid) {
    throw Failure("setupNetNamespace: tried to join a 2nd namespace");
  }
  Job job;
  job.join = pid;
  // On failure nothing is recorded, so g_joined stays 0 and a later call may try another pid.
  if (Status st = Thread()->Do(std::move(job)).status; !st.ok()) return st;
  if (logging) log::Print("Joined net namespace of PID ", pid);
  // Only the first success starts the watchdog, so same-pid rejoins add none.
  if (joined == 0) {
    g_joined.store(pid);
    // The clock is captured by reference and must outlive the watchdog task.
    sync::StartTask("pidWatchdog", [pid, &clock] {
      WatchProcess(pid, NsPath(pid), clock, [](int code) { log::ExitQuietly(code); });
    });
  }
  return Status::Ok();
}

pid_t JoinedProcess() { return g_joined.load(); }

SocketOpener EndpointSocketOpener() {
  // Decided at call time: an opener fetched before the join stays empty.
  if (g_joined.load() == 0) return {};
  return [](int family, int type, int protocol) {
    Job job;
    job.family = family;
    job.type = type;
    job.protocol = protocol;
    Reply r = Thread()->Do(std::move(job));
    // The caller sees socket(2)'s result and errno as if it had made the call itself.
    errno = r.err;
    return r.fd;
  };
}

}  // namespace tw::netns
