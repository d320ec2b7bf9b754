/*
 * Tests the queue Chan and Signal. The cases cover order and draining after close, close waking a
 * blocked sender and a blocked receiver, hand-over at capacity zero, and no lost or repeated
 * values with several producers. They also cover a timed receive driven by a ManualClock. Each
 * task comes from StartTask and is joined by waiting on the signal it returns.
 */
#include "core/sync/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/sync/signal.h"
#include "core/sync/task.h"

namespace tw::sync {
namespace {

TEST(Chan, BufferedKeepsOrderAndDrainsAfterClose) {
  Chan<int> ch(3);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_TRUE(ch.TrySend(3));
  // Capacity 3 holds exactly three values, so the fourth TrySend returns false instead of
  // blocking.
  EXPECT_FALSE(ch.TrySend(4)) << "full queue must refuse";
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close()) << "second close reports it was closed";
  EXPECT_FALSE(ch.Send(5)) << "send on a closed queue drops the value";
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  // Once the queue is closed and its buffered values are taken, Recv returns nullopt instead of
  // blocking.
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_TRUE(ch.drained());
}

TEST(Chan, CloseWakesBlockedSenderAndReceiver) {
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Chan<int> empty(1);
  std::atomic<int> results{0};
  auto s = StartTask("sender", [&] {
    if (!full.Send(2)) ++results;
  });
  auto r = StartTask("receiver", [&] {
    if (!empty.Recv()) ++results;
  });
  // Either task may or may not be blocked when Close runs. The test passes both ways, since a Send
  // on a closed queue and a Recv on a closed, empty queue both report failure.
  full.Close();
  empty.Close();
  s->Wait();
  r->Wait();
  EXPECT_EQ(results.load(), 2);
}

TEST(Chan, HandOverWaitsForReceiver) {
  // At capacity zero nothing is buffered, so a value passes only to a receiver that is already
  // waiting.
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1)) << "no receiver waits yet";
  std::atomic<bool> sent{false};
  auto s = StartTask("sender", [&] {
    ch.Send(7);
    sent = true;
  });
  EXPECT_EQ(ch.Recv(), 7);
  s->Wait();
  EXPECT_TRUE(sent);
}

TEST(Chan, ManyProducersOneConsumerLoseNothing) {
  constexpr int kProducers = 4, kEach = 5000;
  Chan<int> ch(16);
  std::vector<std::shared_ptr<Signal>> done;
  for (int p = 0; p < kProducers; ++p) {
    done.push_back(StartTask("producer", [&, p] {
      for (int i = 0; i < kEach; ++i) ch.Send(p * kEach + i);
    }));
  }
  // Close must wait for every producer: a Send after Close would drop its value and the count
  // would fall short.
  auto closer = StartTask("closer", [&] {
    for (auto& d : done) d->Wait();
    ch.Close();
  });
  // Each value p * kEach + i is unique in 0..19999, so a value seen twice fails the ASSERT and a
  // lost one lowers count.
  std::vector<bool> seen(kProducers * kEach);
  int count = 0;
  while (auto v = ch.Recv()) {
    ASSERT_FALSE(seen[*v]);
    seen[*v] = true;
    ++count;
  }
  EXPECT_EQ(count, kProducers * kEach);
  closer->Wait();
}

TEST(Chan, RecvUntilTimesOutInSimulatedTime) {
  ManualClock clock;
  Chan<int> ch(1);
  RecvStatus status{};
  int out = 0;
  auto t = StartTask("recv", [&] {
    status = ch.RecvUntil(out, clock.Now() + std::chrono::seconds(10), clock);
  });
  // Advancing before the task parks would move time past an unregistered deadline. Waiting first
  // makes the 9-second step leave it asleep, and the 1-second step reach the 10-second deadline
  // exactly.
  clock.BlockUntilSleepers(1);
  clock.Advance(std::chrono::seconds(9));
  EXPECT_FALSE(t->raised());
  clock.Advance(std::chrono::seconds(1));
  t->Wait();
  EXPECT_EQ(status, RecvStatus::kTimeout);

  ch.TrySend(4);
  // A deadline equal to now still returns the buffered value rather than kTimeout.
  EXPECT_EQ(ch.RecvUntil(out, clock.Now(), clock), RecvStatus::kValue);
  EXPECT_EQ(out, 4);
  ch.Close();
  EXPECT_EQ(ch.RecvUntil(out, clock.Now() + std::chrono::hours(1), clock), RecvStatus::kClosed);
}

TEST(Signal, RaiseOnceWakesEveryWaiter) {
  Signal s;
  std::vector<std::shared_ptr<Signal>> done;
  for (int i = 0; i < 3; ++i) done.push_back(StartTask("waiter", [&] { s.Wait(); }));
  EXPECT_TRUE(s.Raise());
  EXPECT_FALSE(s.Raise());
  for (auto& d : done) d->Wait();
  EXPECT_TRUE(s.raised());
  ManualClock clock;
  // The signal is already raised, so WaitFor returns true without the manual clock ever moving.
  EXPECT_TRUE(s.WaitFor(std::chrono::seconds(1), clock));
}

}  // namespace
}  // namespace tw::sync
