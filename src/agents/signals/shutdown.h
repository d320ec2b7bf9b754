// The agent's standard signal handler: on a stop signal it reports the
// shutdown to the service, runs the clean-up, waits a bounded time for both,
// logs one exit line and exits with status 0.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "core/sync/clock.h"

namespace tw::agentsignals {

// Where the clean-up says what it is waiting for, so a handler that gives up
// waiting can tell where the shutdown stuck.
class ProgressSlot {
 public:
  void Set(std::string what) {
    std::lock_guard<std::mutex> lk(mu_);
    what_ = std::move(what);
  }
  std::string Get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return what_;
  }

 private:
  mutable std::mutex mu_;
  std::string what_;
};

struct HandlerParams {
  std::string agent_name;
  std::string version;
  // Sends the shutdown event with the given message; absent when there is
  // no API client.
  std::function<void(const std::string& message)> send_shutdown_event;
  // The clean-up; returns true when it completed. May be absent.
  std::function<bool(int signal, ProgressSlot& progress)> cleanup;
};

// What one shutdown did, for the exit line.
struct ShutdownOutcome {
  std::string event_status;  // "[event:sent]" or "[event:timeout]"
  std::string extra_status;  // "[extra:clean]", "[extra:dirty]", "[extra:panic]",
                             // "[extra:timeout:<progress>]" or empty
};

// Runs the shutdown sequence for `signal` without exiting: starts the event
// and the clean-up tasks and waits for both until `deadline_after` passes.
ShutdownOutcome RunShutdown(const HandlerParams& params, int signal,
                            sync::Duration deadline_after = std::chrono::milliseconds(5500),
                            sync::Clock& clock = sync::Clock::Real());

// The exit line: agent name, "version", version, "exiting on", signal name,
// event status and extra status, blank-separated.
std::string ExitLine(const HandlerParams& params, int signal, const ShutdownOutcome& outcome);

// Installs the process's signal handler: the first stop signal runs the
// shutdown sequence, logs the exit line and exits with status 0.
void HandleStandardSignals(HandlerParams params);

}  // namespace tw::agentsignals
