#include "agents/queryagent/ratedetector/ratedetector.h"

#include <gtest/gtest.h>

namespace tw::ratedetector {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kStart = 1'700'000'010;  // a multiple of 90

// `perSecond` increments in every second of [from, to).
void Feed(Detector& d, int64_t from, int64_t to, int per_second) {
  for (int64_t s = from; s < to; ++s) {
    for (int i = 0; i < per_second; ++i) d.Inc(1, s);
  }
}

TEST(RateDetector, AveragesOverActiveSecondsOfClosedBuckets) {
  sync::ManualClock clock{sync::TimePoint(std::chrono::seconds(kStart))};
  Detector d(10, clock);
  // A burst of 100 in one second and silence for the rest of the bucket
  // reads as 100 a second; the open bucket is not averaged yet.
  for (int i = 0; i < 100; ++i) d.Inc(1, kStart + 5);
  EXPECT_EQ(d.previousAvgRate(), 0);
  d.Inc(1, kStart + 90);
  EXPECT_EQ(d.previousAvgRate(), 100);
  EXPECT_EQ(d.decay(), 100);
  EXPECT_EQ(d.iterationsOverThreshold(), 0);  // the bucket before was below
  EXPECT_EQ(d.String(), "100.00\t100.00\t0\tfalse");
}

TEST(RateDetector, HighAfterThreeBucketsInARowAndNotWhileFalling) {
  sync::ManualClock clock{sync::TimePoint(std::chrono::seconds(kStart))};
  Detector d(10, clock);
  struct Step {
    int rate;  // per second in the bucket that is then closed
    int64_t iterations;
    bool high;
  };
  // Each row fills one bucket; the next bucket's first increment closes it
  // and judges the bucket before it against the threshold.
  const Step steps[] = {
      {20, 0, false},  // the first judged bucket held nothing
      {20, 1, false}, {20, 2, false}, {20, 3, true},
      {10, 4, false},  // still at the threshold, but the average fell by 10
      {10, 5, true},   // steady at the threshold
      {5, 6, false},   // falling again: not high, though still counted
      {5, 0, false},   // a bucket under the threshold starts the count again
  };
  int64_t bucket = kStart;
  for (const Step& s : steps) {
    Feed(d, bucket, bucket + 90, s.rate);
    bucket += 90;
    d.Inc(0, bucket);
    EXPECT_EQ(d.iterationsOverThreshold(), s.iterations) << bucket;
    EXPECT_EQ(d.HighRate(), s.high) << bucket << " " << d.String();
  }
}

TEST(RateDetector, PrimedAfterTwoBucketsOrFourWhenAlreadyOver) {
  sync::ManualClock clock{sync::TimePoint(std::chrono::seconds(kStart))};
  Detector quiet(10, clock);
  Detector busy(10, clock);
  Feed(busy, kStart, kStart + 90, 20);
  busy.Inc(1, kStart + 90);
  Feed(busy, kStart + 90, kStart + 180, 20);
  busy.Inc(1, kStart + 180);
  ASSERT_EQ(busy.iterationsOverThreshold(), 1);

  clock.Advance(179s);
  EXPECT_FALSE(quiet.Primed());
  clock.Advance(1s);
  EXPECT_TRUE(quiet.Primed());
  EXPECT_FALSE(busy.Primed());
  clock.Advance(179s);
  EXPECT_FALSE(busy.Primed());
  clock.Advance(1s);
  EXPECT_TRUE(busy.Primed());
}

}  // namespace
}  // namespace tw::ratedetector
