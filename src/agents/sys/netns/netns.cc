#include "agents/sys/netns/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "core/sync/task.h"
#include "log/log.h"

namespace tw::netns {
namespace {

std::atomic<pid_t> g_joined{0};

std::string NsPath(pid_t pid) { return "/proc/" + std::to_string(pid) + "/ns/net"; }

void Watchdog(pid_t pid, sync::Clock& clock) {
  log::Debug("pidWatchdog(", pid, ")");
  const std::string path = NsPath(pid);
  for (;;) {
    clock.SleepFor(std::chrono::seconds(5));
    if (::access(path.c_str(), F_OK) != 0) break;
  }
  log::Warnf("PID {} disappeared, exiting in 10 seconds", pid);
  clock.SleepFor(std::chrono::seconds(10));
  log::ExitQuietly(0);
}

// Joins without the bookkeeping of the first join.
Status Enter(pid_t pid) {
  int fd = ::open(NsPath(pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::Warnf("Cannot find net namespace of PID {}", pid);
    return Status::Error("cannot open " + NsPath(pid) + ": " + std::strerror(errno),
                         ErrorKind::kNotFound);
  }
  int rc = ::setns(fd, CLONE_NEWNET);
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    log::Warnf("Cannot join net namespace of PID {}", pid);
    return Status::Error(std::string("setns: ") + std::strerror(err), ErrorKind::kIO);
  }
  return Status::Ok();
}

}  // namespace

Status JoinNetNamespace(pid_t pid, bool logging, sync::Clock& clock) {
  pid_t joined = g_joined.load();
  if (joined != 0 && joined != pid) {
    throw Failure("setupNetNamespace: tried to join a 2nd namespace");
  }
  if (Status st = Enter(pid); !st.ok()) return st;
  if (logging) log::Printf("Joined net namespace of PID {}", pid);
  pid_t none = 0;
  if (g_joined.compare_exchange_strong(none, pid)) {
    sync::StartTask("pidWatchdog", [pid, &clock] { Watchdog(pid, clock); });
  }
  return Status::Ok();
}

pid_t JoinedProcess() { return g_joined.load(); }

Unpin SetDefaultNetNamespace() {
  pid_t pid = g_joined.load();
  if (pid != 0) (void)Enter(pid);  // a failure is logged; the request runs outside
  return [] {};
}

}  // namespace tw::netns
