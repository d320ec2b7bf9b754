// The per-second splitter: takes the decoded query events in log order,
// marks the start of every new log second for the statistics task, and
// offers the events to the sampling task.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "agents/dbagent/sample_metrics.h"
#include "agents/proto/query/query_event.h"
#include "core/sync/chan.h"
#include "core/sync/clock.h"
#include "core/telemetry/telemetry.h"

namespace tw::dbagent {

// The check-in name of the splitter (the statistics task reports to it too).
inline constexpr const char kSplitterTaskName[] = "sampleMetricsVT";

struct SplitterTask {
  MetricsConfig metrics;
  QueryTagQueue* tags = nullptr;              // for the statistics task; may be null
  std::unique_ptr<TagRateControl> tag_rate;    // null: AllowAllTags
  health::Reporter* health = &health::Discard();
  sync::Clock* clock = &sync::Clock::Real();
  // The sampling task, run on its own thread with the events the splitter
  // offers it (never waiting; batches that do not fit are dropped). Empty:
  // no sampling task.
  std::function<void(query::QueryEventQueue& events)> sampling;
  // Events per batch towards the statistics task (flushed earlier at a
  // second marker and whenever the input pauses).
  std::size_t batch_size = 256;
  // Events the sampling task's queue holds at most.
  std::size_t sampling_capacity = 1024;
};

// Runs until `events` is closed and drained, then closes the statistics
// task's input, waits for it, closes the sampling task's input and waits
// for that. Samples go to `samples` (waiting while it is full).
//
// An event whose log second goes backwards still reaches the statistics,
// but the next marker waits until log time passes the last second again;
// the check-in state shows the error and the logger reports it ("ts
// decreased from <last> to <now>", at most once a minute).
void RunSplitter(SplitterTask task, query::QueryEventQueue& events,
                 sync::Chan<telemetry::Sample>& samples);

}  // namespace tw::dbagent
