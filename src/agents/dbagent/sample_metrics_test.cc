/*
 * Tests SampleMetrics running on its own task against a manual clock, a feed, a sample queue and a
 * health recorder. The fixture's destructor closes the feed and waits, so the task never outlives
 * the fixture.
 */
#include "agents/dbagent/sample_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "agents/dbagent/testing/events.h"
#include "core/health/testing/recorder.h"
#include "core/sync/task.h"

namespace tw::dbagent {
namespace {

using testing::At;
using testing::TimedEvent;
using namespace std::chrono_literals;

struct Task {
  sync::ManualClock clock;
  MetricsFeed feed{0};
  sync::Chan<telemetry::Sample> samples{16};
  health::testing::Recorder checkin;
  std::shared_ptr<sync::Signal> done;

  explicit Task(bool dry_run = false) {
    MetricsTask t;
    t.cfg.dry_run = dry_run;
    t.samples = &samples;
    t.health = &checkin;
    t.clock = &clock;
    // MetricsTask holds a unique_ptr and is move-only; keeping it behind a shared_ptr lets the
    // task lambda capture it by copy.
    auto shared = std::make_shared<MetricsTask>(std::move(t));
    done = sync::StartTask("test-metrics",
                           [this, shared] { SampleMetrics(std::move(*shared), feed); });
  }
  ~Task() {
    feed.Close();
    done->Wait();
  }
};

TEST(SampleMetrics, MarkersEmitAndTheMinuteTimerDropsIdleFamilies) {
  Task t;
  // The marker at 101.020 ends the period of the two events at 100, so query 1 reports tput 2; the
  // event stamped with the marker's own time stays unemitted.
  ASSERT_TRUE(t.feed.Send({TimedEvent(1, At(100)), TimedEvent(1, At(100, 500)),
                           SecondMarker{At(101, 20)}, TimedEvent(2, At(101, 20))}));
  auto s = t.samples.Recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Timestamp, 101u);
  ASSERT_TRUE(s->Points.Find("host.queries.q.0000000000000001.tput"));
  EXPECT_EQ(s->Points.Find("host.queries.q.0000000000000001.tput")->Value, 2);

  // The minute passes while the task waits: query 1 (emitted, idle since)
  // goes; query 2 holds an unemitted event and stays.
  t.clock.BlockUntilSleepers(1);
  t.clock.Advance(kCleanupPeriod);
  // Waits for the task to be asleep again, so the clean-up has run before the next marker arrives.
  t.clock.BlockUntilSleepers(1);
  ASSERT_TRUE(t.feed.Send({SecondMarker{At(102)}}));
  s = t.samples.Recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Timestamp, 102u);
  EXPECT_FALSE(s->Has("host.queries.q.0000000000000001.time_us"));
  EXPECT_TRUE(s->Has("host.queries.q.0000000000000002.tput"));

  // Another minute: nothing is left, so the next marker sends nothing.
  t.clock.Advance(kCleanupPeriod);
  t.clock.BlockUntilSleepers(1);
  // The marker at 103 sends no sample, so the next Recv sees the one for 104.
  ASSERT_TRUE(t.feed.Send({SecondMarker{At(103)}, TimedEvent(3, At(103))}));
  ASSERT_TRUE(t.feed.Send({SecondMarker{At(104)}}));
  s = t.samples.Recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Timestamp, 104u);
  EXPECT_EQ(s->Points.Find("agents.tw_vitess_metrics.queries.tput")->Value, 4);
  t.feed.Close();
  t.done->Wait();
  // One "ok" for each sample actually sent: 101, 102 and 104.
  EXPECT_EQ(t.checkin.reports(), (std::vector<std::string>{"ok", "ok", "ok"}));
}

TEST(SampleMetrics, DryRunEndsAfterTheZeroTimeMarker) {
  Task t(/*dryRun=*/true);
  // No Close is needed: the zero-time marker alone ends the dry-run task, and both samples are
  // already queued when Wait returns.
  ASSERT_TRUE(t.feed.Send({SecondMarker{At(5)}, SecondMarker{sync::TimePoint{}}}));
  t.done->Wait();
  auto a = t.samples.TryRecv();
  auto b = t.samples.TryRecv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Timestamp, 5u);
  EXPECT_EQ(b->Timestamp, 0u);
  EXPECT_EQ(b->GetNumMetrics(), 15u);
}

}  // namespace
}  // namespace tw::dbagent
