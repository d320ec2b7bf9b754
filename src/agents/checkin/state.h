// The State behind Checkin::StartWithTimeout. Internal to the package.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agents/checkin/checkin.h"
#include "core/sync/clock.h"
#include "core/sync/signal.h"

namespace tw::checkin {

class TaskState final : public State {
 public:
  TaskState(Checkin& module, std::string name, bool watched);

  void CondOk(bool ok) override { Change(ok ? kOK : kError, {}); }
  void Error(std::string_view message) override { Change(kError, message); }
  void Exit() override;
  std::string Get() override;
  const std::string& Name() const override { return name_; }
  void Ok() override { Change(kOK, {}); }
  void Subscribe(Callback cb) override;
  void Unfinished(std::string_view message) override { Change(kUnfinished, message); }
  void Warn(std::string_view message) override { Change(kWarn, message); }

  // The watcher task's loop; returns once the state has exited or Stop was
  // called.
  void Watch(sync::Duration timeout);
  // Wakes the watcher for good.
  void Stop() { stop_.Raise(); }

 private:
  // Returns false (changing nothing) when `tolerate_exited` and the state
  // has already exited; otherwise a change after exit throws.
  bool Change(std::string_view status, std::string_view message, bool tolerate_exited = false);

  Checkin& module_;
  const std::string name_;
  const bool watched_;
  sync::Signal stop_;  // raised at exit or by Stop

  std::mutex mu_;  // before the module mutex
  // Guarded by mu_.
  sync::TimePoint last_ts_{};  // last change; kept only when watched_
  Callback cb_;
  bool exited_ = false;
};

}  // namespace tw::checkin
