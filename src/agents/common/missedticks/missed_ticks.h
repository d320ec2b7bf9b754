// The agent's self-metrics of dropped ticks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/health/health.h"
#include "core/polytick/polytick.h"
#include "core/sync/chan.h"
#include "core/sync/clock.h"
#include "core/telemetry/telemetry.h"

namespace tw::polytick {

// The task's check-in name, also the name of its dry subscription.
inline constexpr std::string_view kMissedTicksTask = "sys.GetMissedMultiticks";

// Every second of `clock` (its own timer, not a subscription), sends to
// `out` one Sample for `host` with
//   "agents.<program>.dropped_ticks"         the total over all tickers (c)
//   "agents.<program>.<subscriber>.dropped_ticks"  each subscriber's count
//                                            (g), only in seconds in which
//                                            that ticker's total changed
// where names are scrubbed metric-name components. Holds a dry
// subscription on every watched ticker so that shutdown waits for it.
// Returns once every watched ticker has stopped, or `out` is closed. Reports
// Ok to `health` after each queued sample and Exit once, on every way out.
// Runs on the calling thread: start it as a task.
void GetMissedMultiticks(sync::Chan<telemetry::Sample>& out, uint64_t host,
                         std::string_view program, std::vector<std::shared_ptr<Ticker>> tickers,
                         sync::Clock& clock = sync::Clock::Real(),
                         health::Reporter& health = health::Discard());

}  // namespace tw::polytick
