/*
 * Exercises Select. One ready case runs per Wait, and a closed queue counts as ready with nothing.
 * A value sent from another task wakes the selector, and a raised signal beats a pending timer.
 * The timer fires only when the ManualClock reaches its deadline.
 */
#include "core/sync/select.h"

#include <gtest/gtest.h>

#include <string>

#include "core/sync/task.h"

namespace tw::sync {
namespace {

using std::chrono::seconds;

TEST(Select, RunsExactlyOneReadyCase) {
  Chan<int> a(2), b(2);
  a.TrySend(1);
  b.TrySend(2);
  int fired = 0, sum = 0;
  for (int i = 0; i < 2; ++i) {
    // Both queues hold a value and each Wait runs one handler, so two rounds give fired 2 and sum
    // 1+2=3 whichever case the rotation tries first.
    Select()
        .Recv<int>(a, [&](std::optional<int> v) { ++fired, sum += *v; })
        .Recv<int>(b, [&](std::optional<int> v) { ++fired, sum += *v; })
        .Wait();
  }
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(sum, 3);
  // Both values are consumed and the queue is open, so Poll finds no ready case.
  EXPECT_FALSE(Select().Recv<int>(a, [](std::optional<int>) {}).Poll());
}

TEST(Select, ClosedQueueIsReadyWithNothing) {
  Chan<int> a(1);
  a.Close();
  bool closed = false;
  Select().Recv<int>(a, [&](std::optional<int> v) { closed = !v; }).Wait();
  EXPECT_TRUE(closed);
}

TEST(Select, WakesOnValueFromAnotherTask) {
  // With capacity zero, Send completes only once the selector takes the value, so t has a receiver
  // to hand it to.
  Chan<std::string> in(0);
  Signal stop;
  std::string got;
  auto t = StartTask("selector", [&] {
    Select()
        .Recv<std::string>(in, [&](std::optional<std::string> v) { got = *v; })
        .OnSignal(stop, [&] { got = "stopped"; })
        .Wait();
  });
  EXPECT_TRUE(in.Send("tick"));
  t->Wait();
  EXPECT_EQ(got, "tick");
}

TEST(Select, StopSignalBeatsTimer) {
  ManualClock clock;
  Chan<int> in(1);
  Signal stop;
  std::string got;
  auto t = StartTask("selector", [&] {
    Select(clock)
        .Recv<int>(in, [&](std::optional<int>) { got = "value"; })
        .OnSignal(stop, [&] { got = "stop"; })
        .After(seconds(30), [&] { got = "timer"; })
        .Wait();
  });
  // Waits until the selector is parked on its 30-second timer, so the raise must wake a blocked
  // Select rather than be seen by its first poll.
  clock.BlockUntilSleepers(1);
  stop.Raise();
  t->Wait();
  EXPECT_EQ(got, "stop");
}

TEST(Select, TimerFiresInSimulatedTime) {
  ManualClock clock;
  Chan<int> in(1);
  std::string got;
  auto t = StartTask("selector", [&] {
    Select(clock)
        .Recv<int>(in, [&](std::optional<int>) { got = "value"; })
        .After(seconds(30), [&] { got = "timer"; })
        .Wait();
  });
  clock.BlockUntilSleepers(1);
  // Twenty-nine seconds leave the deadline ahead; the final second reaches it exactly.
  clock.Advance(seconds(29));
  EXPECT_FALSE(t->raised());
  clock.Advance(seconds(1));
  t->Wait();
  EXPECT_EQ(got, "timer");
}

}  // namespace
}  // namespace tw::sync
