#include "core/uptime/uptime.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tw::uptime {
namespace {

using std::chrono::seconds;

// Moves simulated time one second at a time; once the task sleeps again it
// has handled the tick, so the count can be read without races.
TEST(Uptime, CountsWholeSecondsLessTheFirstTick) {
  sync::ManualClock clock;
  Counter c;
  auto stop = std::make_shared<sync::Signal>();
  auto done = c.Start(clock, stop);
  std::uint32_t at[11] = {};
  clock.BlockUntilSleepers(1);
  at[0] = c.Seconds();
  for (int s = 1; s <= 10; ++s) {
    clock.Advance(seconds(1));
    clock.BlockUntilSleepers(1);
    at[s] = c.Seconds();
  }
  stop->Raise();
  done->Wait();
  EXPECT_EQ(at[0], 0u);
  EXPECT_EQ(at[1], 0u);
  EXPECT_EQ(at[2], 1u);
  EXPECT_EQ(at[10], 9u);
}

TEST(Uptime, LateWakeUpCatchesUpOnTheGrid) {
  sync::ManualClock clock;
  Counter c;
  auto stop = std::make_shared<sync::Signal>();
  auto done = c.Start(clock, stop);
  clock.BlockUntilSleepers(1);
  clock.Advance(seconds(5));  // one jump: every missed tick still counts
  clock.BlockUntilSleepers(1);
  EXPECT_EQ(c.Seconds(), 4u);
  stop->Raise();
  done->Wait();
}

}  // namespace
}  // namespace tw::uptime
