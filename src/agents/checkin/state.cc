#include "agents/checkin/state.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <optional>

#include "core/errors/errors.h"
#include "log/log.h"

namespace tw::checkin {

using namespace std::chrono_literals;

TaskState::TaskState(Checkin& module, std::string name, bool watched)
    : module_(module), name_(std::move(name)), watched_(watched) {
  if (watched_) last_ts_ = module_.clock().Now();
}

bool TaskState::Change(std::string_view status, std::string_view message, bool tolerate_exited) {
  std::lock_guard<std::mutex> lk(mu_);
  if (exited_) {
    if (tolerate_exited) return false;
    throw Failure(fmt::format("checkin {} for exited {}", status, name_));
  }
  const std::string stored = module_.Update(name_, std::string(status), std::string(message));
  if (watched_) last_ts_ = module_.clock().Now();
  if (status == kExited) {
    exited_ = true;
    stop_.Raise();
  }
  if (cb_) cb_(stored);
  return true;
}

void TaskState::Exit() {
  if (std::uncaught_exceptions() > 0) {
    // Called from a destructor while a failure unwinds: record that the
    // task failed, and never throw from here (that would end the process).
    if (Change(kError, {}, true)) Change(kExited, {}, true);
    return;
  }
  Change(kExited, {});
}

std::string TaskState::Get() { return module_.Status(name_); }

void TaskState::Subscribe(Callback cb) {
  std::lock_guard<std::mutex> lk(mu_);
  cb_ = std::move(cb);
}

void TaskState::Watch(sync::Duration timeout) {
  sync::Clock& clock = module_.clock();
  sync::Duration next = timeout;
  // The last change of the silent spell already marked "Timeout". Keyed by
  // that change rather than a plain flag, so a report made at the very
  // moment the watcher went to sleep still opens a new spell.
  std::optional<sync::TimePoint> reported_for;
  std::optional<sync::TimePoint> last_warning;
  for (;;) {
    if (stop_.WaitUntil(clock.Now() + next, clock)) return;
    std::lock_guard<std::mutex> lk(mu_);
    if (exited_) return;
    const sync::TimePoint now = clock.Now();
    const sync::Duration elapsed = now - last_ts_;
    if (elapsed < timeout) {
      next = timeout - elapsed;
      reported_for.reset();
      continue;
    }
    if (reported_for != last_ts_) {
      const std::string stored = module_.Update(name_, kTimeout, "");
      if (cb_) cb_(stored);
      if (!last_warning || now - *last_warning >= 60s) {
        log::Warnln("checkin timeout for", name_);
        last_warning = now;
      }
      reported_for = last_ts_;
    }
    next = timeout;
  }
}

}  // namespace tw::checkin
