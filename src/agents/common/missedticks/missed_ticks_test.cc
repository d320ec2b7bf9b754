#include "agents/common/missedticks/missed_ticks.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/health/testing/recorder.h"
#include "core/sync/task.h"

namespace tw::polytick {
namespace {

using std::chrono::seconds;

constexpr int64_t kStart = 1'700'000'000;

// The ticker and the task run on separate manual clocks so that each can be
// moved on its own without racing the other's sleeper.
class MissedTicksTest : public ::testing::Test {
 protected:
  void StartTask(std::vector<std::shared_ptr<Ticker>> tickers) {
    done_ = sync::StartTask("missed", [this, tickers] {
      GetMissedMultiticks(out_, 77, "Tw Vitess-Metrics", tickers, task_clock_,
                          health_);
    });
    task_clock_.BlockUntilSleepers(1);
  }
  // One second of the task's own timer.
  void TaskSecond() {
    task_clock_.BlockUntilSleepers(1);
    task_clock_.Advance(seconds(1));
  }
  void BaseTicks(int n) {
    for (int i = 0; i < n; ++i) {
      tick_clock_.BlockUntilSleepers(1);
      tick_clock_.Advance(seconds(1));
      tick_clock_.BlockUntilSleepers(1);
    }
  }
  static std::map<std::string, std::pair<double, uint8_t>> Points(const telemetry::Sample& s) {
    std::map<std::string, std::pair<double, uint8_t>> m;
    for (const auto& p : s.Points) m[p.Name] = {p.Value, p.Type};
    return m;
  }

  sync::ManualClock tick_clock_{sync::TimePoint(seconds(kStart))};
  sync::ManualClock task_clock_{sync::TimePoint(seconds(kStart))};
  sync::Chan<telemetry::Sample> out_{4};
  std::shared_ptr<sync::Signal> done_;
  health::testing::Recorder health_;
};

TEST_F(MissedTicksTest, ReportsTotalsEverySecondAndDetailsOnChange) {
  auto ticker = Ticker::New(seconds(1), seconds(1), tick_clock_);
  auto fast = ticker->Subscribe("fast");
  auto slow = ticker->Subscribe("Slow-One");
  auto unnamed = ticker->Subscribe("---");  // scrubs to nothing: not reported
  auto& fast_ch = fast->C();
  slow->C();
  unnamed->C();
  StartTask({ticker});
  EXPECT_TRUE(ticker->IsSubscribed(std::string(kMissedTicksTask)));

  const std::string total = "agents.tw_vitess_metrics.dropped_ticks";
  using P = std::map<std::string, std::pair<double, uint8_t>>;

  TaskSecond();
  auto s = out_.Recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 77u);
  EXPECT_EQ(s->Timestamp, kStart + 1);
  EXPECT_EQ(Points(*s), (P{{total, {0, 'c'}}}));

  for (int i = 0; i < 3; ++i) {  // slow and unnamed each drop two
    BaseTicks(1);
    fast_ch.TryRecv();
  }
  TaskSecond();
  s = out_.Recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Timestamp, kStart + 2);
  EXPECT_EQ(Points(*s),
            (P{{total, {4, 'c'}}, {"agents.tw_vitess_metrics.slow_one.dropped_ticks", {2, 'g'}}}));

  TaskSecond();  // no change: the total only
  s = out_.Recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(Points(*s), (P{{total, {4, 'c'}}}));

  // Once its ticker stops the task ends without another sample and lets the
  // ticker finish.
  ticker->Stop();
  TaskSecond();
  done_->Wait();
  EXPECT_EQ(out_.TryRecv(), std::nullopt);
  EXPECT_EQ(health_.reports(), (std::vector<std::string>{"ok", "ok", "ok", "exit"}));
  EXPECT_FALSE(ticker->IsSubscribed(std::string(kMissedTicksTask)));
  for (auto& sub : {fast, slow, unnamed}) sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().raised());
  ticker->DriverDone().Wait();
}

TEST_F(MissedTicksTest, SumsTickersAndWaitsForAllToStop) {
  auto a = Ticker::New(seconds(1), seconds(1), tick_clock_);
  sync::ManualClock idle_clock;
  auto b = Ticker::New(seconds(1), seconds(-1), idle_clock);  // never ticks
  auto sa = a->Subscribe("x");
  sa->C();
  StartTask({a, b});
  BaseTicks(3);
  a->Stop();
  // a is done: its dry subscription goes at the next second, b's stays.
  TaskSecond();
  auto s = out_.Recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Points.Find("agents.tw_vitess_metrics.dropped_ticks")->Value, 2);
  EXPECT_EQ(s->GetNumMetrics(), 1u);  // a stopped ticker's details are not read
  sa->Unsubscribe();
  EXPECT_TRUE(a->FinishCh().raised());
  EXPECT_TRUE(b->IsSubscribed(std::string(kMissedTicksTask)));
  b->Stop();
  TaskSecond();
  done_->Wait();
  EXPECT_TRUE(b->FinishCh().raised());
  a->DriverDone().Wait();
  b->DriverDone().Wait();
}

TEST_F(MissedTicksTest, EndsWhenTheOutputQueueCloses) {
  auto ticker = Ticker::New(seconds(1), seconds(1), tick_clock_);
  StartTask({ticker});
  out_.Close();
  TaskSecond();
  done_->Wait();
  EXPECT_EQ(health_.reports(), (std::vector<std::string>{"exit"}));
  EXPECT_FALSE(ticker->IsSubscribed(std::string(kMissedTicksTask)));
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh().raised());
  ticker->DriverDone().Wait();
}

}  // namespace
}  // namespace tw::polytick
