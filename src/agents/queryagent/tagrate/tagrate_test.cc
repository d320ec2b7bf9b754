#include "agents/queryagent/tagrate/tagrate.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::tagrate {
namespace {

constexpr ts::Ts kStart = 1'700'000'010;  // the start of a 90-second bucket

TEST(TagRate, APairCountsWhenNewOrUnseenForTheThreshold) {
  sync::ManualClock clock{sync::TimePoint(std::chrono::seconds(kStart))};
  auto d = Detector::New(7500, 60, 10, clock);
  ASSERT_TRUE(d.ok());
  struct Step {
    const char* name;
    const char* value;
    ts::Ts at;
    double counted;  // the open bucket's sum afterwards
  };
  const Step steps[] = {
      {"app", "web", kStart, 1},
      {"app", "api", kStart + 1, 2},       // another value is another pair
      {"app", "web", kStart + 59, 2},      // seen 59 s ago; the sighting renews it
      {"route", "web", kStart + 59, 3},    // another name is another pair
      {"app", "api", kStart + 61, 4},      // unseen for 60 s
      {"app", "web", kStart + 89, 4},      // last seen 30 s ago
  };
  for (const Step& s : steps) {
    d->AddTag(s.name, s.value, s.at);
    EXPECT_EQ(d->rateDetector().currentValue(), s.counted) << s.name << "=" << s.value << "@" << s.at;
  }
}

TEST(TagRate, DistinctValuesEverySecondBecomeAHighRate) {
  sync::ManualClock clock{sync::TimePoint(std::chrono::seconds(kStart))};
  auto d = Detector::New(7500, 60, 10, clock);
  ASSERT_TRUE(d.ok());
  int n = 0;
  for (ts::Ts t = kStart; t < kStart + 4 * 90; ++t) {
    for (int i = 0; i < 20; ++i) d->AddTag("trace", "v" + std::to_string(n++), t);
    d->AddTag("app", "web", t);  // a stable pair adds nearly nothing
  }
  EXPECT_FALSE(d->HighRate());  // the fourth bucket is still open
  d->AddTag("trace", "next", kStart + 4 * 90);  // a new pair closes the bucket
  EXPECT_TRUE(d->HighRate()) << d->rateDetector().String();
  EXPECT_NEAR(d->PreviousAvgRate(), 20, 0.1);
}

TEST(TagRate, OversizedSketchIsRefused) {
  EXPECT_EQ(Detector::New(2'000'000, 60, 10).status().message(), sketch::kUnsupportedSize);
  EXPECT_EQ(Detector::New(7500, 60, 20'000).status().message(), sketch::kUnsupportedSize);
}

}  // namespace
}  // namespace tw::tagrate
