// Named product features of the agent (database connection, query samples,
// query metrics, explains), each with a state, a severity, a message and
// attributes, and the task that publishes the whole list to the service
// whenever something in it changed, at most every 15 seconds.
//
//   auto f = features::Default().Register("DB Connection", "DB Connection");
//   f->SetState(features::ServiceState::kInitializing);
//   f->MirrorCheckin(*state);       // or follow a task's check-in state
//
// Threads: one registry mutex guards the registry, every feature and the
// "changed" flag; Feature operations may come from any task. A check-in
// callback (MirrorCheckin) runs under the check-in State's mutex and then
// takes the registry mutex: lock order check-in State, then features.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "api-client/records.h"
#include "core/errors/errors.h"
#include "core/polytick/polytick.h"
#include "core/sync/clock.h"
#include "core/ts/ts.h"

namespace tw::features {

enum class ServiceState : std::uint8_t {
  kUninitialized = 1,
  kUnsupported = 2,
  kDisabled = 3,
  kInitializing = 4,
  kCancelled = 5,
  kOk = 6,
  kSetupRequired = 7,
  kTemporaryFailure = 8,
  kFailed = 9,
};

// kDefault means "the state's default severity" and is never stored.
enum class ServiceStateSeverity : std::uint8_t {
  kDefault = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
};

// "Uninitialized" ... "Failed"; "?" for any other value.
std::string_view String(ServiceState s);
// "info", "warn", "error"; "?" for any other value (also kDefault).
std::string_view String(ServiceStateSeverity s);
// info up to Ok, warn for SetupRequired and TemporaryFailure, error for
// Failed.
ServiceStateSeverity DefaultSeverity(ServiceState s);

// What the publisher needs from the API client.
class Api {
 public:
  virtual ~Api() = default;
  // POST /hosts/<host_id>/agents/<agent>/features with the list as body.
  virtual Status PublishFeatures(std::uint64_t host_id, const std::string& agent,
                                 const std::vector<apiclient::AgentFeature>& features) = 0;
};

class Registry;

// A handle on one registered feature. Invalid states (outside 2..9 when
// set, outside 1..9 for the Ok replacement) and severities above 3 are
// programming errors: they throw tw::Failure("invalid state").
class Feature {
 public:
  // Follows `st`: every status it stores sets this feature (Started ->
  // Initializing, OK -> Ok, Warn/Error/Timeout/Unfinished ->
  // TemporaryFailure, ExitedOK -> Cancelled, ExitedWarn/Exited -> Failed).
  // Replaces any callback `st` had.
  void MirrorCheckin(checkin::State& st);
  // Whenever Ok is set later, these values are stored instead; state
  // Uninitialized removes the replacement. Does not count as a change.
  void OverrideOkState(ServiceState s, ServiceStateSeverity sev, std::string_view message);
  // An empty name throws "blank attributes not allowed".
  void SetAttribute(const std::string& name, const std::string& value);
  void SetState(ServiceState s) { SetStateExtra(s, ServiceStateSeverity::kDefault, {}); }
  // A new state or severity is stored with its message (none for Ok) and
  // marks the list for publishing; a repeated one changes nothing but the
  // report time and count (its message is not stored).
  void SetStateExtra(ServiceState s, ServiceStateSeverity sev, std::string_view message);
  // The same, only when the current state is `expected`.
  void SetStateIf(ServiceState expected, ServiceState s, ServiceStateSeverity sev,
                  std::string_view message);
  // The same, only when the current state is not `excluded`.
  void SetStateIfNot(ServiceState excluded, ServiceState s, ServiceStateSeverity sev,
                     std::string_view message);

  const std::string& Name() const { return name_; }

 private:
  friend class Registry;
  struct Data;
  Feature(Registry& registry, std::string name, std::shared_ptr<Data> data)
      : registry_(registry), name_(std::move(name)), data_(std::move(data)) {}

  Registry& registry_;
  const std::string name_;
  const std::shared_ptr<Data> data_;  // guarded by registry_.mu_
};

// The feature registry and its publishing task. Default() is the
// process-wide one; tests make their own. A registry must outlive its
// features.
class Registry {
 public:
  explicit Registry(sync::Clock& clock = sync::Clock::Real());
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A new feature in state Uninitialized, replacing one of the same name.
  std::shared_ptr<Feature> Register(const std::string& name, const std::string& description);
  // A handle on the feature registered under `name`; null when there is none.
  std::shared_ptr<Feature> Find(const std::string& name);

  // The publishing task: a Publisher started now, fed with every tick.
  // Returns when `ticks` closes.
  void SendLoop(const std::string& agent, std::uint64_t host_id, Api* api,
                sync::Chan<polytick::Tick>& ticks);

  // The list as it would be published, ordered by name.
  std::vector<apiclient::AgentFeature> List();
  // Counters of one feature, for tests and diagnostics.
  struct Counters {
    ts::Ts state_starting_ts = 0;
    ts::Ts state_last_ts = 0;
    std::uint64_t total_reports = 0;
  };
  Counters CountersOf(const std::string& name);

 private:
  friend class Feature;
  friend class Publisher;
  using DataPtr = std::shared_ptr<Feature::Data>;
  void SetStateLocked(Feature::Data& d, ServiceState s, ServiceStateSeverity sev,
                      std::string_view message);
  std::vector<apiclient::AgentFeature> ListLocked();

  sync::Clock& clock_;
  std::mutex mu_;  // after any check-in State mutex
  // Guarded by mu_.
  std::map<std::string, DataPtr> features_;
  bool changed_ = false;
};

// The publishing schedule, one tick at a time: the first publication 15 s
// after start, then at most every 15 s; a change after a quiet spell goes
// out 3 s after the tick that notices it (letting further changes gather);
// a failed publication is retried with the whole list after 37 s. The whole
// list is always sent, and only when some feature differs from what was
// last published. `api` may be null (nothing is sent, only logged).
// Used by one task at a time.
class Publisher {
 public:
  Publisher(Registry& registry, std::string agent, std::uint64_t host_id, Api* api, ts::Ts start);
  void OnTick(ts::Ts now);
  ts::Ts due() const { return due_; }

 private:
  Registry& registry_;
  const std::string agent_;
  const std::uint64_t host_id_;
  Api* const api_;
  ts::Ts due_;
  bool waiting_ = false;  // a tick found nothing changed since the last look
  std::map<std::string, apiclient::AgentFeature> published_;  // by name
};

// The process-wide registry on the real clock. Never destroyed.
Registry& Default();

// The Go-syntax dump of a list ("%#v") used in the publication log line.
std::string Dump(const std::vector<apiclient::AgentFeature>& list);

}  // namespace tw::features
