// The agent's task table and its once-a-minute report to the service.
//
// Every long-lived task takes a State under its name when it starts, reports
// Ok, Warn, Error... while it runs and Exit on every way out. The last state
// of every task that ever ran stays in the table, which Send reports together
// with the agent's identity (process id, version, start time, revision).
//
//   auto st = checkin::Default().Start("getDebugVars");
//   health::ExitGuard guard(*st);      // Exit on return and on unwinding
//   while (auto t = ticks.Recv()) { ...; st->Ok(); }
//
// Threads: any task may change its own State at any time. Each State has a
// mutex ordering its changes and its time-out watcher; the module mutex
// guards the table and the agent status. Lock order: a State's mutex, then
// the module mutex, never the reverse. Callbacks run while the State's
// mutex is held; they may take other locks that come later in that order
// (the feature registry) but must not change the same State.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/api.h"
#include "api-client/records.h"
#include "core/health/health.h"
#include "core/polytick/polytick.h"
#include "core/sync/clock.h"
#include "core/sync/signal.h"

namespace tw::checkin {

// Status texts kept in the table.
inline constexpr char kStarted[] = "Started";
inline constexpr char kOK[] = "OK";
inline constexpr char kWarn[] = "Warn";
inline constexpr char kError[] = "Error";
inline constexpr char kUnfinished[] = "Unfinished";
inline constexpr char kTimeout[] = "Timeout";
inline constexpr char kExited[] = "Exited";
inline constexpr char kExitedOK[] = "ExitedOK";
inline constexpr char kExitedWarn[] = "ExitedWarn";

// Receives every status stored by a State (after the exit mapping).
using Callback = std::function<void(const std::string& status)>;

// One task's check-in state: the task's health reporter, kept in the table
// under Name(). A change after the exit state is a programming error: it
// throws tw::Failure("checkin <status> for exited <name>"). Exit stores the
// exit state; when an exception is unwinding through the caller (Exit
// called from a destructor), "Error" is stored first and the exception keeps
// unwinding, and a second Exit during unwinding is ignored rather than
// thrown (throwing would end the process).
class State : public health::Reporter {
 public:
  // "OK" when true, else "Error" with an empty message.
  virtual void CondOk(bool ok) = 0;
  // The status stored in the table under Name().
  virtual std::string Get() = 0;
  virtual const std::string& Name() const = 0;
  // Replaces the callback (one at a time); nullptr removes it.
  virtual void Subscribe(Callback cb) = 0;
};

class TaskState;

// The check-in module: the task table, the agent status, the API client and
// the agent name. Default() is the process-wide one; tests make their own.
// A module must outlive its States; its destructor stops and waits for the
// time-out watchers.
class Checkin {
 public:
  explicit Checkin(sync::Clock& clock = sync::Clock::Real());
  ~Checkin();
  Checkin(const Checkin&) = delete;
  Checkin& operator=(const Checkin&) = delete;

  // Fills the agent status: the process id, `version`, the start time, and
  // as revision the part of `build_version` after its last blank (empty
  // when there is no blank after the first character). Remembers the client
  // (not owned; it must outlive the module's use) and the agent name.
  void Setup(const std::string& agent, const std::string& version, const std::string& build_version,
             Api* api);

  // Stores a status in the table and returns the one actually stored: an
  // "Exited" becomes "ExitedOK" after nothing, "OK" or "Started" (or
  // "ExitedOK"), "ExitedWarn" after "Warn" (or "ExitedWarn"), and stays
  // "Exited" after anything else.
  std::string Update(const std::string& name, const std::string& status, const std::string& event);

  // One check-in with every table entry. Failures are logged, not returned.
  void Send(std::uint64_t host_id);

  // The check-in task: checks in at the first tick, then once a minute at a
  // second within the minute derived from `seed` (the API token), the host
  // and the minute, so that agents spread out while each run of the same
  // agent keeps its schedule. Returns when `ticks` closes.
  void SendLoop(std::string_view seed, std::uint64_t host_id, sync::Chan<polytick::Tick>& ticks);

  // A State whose table entry is "Started". With a positive `timeout` a
  // watcher task stores "Timeout" once per spell in which the task has
  // reported nothing for that long, and warns at most once a minute.
  std::shared_ptr<State> StartWithTimeout(const std::string& name, sync::Duration timeout);
  std::shared_ptr<State> Start(const std::string& name) {
    return StartWithTimeout(name, sync::Duration::zero());
  }
  // Start as a health::Starter, for tasks that start their own state.
  health::Starter Starter() {
    return [this](const std::string& name) -> std::shared_ptr<health::Reporter> {
      return Start(name);
    };
  }

  // Snapshots, for reports and tests.
  std::string Status(const std::string& name);
  std::map<std::string, apiclient::AgentTaskStatus> Table();
  apiclient::AgentStatus AgentStatus();

  sync::Clock& clock() { return clock_; }

 private:
  friend class TaskState;
  struct Watch {
    std::weak_ptr<TaskState> state;
    std::shared_ptr<sync::Signal> done;
  };

  sync::Clock& clock_;
  std::mutex mu_;
  // Guarded by mu_.
  apiclient::AgentStatus status_;  // without its task list
  std::map<std::string, apiclient::AgentTaskStatus> table_;
  Api* api_ = nullptr;
  std::string agent_;

  std::mutex watches_mu_;  // after every other lock; guards watches_
  std::vector<Watch> watches_;
};

// The process-wide module on the real clock. Never destroyed.
Checkin& Default();

// The start-up and shutdown events, sent with `api`; failures are logged.
void SendStartupEvent(Api& api, std::uint64_t host_id, const std::string& agent,
                      const std::string& version, sync::Clock& clock = sync::Clock::Real());
void SendShutdownEvent(Api& api, std::uint64_t host_id, const std::string& message,
                       sync::Clock& clock = sync::Clock::Real());

// The event records themselves (random UUID, start = now).
apiclient::Event StartupEvent(std::uint64_t host_id, const std::string& agent,
                              const std::string& version, sync::Clock& clock);
apiclient::Event ShutdownEvent(std::uint64_t host_id, const std::string& message,
                               sync::Clock& clock);

}  // namespace tw::checkin
