#include "agents/dbagent/sample_metrics.h"

#include <variant>

#include "core/sync/select.h"
#include "core/text/text.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace tw::dbagent {

void SampleMetrics(MetricsTask task, MetricsFeed& feed) {
  sync::Clock& clock = *task.clock;
  const bool dryRun = task.cfg.dryRun;
  QueryStats stats(std::move(task.cfg), task.tags, std::move(task.tagRate), ts::Now(clock));
  sync::TimePoint nextCleanup = clock.Now() + kCleanupPeriod;
  bool done = false;

  auto onItem = [&](MetricsFeedItem& item) {
    if (auto* e = std::get_if<query::QueryEventPtr>(&item)) {
      stats.Add(**e);
      return;
    }
    const sync::TimePoint start = std::get<SecondMarker>(item).start;
    if (auto s = stats.Emit(start)) {
      task.samples->Send(std::move(*s));
      task.health->Ok();
    }
    if (dryRun && start == sync::TimePoint{}) done = true;
  };

  while (!done) {
    sync::Select(clock)
        .Recv<MetricsFeedBatch>(feed,
                                [&](std::optional<MetricsFeedBatch> batch) {
                                  if (!batch) {
                                    done = true;
                                    return;
                                  }
                                  for (auto& item : *batch) {
                                    onItem(item);
                                    if (done) return;
                                  }
                                })
        .Until(nextCleanup,
               [&] {
                 const sync::TimePoint now = clock.Now();
                 log::Debugf("minute ticker {}", text::FormatTime(now));
                 stats.Cleanup();
                 nextCleanup += kCleanupPeriod;
                 if (nextCleanup <= now) nextCleanup = now + kCleanupPeriod;
               })
        .Wait();
  }
}

}  // namespace tw::dbagent
