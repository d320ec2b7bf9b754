/*
 * Tracks named agent features with their state, severity, extra text and attributes, and publishes
 * them to the service. Registry holds a name-keyed map of shared Data records and a changed flag
 * under one mutex; Feature handles wrap a record and make every change under that lock, with
 * SetStateLocked applying the Ok override and default severity. SendLoop feeds ticks to a
 * Publisher, which sends at most once per 15 seconds, waits 3 seconds to gather changes after a
 * quiet spell, sends the whole list when anything differs from the last successful send, and
 * retries after 37 seconds on failure.
 */
#include "agents/features/features.h"

#include <fmt/format.h>

#include <utility>

#include "log/log.h"

namespace tw::features {

struct Feature::Data {
  std::string name;
  std::string description;
  ServiceState state = ServiceState::kUninitialized;
  ServiceStateSeverity severity = ServiceStateSeverity::kDefault;
  std::string extra;
  // The replacement for Ok; state Uninitialized means none.
  ServiceState ok_state = ServiceState::kUninitialized;
  ServiceStateSeverity ok_severity = ServiceStateSeverity::kDefault;
  std::string ok_extra;
  std::map<std::string, std::string> attributes;
  // When the current state began; moved only when state or severity changes.
  ts::Ts state_starting_ts = 0;
  // The latest report or attribute change; published as Ts.
  ts::Ts state_last_ts = 0;
  // Counts every state report, repeats that change nothing included.
  std::uint64_t total_reports = 0;
};

namespace {

constexpr ts::Ts kPeriod = 15;  // seconds between publications at most
constexpr ts::Ts kGather = 3;   // lets changes after a quiet spell gather
constexpr ts::Ts kRetry = 37;   // after a failed publication

// Enum values as ints, for the range checks and for indexing the name table.
int Value(ServiceState s) { return static_cast<int>(s); }
int Value(ServiceStateSeverity s) { return static_cast<int>(s); }

[[noreturn]] void InvalidState() { throw Failure("invalid state"); }

// Name, description and Ts are left out, so a report that only refreshes the time is not sent
// again.
bool SamePublished(const apiclient::AgentFeature& a, const apiclient::AgentFeature& b) {
  return a.State == b.State && a.Severity == b.Severity && a.StateExtra == b.StateExtra &&
         a.Attributes == b.Attributes;
}

// Go's %q for the texts of the dump.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control bytes become \xNN, e.g. byte 1 becomes \x01; bytes from 0x80 up are copied
        // unchanged.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string_view String(ServiceState s) {
  // Indexed by value minus one, so value 1 prints "Uninitialized" and 9 "Failed"; values outside 1
  // to 9 print "?".
  static constexpr std::string_view kNames[] = {"Uninitialized", "Unsupported",      "Disabled",
                                                "Initializing",  "Cancelled",        "Ok",
                                                "SetupRequired", "TemporaryFailure", "Failed"};
  const int v = Value(s);
  return v >= 1 && v <= 9 ? kNames[v - 1] : "?";
}

std::string_view String(ServiceStateSeverity s) {
  switch (s) {
    case ServiceStateSeverity::kInfo:
      return "info";
    case ServiceStateSeverity::kWarn:
      return "warn";
    case ServiceStateSeverity::kError:
      return "error";
    // Default severity also prints "?"; a newly registered feature still holds it until its first
    // state report.
    default:
      return "?";
  }
}

// Chosen when a report passes Default: SetupRequired and TemporaryFailure warn, Failed is an
// error, every other state is info.
ServiceStateSeverity DefaultSeverity(ServiceState s) {
  switch (s) {
    case ServiceState::kSetupRequired:
    case ServiceState::kTemporaryFailure:
      return ServiceStateSeverity::kWarn;
    case ServiceState::kFailed:
      return ServiceStateSeverity::kError;
    default:
      return ServiceStateSeverity::kInfo;
  }
}

std::string Dump(const std::vector<apiclient::AgentFeature>& list) {
  // Writes Go-literal syntax for the logs; an empty attribute map prints as a nil map.
  std::string out = "[]apiclient.AgentFeature{";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const apiclient::AgentFeature& f = list[i];
    if (i > 0) out += ", ";
    out += fmt::format(
        "apiclient.AgentFeature{{Name:{}, Description:{}, State:{}, Severity:{}, "
        "StateExtra:{}, Attributes:",
        Quote(f.Name), Quote(f.Description), Quote(f.State), Quote(f.Severity),
        Quote(f.StateExtra));
    if (f.Attributes.empty()) {
      out += "map[string]string(nil)";
    } else {
      out += "map[string]string{";
      bool first = true;
      for (const auto& [k, v] : f.Attributes) {
        if (!first) out += ", ";
        first = false;
        out += Quote(k) + ":" + Quote(v);
      }
      out += "}";
    }
    // Doubled braces give a literal brace, so Ts 255 ends the entry as ", Ts:0xff}".
    out += fmt::format(", Ts:0x{:x}}}", f.Ts);
  }
  out += "}";
  return out;
}

// Feature ------------------------------------------------------------------

void Feature::MirrorCheckin(checkin::State& st) {
  // The callback holds the registry by reference and the Data record by shared copy, so it keeps
  // working after this handle is dropped but needs the registry alive.
  st.Subscribe([&registry = registry_, data = data_](const std::string& status) {
    ServiceState s;
    std::string_view message;
    if (status == checkin::kStarted) {
      s = ServiceState::kInitializing;
    } else if (status == checkin::kOK) {
      s = ServiceState::kOk;
    } else if (status == checkin::kWarn || status == checkin::kError) {
      s = ServiceState::kTemporaryFailure;
    } else if (status == checkin::kTimeout) {
      s = ServiceState::kTemporaryFailure;
      message = "timeout";
    } else if (status == checkin::kUnfinished) {
      s = ServiceState::kTemporaryFailure;
      message = "incorrect or missing db credentials";
    } else if (status == checkin::kExitedOK) {
      s = ServiceState::kCancelled;
    } else if (status == checkin::kExitedWarn || status == checkin::kExited) {
      s = ServiceState::kFailed;
    } else {
      // Unknown statuses are logged and leave the feature as it was.
      log::Warnln("MirrorCheckin: unknown checkin state", status);
      return;
    }
    std::lock_guard<std::mutex> lk(registry.mu_);
    registry.SetStateLocked(*data, s, ServiceStateSeverity::kDefault, message);
  });
}

void Feature::OverrideOkState(ServiceState s, ServiceStateSeverity sev, std::string_view message) {
  // Unlike SetStateLocked this accepts value 1, so passing Uninitialized removes the override; the
  // current state and changed flag are untouched, so it acts only at the next Ok report.
  if (Value(s) < 1 || Value(s) > 9 || Value(sev) > 3) InvalidState();
  std::lock_guard<std::mutex> lk(registry_.mu_);
  data_->ok_state = s;
  data_->ok_severity = sev;
  data_->ok_extra.assign(message);
}

void Feature::SetAttribute(const std::string& name, const std::string& value) {
  // Empty names throw; an unchanged value returns before the timestamp and the changed flag are
  // touched.
  if (name.empty()) throw Failure("blank attributes not allowed");
  std::lock_guard<std::mutex> lk(registry_.mu_);
  auto it = data_->attributes.find(name);
  if (it != data_->attributes.end() && it->second == value) return;
  data_->attributes[name] = value;
  data_->state_last_ts = ts::Now(registry_.clock_);
  registry_.changed_ = true;
}

void Feature::SetStateExtra(ServiceState s, ServiceStateSeverity sev, std::string_view message) {
  std::lock_guard<std::mutex> lk(registry_.mu_);
  registry_.SetStateLocked(*data_, s, sev, message);
}

void Feature::SetStateIf(ServiceState expected, ServiceState s, ServiceStateSeverity sev,
                         std::string_view message) {
  std::lock_guard<std::mutex> lk(registry_.mu_);
  // The check and the update share one lock, so no other report can land between them.
  if (data_->state == expected) registry_.SetStateLocked(*data_, s, sev, message);
}

void Feature::SetStateIfNot(ServiceState excluded, ServiceState s, ServiceStateSeverity sev,
                            std::string_view message) {
  std::lock_guard<std::mutex> lk(registry_.mu_);
  if (data_->state != excluded) registry_.SetStateLocked(*data_, s, sev, message);
}

// Registry -----------------------------------------------------------------

Registry::Registry(sync::Clock& clock) : clock_(clock) {}

// Registering an existing name replaces its record; handles from the earlier call keep the old
// Data, which is no longer listed or published.
std::shared_ptr<Feature> Registry::Register(const std::string& name,
                                            const std::string& description) {
  auto data = std::make_shared<Feature::Data>();
  data->name = name;
  data->description = description;
  const ts::Ts now = ts::Now(clock_);
  data->state_starting_ts = now;
  data->state_last_ts = now;
  {
    std::lock_guard<std::mutex> lk(mu_);
    features_[name] = data;
    changed_ = true;
  }
  return std::shared_ptr<Feature>(new Feature(*this, name, std::move(data)));
}

// A new handle on the registered record, or null for an unknown name.
std::shared_ptr<Feature> Registry::Find(const std::string& name) {
  DataPtr data;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = features_.find(name);
    if (it == features_.end()) return nullptr;
    data = it->second;
  }
  return std::shared_ptr<Feature>(new Feature(*this, name, std::move(data)));
}

void Registry::SetStateLocked(Feature::Data& d, ServiceState s, ServiceStateSeverity sev,
                              std::string_view message) {
  // Value 1 is rejected here, so reports carry states 2 to 9 only; severities above 3 throw too.
  if (Value(s) < 2 || Value(s) > 9 || Value(sev) > 3) InvalidState();
  // The override replaces the whole Ok report, message included; with Initializing and Default it
  // stores Initializing, info and empty extra.
  if (s == ServiceState::kOk && d.ok_state != ServiceState::kUninitialized) {
    s = d.ok_state;
    sev = d.ok_severity;
    message = d.ok_extra;
  }
  if (sev == ServiceStateSeverity::kDefault) sev = DefaultSeverity(s);
  const ts::Ts now = ts::Now(clock_);
  // Only a change of state or severity updates extra and the start time and marks the registry
  // changed; a repeat with only a new message keeps the old extra.
  if (s != d.state || sev != d.severity) {
    changed_ = true;
    d.state = s;
    d.severity = sev;
    if (s == ServiceState::kOk) {
      d.extra.clear();
    } else {
      d.extra.assign(message);
    }
    d.state_starting_ts = now;
  }
  // Repeats still move state_last_ts, but without setting changed_ the new time goes out only with
  // the next change.
  d.state_last_ts = now;
  ++d.total_reports;
}

std::vector<apiclient::AgentFeature> Registry::ListLocked() {
  std::vector<apiclient::AgentFeature> list;
  list.reserve(features_.size());
  for (const auto& [name, d] : features_) {
    list.push_back(apiclient::AgentFeature{d->name, d->description, std::string(String(d->state)),
                                           std::string(String(d->severity)), d->extra,
                                           d->attributes, d->state_last_ts});
  }
  return list;
}

std::vector<apiclient::AgentFeature> Registry::List() {
  std::lock_guard<std::mutex> lk(mu_);
  return ListLocked();
}

Registry::Counters Registry::CountersOf(const std::string& name) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = features_.find(name);
  if (it == features_.end()) return {};
  // Unknown names give zeroed counters.
  return {it->second->state_starting_ts, it->second->state_last_ts, it->second->total_reports};
}

void Registry::SendLoop(const std::string& agent, std::uint64_t host_id, Api* api,
                        sync::Chan<polytick::Tick>& ticks) {
  // The first send is due one period after the loop starts; the loop ends when the tick queue
  // closes.
  Publisher p(*this, agent, host_id, api, ts::Now(clock_));
  while (auto tick = ticks.Recv()) p.OnTick(ts::FromTime(*tick));
}

// Publisher ----------------------------------------------------------------

Publisher::Publisher(Registry& registry, std::string agent, std::uint64_t host_id, Api* api,
                     ts::Ts start)
    : registry_(registry),
      agent_(std::move(agent)),
      host_id_(host_id),
      api_(api),
      due_(start + kPeriod) {}

void Publisher::OnTick(ts::Ts now) {
  if (now < due_) return;
  std::vector<apiclient::AgentFeature> list;
  {
    std::lock_guard<std::mutex> lk(registry_.mu_);
    // Quiet: due_ is kept, so the first change after a quiet spell is seen on the very next tick.
    if (!registry_.changed_) {
      waiting_ = true;  // due stays: every following tick looks again
      return;
    }
    // That first change pushes the send kGather on, e.g. a change seen at 100 is sent at the first
    // tick at or after 103, with anything that arrived meanwhile.
    if (waiting_) {
      waiting_ = false;
      due_ = now + kGather;
      return;
    }
    // Cleared before sending; a failure sets it again below so the retry is not skipped as
    // unchanged.
    registry_.changed_ = false;
    list = registry_.ListLocked();
  }
  std::vector<apiclient::AgentFeature> differing;
  for (const auto& f : list) {
    auto it = published_.find(f.Name);
    if (it == published_.end() || !SamePublished(it->second, f)) differing.push_back(f);
  }
  due_ = now + kPeriod;
  if (differing.empty()) return;
  // The log shows every feature when all differ, as on the first send, else only the changed ones;
  // the service always gets the whole list.
  if (differing.size() == list.size()) {
    log::Printf("features.SendLoop: {}", Dump(list));
  } else {
    log::Printf("features.SendLoop changed: {}", Dump(differing));
  }
  // Without an API published_ stays empty, so each later change logs the full list again.
  if (api_ == nullptr) return;
  Status s = api_->PublishFeatures(host_id_, agent_, list);
  if (!s.ok()) {
    log::Warnln("SendLoop error:", s);
    std::lock_guard<std::mutex> lk(registry_.mu_);
    registry_.changed_ = true;
    due_ = now + kRetry;
    return;
  }
  // Only a successful send becomes the baseline for the next comparison.
  published_.clear();
  for (auto& f : list) published_.emplace(f.Name, std::move(f));
}

Registry& Default() {
  // Process-wide and never destroyed: the run-time sample-text signal task
  // changes features from its own thread until exit. Main hands it on
  // through the agent value.
  static Registry* const kRegistry = new Registry();
  return *kRegistry;
}

}  // namespace tw::features
