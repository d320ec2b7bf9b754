/*
 * Turns stop signals into handler calls made on a task of their own. The signals are first blocked
 * so that a task can take them with sigwait, and that task passes each one through a one-slot
 * channel to a second task that runs the handler. HandleStandardSignals stores its channel in a
 * mutex-guarded global that SelfInterrupt feeds with SIGINT. WatchSignals builds a private channel
 * the same way for any list of signals. The blocking calls must run before tasks start, so that
 * every thread inherits the mask.
 */
#include "core/signals/signals.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <memory>
#include <mutex>

#include "core/errors/errors.h"
#include "core/sync/chan.h"
#include "core/sync/task.h"

namespace tw::signals {

namespace {

sigset_t StandardSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::mutex g_registry_mu;
std::shared_ptr<sync::Chan<int>> g_queue;  // guarded by g_registry_mu

}  // namespace

void BlockStandardSignals() {
  sigset_t set = StandardSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void HandleStandardSignals(std::function<void(int)> handler) {
  std::shared_ptr<sync::Chan<int>> queue;
  {
    std::lock_guard<std::mutex> lk(g_registry_mu);
    // The global channel doubles as the installed flag, so a second call fails here before it
    // starts any task.
    if (g_queue) throw Failure("HandleStandardSignals called twice");
    g_queue = std::make_shared<sync::Chan<int>>(1);
    queue = g_queue;
  }
  sync::StartTask("sigwait", [queue] {
    sigset_t set = StandardSet();
    for (;;) {
      int sig = 0;
      // A failed sigwait is simply retried; no signal number is forwarded for it.
      if (sigwait(&set, &sig) != 0) continue;
      // A signal arriving while one is queued waits here, as the queue
      // holds one; the process exits before it is handled.
      queue->Send(sig);
    }
  });
  sync::StartTask("signals", [queue, handler = std::move(handler)] {
    while (auto sig = queue->Recv()) handler(*sig);
  });
}

void BlockSignals(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchSignals(const std::vector<int>& signals, std::function<void(int)> handler) {
  auto queue = std::make_shared<sync::Chan<int>>(1);
  sync::StartTask("sigwatch", [queue, signals] {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) sigaddset(&set, sig);
    for (;;) {
      int sig = 0;
      // TrySend drops a signal while the single slot is still occupied, instead of stalling the
      // sigwait loop.
      if (sigwait(&set, &sig) == 0) queue->TrySend(sig);
    }
  });
  sync::StartTask("sighandle", [queue, handler = std::move(handler)] {
    while (auto sig = queue->Recv()) handler(*sig);
  });
}

bool SelfInterrupt() {
  std::lock_guard<std::mutex> lk(g_registry_mu);
  // This never blocks, so it is usable from any task; it fails before HandleStandardSignals has
  // run or while a signal waits in the slot.
  return g_queue && g_queue->TrySend(SIGINT);
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    case SIGKILL: return "killed";
    default: break;
  }
  // Signals without a fixed name fall back to the C library's description, and then to the bare
  // number, for example "signal 10".
  const char* d = sigdescr_np(signal);
  return d ? std::string(d) : "signal " + std::to_string(signal);
}

}  // namespace tw::signals
