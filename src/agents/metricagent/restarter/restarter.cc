#include "agents/metricagent/restarter/restarter.h"

#include <chrono>

#include "core/sync/clock.h"
#include "core/sync/task.h"
#include "log/log.h"

namespace tw::restarter {

void Restarter::Subscribe(const std::string& name, std::function<void()> action) {
  std::lock_guard<std::mutex> lk(mu_);
  subscribers_[name] = std::move(action);
}

void Restarter::Restart(const std::string& reason) {
  // Held until the process ends: later subscriptions wait for ever.
  mu_.lock();
  log::Println("restarting agent due to significant change:", reason);
  for (auto& [name, action] : subscribers_) {
    sync::StartTask("sigchange", [action = action] {
      try {
        action();
      } catch (...) {
      }
    });
  }
  sync::Clock::Real().SleepFor(std::chrono::seconds(5));
  // Usually the shutdown sequence has ended the process by now with its own
  // exit line; if not, the reason is the last word.
  log::ExitWith(0, log::INFO, "INFO", "restarting agent due to significant change: " + reason);
}

}  // namespace tw::restarter
