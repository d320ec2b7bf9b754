// The query-statistics task: folds the splitter's events into families and
// emits one metric Sample per log second.
#pragma once

#include <memory>
#include <string>

#include "agents/dbagent/metrics_feed.h"
#include "agents/dbagent/query_stats.h"
#include "agents/dbagent/query_tags.h"
#include "core/health/health.h"
#include "core/sync/chan.h"
#include "core/sync/clock.h"
#include "core/telemetry/telemetry.h"

namespace tw::dbagent {

inline constexpr sync::Duration kCleanupPeriod = std::chrono::seconds(60);

struct MetricsTask {
  MetricsConfig cfg;
  sync::Chan<telemetry::Sample>* samples = nullptr;  // to the aggregator senders; required
  QueryTagQueue* tags = nullptr;                     // the tag pipeline; may be null
  std::unique_ptr<TagRateControl> tag_rate;           // null: AllowAllTags
  // Ok after each sample sent. Shared with the splitter, which reports from
  // another thread.
  health::Reporter* health = &health::Discard();
  sync::Clock* clock = &sync::Clock::Real();         // clean-up timer and start time
};

// Runs until `feed` is closed and drained (or, in dry-run mode, after the
// emission of a marker carrying the zero time). A SecondMarker ends the
// period: its sample is sent on `samples`, waiting while the queue is full.
// Every 60 seconds of `clock` the families idle since their last emission
// are dropped. Events after the last marker are never emitted.
void SampleMetrics(MetricsTask task, MetricsFeed& feed);

}  // namespace tw::dbagent
