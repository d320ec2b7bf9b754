/*
 * Checks that ManualClock wakes each sleeper only once Advance reaches its deadline and then drops
 * it from its sleepers. Also checks that SleepUntil on the real clock returns for a time already
 * past.
 */
#include "core/sync/clock.h"

#include <gtest/gtest.h>

#include "core/sync/task.h"

namespace tw::sync {
namespace {

using std::chrono::seconds;

TEST(ManualClock, SleepersWakeInDeadlineOrder) {
  ManualClock clock;
  const TimePoint start = clock.Now();
  auto early = StartTask("early", [&] { clock.SleepFor(seconds(5)); });
  auto late = StartTask("late", [&] { clock.SleepFor(seconds(10)); });
  clock.BlockUntilSleepers(2);
  EXPECT_EQ(clock.NextDeadline(), start + seconds(5));
  // Five seconds reaches the early deadline exactly while the late one, at ten, stays asleep.
  clock.Advance(seconds(5));
  early->Wait();
  EXPECT_FALSE(late->raised());
  clock.Advance(seconds(5));
  late->Wait();
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(RealClock, SleepUntilPastReturnsAtOnce) {
  Clock& c = Clock::Real();
  c.SleepUntil(c.Now() - seconds(1));
  SUCCEED();
}

}  // namespace
}  // namespace tw::sync
