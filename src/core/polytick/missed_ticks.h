// The agent's self-metrics of dropped ticks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/polytick/polytick.h"
#include "core/sync/chan.h"
#include "core/sync/clock.h"
#include "core/telemetry/telemetry.h"

namespace tw::polytick {

// The task's check-in name, also the name of its dry subscription.
inline constexpr std::string_view kMissedTicksTask = "sys.GetMissedMultiticks";

// How the task reports to its check-in state; either hook may be empty.
struct CheckinHooks {
  std::function<void()> alive;   // after each sample is queued
  std::function<void()> exited;  // once, on every way out
};

// Every second of `clock` (its own timer, not a subscription), sends to
// `out` one Sample for `host` with
//   "agents.<program>.dropped_ticks"         the total over all tickers (c)
//   "agents.<program>.<subscriber>.dropped_ticks"  each subscriber's count
//                                            (g), only in seconds in which
//                                            that ticker's total changed
// where names are scrubbed metric-name components. Holds a dry
// subscription on every watched ticker so that shutdown waits for it.
// Returns once every watched ticker has stopped, or `out` is closed. Runs
// on the calling thread: start it as a task.
void GetMissedMultiticks(sync::Chan<telemetry::Sample>& out, uint64_t host,
                         std::string_view program, std::vector<std::shared_ptr<Ticker>> tickers,
                         sync::Clock& clock = sync::Clock::Real(), CheckinHooks hooks = {});

}  // namespace tw::polytick
