/*
 * Runs the agent's stop sequence: the shutdown event and the clean-up each run on their own task
 * and share a Pending block through a shared pointer. Meanwhile the calling thread waits in a
 * select loop bounded by one absolute deadline. The outcome strings record which of the two
 * finished, and HandleStandardSignals wraps this so the signal callback logs the exit line and
 * exits.
 */
#include "agents/signals/shutdown.h"

#include <exception>
#include <memory>

#include "core/signals/signals.h"
#include "core/sync/select.h"
#include "core/sync/task.h"
#include "log/log.h"
#include "sturdily/stack.h"

namespace tw::agentsignals {

namespace {

// Shared with the event and clean-up tasks, which may outlive a handler that
// stopped waiting for them.
struct Pending {
  sync::Signal event_sent;
  sync::Signal cleanup_done;
  ProgressSlot progress;
  bool clean = false;   // written before cleanup_done is raised
  bool failed = false;  // likewise
};

}  // namespace

ShutdownOutcome RunShutdown(const HandlerParams& params, int signal, sync::Duration deadline_after,
                            sync::Clock& clock) {
  // The deadline is fixed once, so every select round shares a single limit instead of restarting
  // it.
  const sync::TimePoint deadline = clock.Now() + deadline_after;
  auto pending = std::make_shared<Pending>();
  const std::string signal_name = signals::SignalName(signal);

  bool event_pending = static_cast<bool>(params.send_shutdown_event);
  if (event_pending) {
    std::string message = params.agent_name + " " + params.version +
                          " stopped: signal received (" + signal_name + ")";
    // The lambda captures its own copies of the sender and the message, not params, because the
    // task may outlive this call.
    sync::StartTask("shutdownEvent", [pending, send = params.send_shutdown_event, message] {
      send(message);
      pending->event_sent.Raise();
    });
  }
  bool cleanup_pending = static_cast<bool>(params.cleanup);
  if (cleanup_pending) {
    sync::StartTask("cleanup", [pending, cleanup = params.cleanup, signal] {
      // A throwing clean-up still raises cleanup_done below, so the wait ends with a panic status
      // instead of a timeout.
      try {
        pending->clean = cleanup(signal, pending->progress);
      } catch (const std::exception& e) {
        pending->failed = true;
        log::Printf("EXIT CLEANUP PANIC: {}\n{}", e.what(), sturdily::CallStack());
      } catch (...) {
        pending->failed = true;
        log::Printf("EXIT CLEANUP PANIC: {}\n{}", "unknown failure", sturdily::CallStack());
      }
      pending->cleanup_done.Raise();
    });
  }

  // The event status defaults to timeout, and the extra status stays empty when no clean-up was
  // given.
  ShutdownOutcome out{"[event:timeout]", ""};
  bool timed_out = false;
  // Each round builds a fresh Select holding only the still-pending signals, so a signal already
  // handled is not selected again.
  while ((event_pending || cleanup_pending) && !timed_out) {
    sync::Select sel(clock);
    if (cleanup_pending) {
      sel.OnSignal(pending->cleanup_done, [&] {
        cleanup_pending = false;
        out.extra_status = pending->failed  ? "[extra:panic]"
                           : pending->clean ? "[extra:clean]"
                                            : "[extra:dirty]";
      });
    }
    if (event_pending) {
      sel.OnSignal(pending->event_sent, [&] {
        event_pending = false;
        out.event_status = "[event:sent]";
      });
    }
    // On timeout, a clean-up that is still running reports its last progress text, and an unsent
    // event keeps the default status.
    sel.Until(deadline, [&] {
      timed_out = true;
      if (cleanup_pending) out.extra_status = "[extra:timeout:" + pending->progress.Get() + "]";
    });
    sel.Wait();
  }
  return out;
}

std::string ExitLine(const HandlerParams& params, int signal, const ShutdownOutcome& outcome) {
  return params.agent_name + " version " + params.version + " exiting on " +
         signals::SignalName(signal) + " " + outcome.event_status + " " + outcome.extra_status;
}

void HandleStandardSignals(HandlerParams params) {
  signals::HandleStandardSignals([params = std::move(params)](int signal) {
    ShutdownOutcome outcome = RunShutdown(params, signal);
    log::ExitWith(0, log::INFO, "INFO", ExitLine(params, signal, outcome));
  });
}

}  // namespace tw::agentsignals
