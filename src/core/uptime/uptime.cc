#include "core/uptime/uptime.h"

#include <chrono>

#include "core/sync/select.h"
#include "core/sync/task.h"

namespace tw::uptime {

std::shared_ptr<sync::Signal> Counter::Start(sync::Clock& clock,
                                             std::shared_ptr<sync::Signal> stop) {
  return sync::StartTask("uptime", [this, &clock, stop = std::move(stop)] {
    // Ticks are laid on a fixed grid from the start, so a slow wake-up does
    // not make the count drift behind the real age.
    const sync::TimePoint start = clock.Now();
    for (std::uint64_t tick = 1;; ++tick) {
      const sync::TimePoint at = start + std::chrono::seconds(tick);
      bool stopped = false;
      sync::Select sel(clock);
      sel.Until(at, [] {});
      if (stop) sel.OnSignal(*stop, [&] { stopped = true; });
      sel.Wait();
      if (stopped) return;
      if (tick > 1) seconds_.fetch_add(1, std::memory_order_relaxed);
    }
  });
}

Counter& Process() {
  static Counter* counter = new Counter();  // never destroyed: tasks read it until exit
  return *counter;
}

}  // namespace tw::uptime
