#include "agents/dbagent/splitter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "agents/dbagent/testing/events.h"
#include "core/health/testing/recorder.h"
#include "core/sync/signal.h"
#include "log/testing/captured_log.h"

namespace tw::dbagent {
namespace {

using testing::At;
using testing::TestEvent;
using testing::TimedEvent;
using namespace std::chrono_literals;

std::vector<telemetry::Sample> Drain(sync::Chan<telemetry::Sample>& q) {
  std::vector<telemetry::Sample> out;
  while (auto s = q.TryRecv()) out.push_back(std::move(*s));
  return out;
}

double Value(const telemetry::Sample& s, const std::string& name) {
  const telemetry::Specimen* p = s.Points.Find(name);
  return p ? p->Value : -1;
}

// Feeds `seconds` (one event each, in one or more batches) through a
// splitter and returns the samples it sent.
std::vector<telemetry::Sample> Split(const std::vector<sync::TimePoint>& times,
                                     std::size_t batch_size, std::size_t input_batch,
                                     health::Reporter* checkin = nullptr,
                                     sync::Clock* clock = nullptr) {
  query::QueryEventQueue events(1024);
  sync::Chan<telemetry::Sample> samples(64);
  query::QueryEventBatch b;
  for (std::size_t i = 0; i < times.size(); ++i) {
    b.push_back(TimedEvent(i % 2 + 1, times[i]));
    if (b.size() == input_batch) events.Send(std::exchange(b, {}));
  }
  if (!b.empty()) events.Send(std::move(b));
  events.Close();
  SplitterTask task;
  task.batch_size = batch_size;
  if (checkin != nullptr) task.health = checkin;
  if (clock) task.clock = clock;
  RunSplitter(std::move(task), events, samples);
  return Drain(samples);
}

TEST(Splitter, EachNewSecondEmitsThePreviousOnes) {
  // Two events in second 100, the next in 103: the sample stamped 103 holds
  // the two; the event of 103 is never emitted. Batching must not matter.
  for (auto [batchSize, inputBatch] : {std::pair{1, 1}, {256, 3}, {2, 1}}) {
    SCOPED_TRACE(batchSize);
    const auto got = Split({At(100, 1), At(100, 999), At(103, 250)}, batchSize, inputBatch);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Timestamp, 103u);
    EXPECT_EQ(Value(got[0], "host.totals.queries.tput"), 2);
    EXPECT_EQ(Value(got[0], "host.queries.q.0000000000000001.tput"), 1);
    EXPECT_EQ(Value(got[0], "host.queries.q.0000000000000002.tput"), 1);
  }
}

TEST(Splitter, TimeGoingBackwardsIsReportedAndHoldsTheMarker) {
  log::testing::CapturedLog log(log::INFO);
  sync::ManualClock clock;
  health::testing::Recorder checkin;
  const auto got =
      Split({At(100), At(101), At(99), At(100), At(102), At(98)}, 256, 1, &checkin, &clock);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Timestamp, 101u);
  EXPECT_EQ(Value(got[0], "host.totals.queries.tput"), 1);
  // The late events are still counted, in the period they arrived in.
  EXPECT_EQ(got[1].Timestamp, 102u);
  EXPECT_EQ(Value(got[1], "host.totals.queries.tput"), 3);
  const std::vector<std::string> reports = checkin.reports();
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "error:"), 3);
  EXPECT_GE(std::count(reports.begin(), reports.end(), "ok"), 2);
  // Once a minute at most: the repeats at the same instant stay quiet.
  EXPECT_THAT(log.Lines(),
              ::testing::ElementsAre("[WARN] sampleMetricsVT: ts decreased from 101 to 99"));
}

TEST(Splitter, SamplingNeverHoldsUpTheMetrics) {
  query::QueryEventQueue events(1024);
  sync::Chan<telemetry::Sample> samples(64);
  sync::Signal release;
  std::atomic<int> sampled{0};
  std::atomic<bool> sampling_ended{false};

  SplitterTask task;
  task.batch_size = 4;
  task.sampling_capacity = 8;
  task.sampling = [&](query::QueryEventQueue& in) {
    release.Wait();
    while (auto b = in.Recv()) sampled += static_cast<int>(b->size());
    sampling_ended = true;
  };
  std::thread splitter([&] { RunSplitter(std::move(task), events, samples); });

  for (int s = 0; s < 10; ++s) {
    query::QueryEventBatch b;
    for (int i = 0; i < 10; ++i) b.push_back(TimedEvent(1, At(100 + s, i)));
    ASSERT_TRUE(events.Send(std::move(b)));
  }
  ASSERT_TRUE(events.Send({TimedEvent(1, At(110))}));
  // The marker of second 110 comes after every earlier event was offered,
  // while the sampling task still reads nothing.
  std::optional<telemetry::Sample> last;
  for (int i = 0; i < 10; ++i) last = samples.Recv();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Timestamp, 110u);
  EXPECT_EQ(Value(*last, "agents.tw_vitess_metrics.queries.tput"), 100);

  events.Close();
  release.Raise();
  splitter.join();
  EXPECT_TRUE(sampling_ended);
  EXPECT_GT(sampled.load(), 0);
  EXPECT_LE(sampled.load(), 8 + 4);
}

// Raises a signal when the statistics task meets a tagged event.
class SeenTag final : public TagRateControl {
 public:
  explicit SeenTag(sync::Signal* seen) : seen_(seen) {}
  void AddTag(std::string_view, std::string_view, ts::Ts) override { seen_->Raise(); }
  Verdict Decide(const TagFamilies&, uint64_t) override { return {}; }

 private:
  sync::Signal* seen_;
};

TEST(Splitter, APauseInTheInputHandsOverWhatIsPending) {
  query::QueryEventQueue events(4);
  sync::Chan<telemetry::Sample> samples(4);
  sync::Signal seen;
  SplitterTask task;
  task.tag_rate = std::make_unique<SeenTag>(&seen);
  std::thread splitter([&] { RunSplitter(std::move(task), events, samples); });

  auto e = std::make_shared<TestEvent>();
  e->duration = 1ms, e->ts = At(100), e->tags = {{"k", "v"}};
  ASSERT_TRUE(events.Send({e}));
  // Far from a full batch and no new second: only the pause can deliver it.
  seen.Wait();

  events.Close();
  splitter.join();
  EXPECT_EQ(samples.size(), 0u);
}

}  // namespace
}  // namespace tw::dbagent
