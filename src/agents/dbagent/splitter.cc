#include "agents/dbagent/splitter.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "agents/common/errlogger.h"
#include "core/sync/task.h"

namespace tw::dbagent {

namespace {

int64_t unixSeconds(sync::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void RunSplitter(SplitterTask task, query::QueryEventQueue& events,
                 sync::Chan<telemetry::Sample>& samples) {
  sync::Clock& clock = *task.clock;
  const std::size_t batchSize = std::max<std::size_t>(task.batchSize, 1);

  MetricsFeed feed(0);
  auto metrics = std::make_shared<MetricsTask>();
  metrics->cfg = std::move(task.metrics);
  metrics->samples = &samples;
  metrics->tags = task.tags;
  metrics->tagRate = std::move(task.tagRate);
  metrics->health = task.health;
  metrics->clock = &clock;
  auto metricsDone = sync::StartTask(
      "SampleMetrics", [metrics, &feed] { SampleMetrics(std::move(*metrics), feed); });

  std::unique_ptr<query::QueryEventQueue> statsEvents;
  std::shared_ptr<sync::Signal> samplingDone;
  if (task.sampling) {
    statsEvents = std::make_unique<query::QueryEventQueue>(
        std::max<std::size_t>(1, (task.samplingCapacity + batchSize - 1) / batchSize));
    samplingDone = sync::StartTask(
        "SampleStats", [fn = std::move(task.sampling), q = statsEvents.get()] { fn(*q); });
  }

  auto errors = common::ErrLogger("sampleMetricsVT:", std::chrono::seconds(60), true, clock);
  int64_t last = 0;
  MetricsFeedBatch out;
  query::QueryEventBatch toSampling;

  auto flush = [&] {
    if (!out.empty()) {
      feed.Send(std::move(out));
      out = MetricsFeedBatch();
      out.reserve(batchSize + 1);
    }
    if (statsEvents && !toSampling.empty()) {
      statsEvents->TrySend(std::move(toSampling));
      toSampling = query::QueryEventBatch();
    }
  };

  out.reserve(batchSize + 1);
  for (;;) {
    auto batch = events.TryRecv();
    if (!batch) {
      // The input pauses: hand over what is pending before waiting.
      flush();
      batch = events.Recv();
      if (!batch) break;
    }
    for (query::QueryEventPtr& e : *batch) {
      const int64_t s = unixSeconds(e->Timestamp());
      if (s != last) {
        if (s < last) {
          task.health->Error("");
          // One code for every occurrence, so a log whose time jumps about
          // is reported once a minute rather than on every line.
          errors.Update(Status::Error(fmt::format("ts decreased from {} to {}", last, s),
                                      ErrorKind::kOther, "ts decreased"));
        } else {
          if (last > 0) {
            out.push_back(SecondMarker{e->Timestamp()});
            flush();
            task.health->Ok();
          }
          last = s;
        }
      }
      if (statsEvents) toSampling.push_back(e);
      out.push_back(std::move(e));
      if (out.size() >= batchSize) flush();
    }
  }
  flush();
  feed.Close();
  metricsDone->Wait();
  if (statsEvents) {
    statsEvents->Close();
    samplingDone->Wait();
  }
}

}  // namespace tw::dbagent
