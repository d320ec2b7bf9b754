#include "core/polytick/polytick.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors/errors.h"
#include "core/sync/task.h"

namespace tw::polytick {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kStart = 1'700'000'000;  // a whole second

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// A 1-second ticker aligned to whole seconds on a manual clock. The first
// Step() reaches the alignment point (one immediate tick), each later Step()
// one base tick.
class TickerTest : public ::testing::Test {
 protected:
  ~TickerTest() override {
    for (auto& s : subs_) s->Unsubscribe();
    ticker_->Stop();
    ticker_->DriverDone().Wait();
  }

  // Moves simulated time on and returns once the driver has finished any
  // distribution and waits for its next deadline again.
  void Step(sync::Duration d = seconds(1)) {
    clock_.BlockUntilSleepers(1);
    clock_.Advance(d);
    clock_.BlockUntilSleepers(1);
  }
  void Steps(int n) {
    for (int i = 0; i < n; ++i) Step();
  }
  std::shared_ptr<Subscriber> Sub(const std::string& name, bool start = true) {
    auto s = ticker_->Subscribe(name);
    if (start) s->C();
    subs_.push_back(s);
    return s;
  }
  // Seconds since kStart of the pending tick, or -1 when there is none.
  static int64_t Take(Subscriber& s) {
    auto t = s.C().TryRecv();
    if (!t) return -1;
    return std::chrono::duration_cast<seconds>(t->time_since_epoch()).count() - kStart;
  }
  int64_t Elapsed() {
    return std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count() - kStart;
  }

  sync::ManualClock clock_{sync::TimePoint(seconds(kStart))};
  std::shared_ptr<Ticker> ticker_ = Ticker::New(seconds(1), seconds(1), clock_);

 private:
  std::vector<std::shared_ptr<Subscriber>> subs_;
};

TEST(TickerStart, AlignsFirstTickToPeriodAndOffset) {
  struct Case {
    int64_t start_ms, period_ms, offset_ms;
    int64_t first_ms;  // the first tick, relative to kStart
  };
  const Case cases[] = {
      {400, 1000, 1000, 1000},  // the agent's choice: the next whole second
      {0, 1000, 1000, 1000},    // already on a whole second: the next one
      {400, 1000, 250, 1250},   // past the phase: wait into the next period
      {100, 1000, 250, 250},    // before the phase: wait for it
      {400, 1000, -1, 1400},    // unaligned: the base timer's first tick
      {0, 60'000, 0, 40'000},   // kStart is 20 s past a whole minute
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start_ms << "/" << c.period_ms << "/" << c.offset_ms);
    sync::ManualClock clock(sync::TimePoint(seconds(kStart) + milliseconds(c.start_ms)));
    auto t = Ticker::New(milliseconds(c.period_ms), milliseconds(c.offset_ms), clock);
    auto s = t->Subscribe("s");
    auto& ch = s->C();
    const sync::TimePoint first = sync::TimePoint(seconds(kStart) + milliseconds(c.first_ms));
    // Subscribing wakes the driver, which may arm and drop its timer more
    // than once before it settles, so the checks wait for a sleep on the
    // expected deadline instead of reading the next deadline at one instant
    // (a wrong deadline shows as this test timing out).
    clock.BlockUntilDeadline(first);
    clock.Advance(first - clock.Now());
    EXPECT_EQ(ch.Recv(), first);
    // The base timer runs one period after the first tick.
    clock.BlockUntilDeadline(first + milliseconds(c.period_ms));
    s->Unsubscribe();
    t->Stop();
    t->DriverDone().Wait();
  }
}

TEST(TickerStart, NonPositivePeriodIsAProgrammingError) {
  EXPECT_THROW(Ticker::New(sync::Duration::zero(), seconds(0)), Failure);
  EXPECT_THROW(Ticker::New(seconds(-1), seconds(0)), Failure);
}

TEST_F(TickerTest, DeliversOnlyToStartedSubscribers) {
  auto idle = Sub("idle", /*start=*/false);
  auto busy = Sub("busy");
  Steps(5);
  EXPECT_EQ(idle->C().TryRecv(), std::nullopt);  // C() starts it only now
  EXPECT_EQ(Take(*busy), 5);                     // the newest of ticks 1..5
  EXPECT_EQ(ticker_->Dropped(), 4u);
  EXPECT_EQ(ticker_->DroppedDetails(),
            (std::map<std::string, uint64_t>{{"busy", 4}, {"idle", 0}, {"ticker", 4}}));
}

TEST_F(TickerTest, SlowConsumerDropsOlderTicksAndGetsTheNewest) {
  // The consumer needs 2.5 base periods per tick; time moves in half
  // periods and the consumer reads right after any tick of the same instant.
  auto s = Sub("slow");
  std::vector<int64_t> got;
  double busy_until = 0;
  for (int half = 1; half <= 22; ++half) {
    Step(milliseconds(500));
    const double now = half / 2.0;
    if (now < busy_until) continue;
    const int64_t t = Take(*s);
    if (t < 0) continue;
    EXPECT_EQ(t, Elapsed()) << "not the newest tick";
    got.push_back(t);
    busy_until = now + 2.5;
  }
  EXPECT_EQ(got, (std::vector<int64_t>{1, 3, 6, 8, 11}));
  // One then two drops between consecutive reads: 2 | 4 5 | 7 | 9 10.
  EXPECT_EQ(ticker_->Dropped(), 6u);
}

TEST_F(TickerTest, SetPeriodChoosesTheFirstDeliveryAndTheCadence) {
  struct Case {
    int64_t period, offset;
    bool pending;           // a tick waits in the queue when the period changes
    std::vector<int> want;  // base tick numbers delivered among 1..13
  };
  const std::vector<Case> cases = {
      {1, 0, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {5, 4, false, {1, 6, 11}},
      {5, 7, false, {1, 6, 11}},
      {5, -1, false, {1, 6, 11}},
      {3, 1, false, {2, 5, 8, 11}},
      {5, 0, false, {5, 10}},
      // The withdrawn tick stands in for the first base tick to skip.
      {5, 0, true, {4, 9}},
      {2, 0, true, {1, 3, 5, 7, 9, 11, 13}},
      // An unchanged period keeps the pending tick and skips nothing more.
      {1, 0, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
  };
  Step();  // the aligned tick
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << c.period << "/" << c.offset << " pending=" << c.pending);
    auto s = Sub("p" + std::to_string(i));
    if (c.pending) Step();
    const int64_t base = Elapsed();
    s->SetPeriod(c.period, c.offset);
    std::vector<int> got;
    if (Take(*s) >= 0) got.push_back(0);
    for (int n = 1; n <= 13; ++n) {
      Step();
      if (Take(*s) >= 0) got.push_back(static_cast<int>(Elapsed() - base));
    }
    EXPECT_EQ(got, c.want);
    s->Unsubscribe();
  }
  EXPECT_EQ(ticker_->Dropped(), 0u);
}

TEST_F(TickerTest, PeriodZeroPausesUntilAPositivePeriod) {
  auto s = Sub("report");
  Step();
  s->SetPeriod(0, 0);  // withdraws the pending tick without counting it
  Steps(120);
  EXPECT_EQ(Take(*s), -1);
  s->SetPeriod(-5, 0);
  Steps(3);
  EXPECT_EQ(Take(*s), -1);
  s->SetPeriod(2, 0);
  Step();
  EXPECT_EQ(Take(*s), -1);
  Step();
  EXPECT_EQ(Take(*s), Elapsed());
  EXPECT_EQ(ticker_->Dropped(), 0u);
}

TEST_F(TickerTest, SubscribingTwiceReplacesTheFirstAndKeepsItsDrops) {
  auto first = Sub("task");
  Steps(3);  // two drops, one tick pending
  auto second = Sub("task");
  // The first consumer still gets its pending tick, then sees the end.
  EXPECT_EQ(first->C().Recv(), sync::TimePoint(seconds(kStart + 3)));
  EXPECT_EQ(first->C().Recv(), std::nullopt);
  Steps(2);
  EXPECT_EQ(ticker_->DroppedDetails()["task"], 3u);  // 2 carried over + 1
  // The replaced subscriber leaving must not remove its successor.
  first->Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("task"));
  second->Unsubscribe();
  EXPECT_FALSE(ticker_->IsSubscribed("task"));
  EXPECT_EQ(ticker_->Dropped(), 3u);  // totals survive unsubscribing
}

TEST_F(TickerTest, NukeClosesTheQueueButKeepsTheSubscription) {
  auto s = Sub("n");
  Step();
  s->Nuke();
  s->Nuke();
  Steps(3);
  EXPECT_EQ(Take(*s), 1);
  EXPECT_TRUE(s->C().drained());
  EXPECT_TRUE(ticker_->IsSubscribed("n"));
  EXPECT_FALSE(s->NukedByDroppedRate());
  EXPECT_EQ(ticker_->Dropped(), 0u);
}

TEST(TickerStop, FinishWaitsForTheLastUnsubscribe) {
  sync::ManualClock clock;
  {
    auto t = Ticker::New(seconds(1), seconds(1), clock);
    t->Stop();
    EXPECT_TRUE(t->Stopped());
    EXPECT_TRUE(t->StopCh().raised());
    EXPECT_TRUE(t->FinishCh().raised());  // nobody to wait for
    t->DriverDone().Wait();               // ends without waiting for its alignment point
  }
  auto t = Ticker::New(seconds(1), seconds(1), clock);
  auto a = t->Subscribe("a");
  auto dry = t->DrySubscribe("dry");
  EXPECT_TRUE(dry->C().drained());
  EXPECT_TRUE(t->IsSubscribed("dry"));
  auto& ch = a->C();
  clock.BlockUntilSleepers(1);
  clock.Advance(seconds(1));
  EXPECT_TRUE(ch.Recv());
  t->Stop();
  t->Stop();
  EXPECT_EQ(ch.Recv(), std::nullopt);
  auto late = t->Subscribe("late");
  EXPECT_TRUE(late->C().drained());
  a->Unsubscribe();
  late->Unsubscribe();
  late->Unsubscribe();
  EXPECT_FALSE(t->FinishCh().raised());  // the dry subscription holds it
  dry->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().raised());
  t->DriverDone().Wait();
  a->Nuke();  // harmless after the end
  a->SetPeriod(3, 0);
}

TEST_F(TickerTest, DroppedRateRuleClosesTheQueue) {
  // Each outcome is arranged before a base tick: 'S' = the queue was read
  // (a consumed tick), 'F' = it still holds the previous tick (a drop).
  struct Case {
    int rate;
    std::string outcomes;
    int nuked_at;  // index of the outcome that closes the queue, or -1
  };
  const std::string s27(27, 'S');
  const std::vector<Case> cases = {
      // 29 of the last 32 consumed: 90% is enough for a rate of 10.
      {10, s27 + "FSFSF", -1},
      // The next isolated drop leaves 28 of 32: 87% < 90%.
      {10, s27 + "FSFSF" + "SF", 33},
      // A run of drops counts once: never reading again is not enough.
      {10, "S" + std::string(100, 'F'), -1},
      // The rule looks only at full windows.
      {10, std::string(30, 'F') + "S", -1},
      {10, std::string(40, 'F'), -1},
      {10, std::string(16, 'S') + Repeat("FS", 8) + "F", 32},
      // Rates outside 1..99 turn the rule off.
      {0, std::string(20, 'S') + Repeat("SF", 30), -1},
      {100, std::string(20, 'S') + Repeat("SF", 30), -1},
  };
  Step();  // the aligned tick
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << " " << c.outcomes);
    auto s = Sub("r" + std::to_string(i));
    s->NukeOnDroppedRate(c.rate);
    int nuked_at = -1;
    for (std::size_t k = 0; k < c.outcomes.size() && nuked_at < 0; ++k) {
      if (c.outcomes[k] == 'S') Take(*s);
      Step();
      if (s->NukedByDroppedRate()) nuked_at = static_cast<int>(k);
    }
    EXPECT_EQ(nuked_at, c.nuked_at);
    if (nuked_at >= 0) {
      EXPECT_TRUE(s->C().drained());  // closed, the dropped tick not replaced
      EXPECT_TRUE(ticker_->IsSubscribed(s->Name()));
    }
    s->Unsubscribe();
  }
}

TEST_F(TickerTest, TurningTheRuleOffAndOnStartsAFreshWindow) {
  auto s = Sub("w");
  s->NukeOnDroppedRate(10);
  for (int i = 0; i < 40; ++i) {  // alternate drops and reads: 50%
    Step();
    if (i % 2) Take(*s);
    ASSERT_FALSE(s->NukedByDroppedRate()) << i;
    if (i == 20) s->NukeOnDroppedRate(0);
  }
  s->NukeOnDroppedRate(10);
  int ticks = 0;
  while (!s->NukedByDroppedRate() && ticks < 100) {
    Step();
    if (++ticks % 2 == 0) Take(*s);
  }
  EXPECT_GE(ticks, 32);  // not before a fresh window of 32 outcomes is full
  EXPECT_TRUE(s->NukedByDroppedRate());
}

TEST_F(TickerTest, DroppedDetailsTotalHidesASubscriberNamedTicker) {
  auto s = Sub("ticker");
  auto o = Sub("other");
  Steps(3);
  Take(*o);
  EXPECT_EQ(ticker_->DroppedDetails(),
            (std::map<std::string, uint64_t>{{"other", 2}, {"ticker", 4}}));
}

// Consumers on their own threads, as the agent's tasks are: each ends when
// its queue closes and unsubscribes; the finish signal waits for all.
TEST_F(TickerTest, ConsumerThreadsEndWhenTheTickerStops) {
  constexpr int kConsumers = 8;
  std::vector<std::shared_ptr<sync::Signal>> done;
  std::vector<int> received(kConsumers, 0);
  sync::Chan<int> first_ticks(kConsumers);
  for (int i = 0; i < kConsumers; ++i) {
    auto sub = ticker_->Subscribe("c" + std::to_string(i));
    if (i % 2) sub->SetPeriod(2, 1);
    done.push_back(sync::StartTask("consumer", [sub, &received, &first_ticks, i] {
      auto& ch = sub->C();
      while (auto t = ch.Recv()) {
        if (received[i]++ == 0) first_ticks.Send(i);
      }
      sub->Unsubscribe();
    }));
  }
  // C() runs on the consumer threads: keep ticking until each has a tick.
  for (int seen = 0; seen < kConsumers;) {
    Step();
    while (first_ticks.TryRecv()) ++seen;
  }
  Steps(10);
  EXPECT_FALSE(ticker_->FinishCh().raised());
  ticker_->Stop();
  ticker_->FinishCh().Wait();
  for (auto& d : done) d->Wait();
  for (int i = 0; i < kConsumers; ++i) EXPECT_GE(received[i], 1) << i;
}

TEST(TickerContext, CancellationStopsTheTicker) {
  sync::ManualClock clock;
  auto cancel = std::make_shared<sync::Signal>();
  auto t = Ticker::New(seconds(1), seconds(-1), clock)->WithContext(cancel);
  EXPECT_FALSE(t->Stopped());
  cancel->Raise();
  t->StopCh().Wait();
  t->FinishCh().Wait();
  t->DriverDone().Wait();

  // A ticker stopped on its own also ends its watcher.
  auto t2 =
      Ticker::New(seconds(1), seconds(-1), clock)->WithContext(std::make_shared<sync::Signal>());
  t2->Stop();
  t2->DriverDone().Wait();
}

}  // namespace
}  // namespace tw::polytick
