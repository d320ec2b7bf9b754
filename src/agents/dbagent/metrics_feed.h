// The hand-off from the per-second splitter to the query-statistics task.
//
// The splitter must give the statistics task every event, in log order, with
// a marker before the first event of each new log second, and must wait when
// the task falls behind. One value per hand-off would cost a thread wake-up
// per query, so the queue carries batches: the splitter flushes a batch when
// it is full, right after a second marker, and whenever its own input pauses.
// Order inside and across batches is log order; nothing is dropped.
#pragma once

#include <variant>
#include <vector>

#include "agents/proto/query/query_event.h"
#include "core/sync/chan.h"
#include "core/sync/clock.h"

namespace tw::dbagent {

// The log second that starts here; `start` is the timestamp of the first
// event of that second (the first second of a stream gets no marker).
struct SecondMarker {
  sync::TimePoint start;
};

using MetricsFeedItem = std::variant<SecondMarker, query::QueryEventPtr>;
using MetricsFeedBatch = std::vector<MetricsFeedItem>;
// Capacity 0 (hand-over): the splitter waits for the statistics task.
using MetricsFeed = sync::Chan<MetricsFeedBatch>;

}  // namespace tw::dbagent
