/*
 * Reads query event batches in log order and feeds every event to the statistics task in batches.
 * A SecondMarker is inserted ahead of the first event of each later log second. When a sampling
 * task is configured, the same events go to its own queue with TrySend, so sampling can lose
 * batches but never slows the statistics. Both tasks run on their own threads; at the end pending
 * work is flushed, the statistics input is closed and awaited, then the sampling input.
 */
#include "agents/dbagent/splitter.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "agents/common/errlogger.h"
#include "core/sync/task.h"

namespace tw::dbagent {

namespace {

int64_t UnixSeconds(sync::TimePoint t) {
  // Flooring drops the fraction, so 100.999 s and 100.001 s fall in second 100.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void RunSplitter(SplitterTask task, query::QueryEventQueue& events,
                 sync::Chan<telemetry::Sample>& samples) {
  sync::Clock& clock = *task.clock;
  // A batch size of 0 is treated as 1.
  const std::size_t batch_size = std::max<std::size_t>(task.batch_size, 1);

  MetricsFeed feed(0);
  auto metrics = std::make_shared<MetricsTask>();
  metrics->cfg = std::move(task.metrics);
  metrics->samples = &samples;
  metrics->tags = task.tags;
  metrics->tag_rate = std::move(task.tag_rate);
  metrics->health = task.health;
  metrics->clock = &clock;
  auto metrics_done = sync::StartTask(
      "SampleMetrics", [metrics, &feed] { SampleMetrics(std::move(*metrics), feed); });

  std::unique_ptr<query::QueryEventQueue> stats_events;
  std::shared_ptr<sync::Signal> sampling_done;
  if (task.sampling) {
    stats_events = std::make_unique<query::QueryEventQueue>(
        std::max<std::size_t>(1, (task.sampling_capacity + batch_size - 1) / batch_size));
    sampling_done = sync::StartTask(
        "SampleStats", [fn = std::move(task.sampling), q = stats_events.get()] { fn(*q); });
  }

  auto errors = common::ErrLogger("sampleMetricsVT:", std::chrono::seconds(60), true, clock);
  int64_t last = 0;
  MetricsFeedBatch out;
  query::QueryEventBatch to_sampling;

  auto flush = [&] {
    if (!out.empty()) {
      feed.Send(std::move(out));
      out = MetricsFeedBatch();
      out.reserve(batch_size + 1);
    }
    if (stats_events && !to_sampling.empty()) {
      // A full queue refuses the batch and it is discarded; the buffer is reset either way.
      stats_events->TrySend(std::move(to_sampling));
      to_sampling = query::QueryEventBatch();
    }
  };

  out.reserve(batch_size + 1);
  for (;;) {
    auto batch = events.TryRecv();
    // Flushing before the blocking Recv stops a partial batch from waiting on input that may not
    // come.
    if (!batch) {
      // The input pauses: hand over what is pending before waiting.
      flush();
      batch = events.Recv();
      if (!batch) break;
    }
    for (query::QueryEventPtr& e : *batch) {
      const int64_t s = UnixSeconds(e->Timestamp());
      if (s != last) {
        // `last` is not lowered, so markers resume only when log time passes the old second; with
        // 100, 101, 99, 100, 102 the next marker is at 102.
        if (s < last) {
          task.health->Error("");
          // One code for every occurrence, so a log whose time jumps about
          // is reported once a minute rather than on every line.
          errors.Update(Status::Error(fmt::format("ts decreased from {} to {}", last, s),
                                      ErrorKind::kOther, "ts decreased"));
        } else {
          // The first second of the run gets no marker, since `last` starts at 0.
          if (last > 0) {
            // The marker carries the new event's time and goes ahead of it, so a jump from second
            // 100 to 103 closes the earlier seconds at 103.
            out.push_back(SecondMarker{e->Timestamp()});
            flush();
            task.health->Ok();
          }
          last = s;
        }
      }
      // The pointer is copied for sampling before it is moved into the statistics batch.
      if (stats_events) to_sampling.push_back(e);
      out.push_back(std::move(e));
      if (out.size() >= batch_size) flush();
    }
  }
  // Closing the feed only after the final flush lets the statistics see the last events before
  // ending.
  flush();
  feed.Close();
  metrics_done->Wait();
  if (stats_events) {
    stats_events->Close();
    sampling_done->Wait();
  }
}

}  // namespace tw::dbagent
