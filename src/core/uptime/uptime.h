// The agent's own age in whole seconds, counted by a 1-second timer task.
//
// The first tick is not counted, so the count is one less than the whole
// seconds since the task started (0 during the first two seconds). Start-up
// code uses it to hold back failure reports while the watched process may
// still be coming up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/sync/clock.h"
#include "core/sync/signal.h"

namespace tw::uptime {

class Counter {
 public:
  // Read by any task without a lock.
  std::uint32_t Seconds() const { return seconds_.load(std::memory_order_relaxed); }

  // Starts the counting task on `clock`. It runs until `stop` (when given)
  // is raised; the returned signal is raised when it has ended. The counter
  // must outlive the task. Call once per counter.
  std::shared_ptr<sync::Signal> Start(sync::Clock& clock = sync::Clock::Real(),
                                      std::shared_ptr<sync::Signal> stop = nullptr);

 private:
  std::atomic<std::uint32_t> seconds_{0};
};

// The process-wide counter; the entry starts it as the process starts.
Counter& Process();

// The process-wide uptime in seconds.
inline std::uint32_t Seconds() { return Process().Seconds(); }

}  // namespace tw::uptime
