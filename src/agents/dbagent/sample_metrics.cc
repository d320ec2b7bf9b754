/*
 * Runs the query-statistics loop on one thread: each event in a feed batch is folded into
 * QueryStats, each SecondMarker emits that period's sample, and a timer on the task's clock runs
 * the idle-family clean-up between batches. Tags gathered while a batch is handled are flushed
 * after the batch and once more on exit.
 */
#include "agents/dbagent/sample_metrics.h"

#include <variant>

#include "core/sync/select.h"
#include "core/text/text.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace tw::dbagent {

void SampleMetrics(MetricsTask task, MetricsFeed& feed) {
  sync::Clock& clock = *task.clock;
  const bool dry_run = task.cfg.dry_run;
  // `dry_run` is read first because `task.cfg` is moved into the stats here.
  QueryStats stats(std::move(task.cfg), task.tags, std::move(task.tag_rate), ts::Now(clock));
  sync::TimePoint next_cleanup = clock.Now() + kCleanupPeriod;
  bool done = false;

  auto on_item = [&](MetricsFeedItem& item) {
    if (auto* e = std::get_if<query::QueryEventPtr>(&item)) {
      stats.Add(**e);
      return;
    }
    const sync::TimePoint start = std::get<SecondMarker>(item).start;
    if (auto s = stats.Emit(start)) {
      task.samples->Send(std::move(*s));
      task.health->Ok();
    }
    // In dry-run mode the zero-time marker ends the task only after its own sample has gone out.
    if (dry_run && start == sync::TimePoint{}) done = true;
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
                                    on_item(item);
                                    // Items after the ending marker in the same batch are left
                                    // unhandled.
                                    if (done) return;
                                  }
                                  // A tag batch goes out at the end of every feed hand-off, so
                                  // tags never wait for a full batch.
                                  stats.FlushTags();
                                })
        .Until(next_cleanup,
               [&] {
                 const sync::TimePoint now = clock.Now();
                 log::Debugf("minute ticker {}", text::FormatTime(now));
                 stats.Cleanup();
                 next_cleanup += kCleanupPeriod;
                 // A late timer is not made to catch up: due at T+60 but handled at T+200, T+120
                 // is already past, so the next run is set to T+260.
                 if (next_cleanup <= now) next_cleanup = now + kCleanupPeriod;
               })
        .Wait();
  }
  // Covers the dry-run exit, which returns before the per-batch flush.
  stats.FlushTags();
}

}  // namespace tw::dbagent
