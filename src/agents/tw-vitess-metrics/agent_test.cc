#include "agents/tw-vitess-metrics/agent.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/sync/task.h"

namespace tw::vitessagent {
namespace {

TEST(Cleanup, RunsStepsInOrderAndWaitsOnlyForStartedTasks) {
  Queues q;
  CleanupHooks hooks;
  std::vector<std::string> order;
  std::mutex mu;
  auto record = [&](const char* step) {
    return [&, step] {
      std::lock_guard<std::mutex> lk(mu);
      order.push_back(step);
    };
  };
  hooks.stop_ticker = record("stop_ticker");
  hooks.wait_ticker_finished = record("wait_ticker_finished");
  hooks.close_samples = record("close_samples");

  agentsignals::ProgressSlot progress;
  // Neither the sender, sample handling nor the connection bootstrap
  // started: their tokens let the clean-up through.
  EXPECT_TRUE(Cleanup(q, hooks, progress));
  EXPECT_TRUE(q.cancel_connect_to_db->raised());
  EXPECT_EQ(order,
            (std::vector<std::string>{"stop_ticker", "wait_ticker_finished", "close_samples"}));
  EXPECT_EQ(progress.Get(), "exitedConnectToDB");
}

TEST(Cleanup, WaitsForTheSenderOnceItsTokenWasTaken) {
  Queues q;
  CleanupHooks hooks;
  ASSERT_TRUE(q.send_to_aggr_exited->TryRecv());  // the sender started
  agentsignals::ProgressSlot progress;
  bool done = false;
  auto t = sync::StartTask("cleanup", [&] { done = Cleanup(q, hooks, progress); });
  // The clean-up parks at the sender's exit queue until the sender ends.
  while (progress.Get() != "sendToAggrExited") std::this_thread::yield();
  EXPECT_FALSE(t->raised());
  q.send_to_aggr_exited->Send(1);
  t->Wait();
  EXPECT_TRUE(done);
}

TEST(Cleanup, WaitsForAStartedConnectionBootstrapAndKeepsAnUnstartedOneOut) {
  {
    Queues q;
    ASSERT_TRUE(q.connect_to_db_exited->TryRecv());  // the bootstrap started
    agentsignals::ProgressSlot progress;
    bool done = false;
    auto t = sync::StartTask("cleanup", [&] { done = Cleanup(q, {}, progress); });
    // The bootstrap sees the cancellation and returns; only then the
    // clean-up completes.
    q.cancel_connect_to_db->Wait();
    EXPECT_FALSE(t->raised());
    q.connect_to_db_exited->Close();
    t->Wait();
    EXPECT_TRUE(done);
  }
  {
    // A shutdown during the start-up calls: the clean-up takes the token,
    // so the entry can no longer start the bootstrap.
    Queues q;
    agentsignals::ProgressSlot progress;
    EXPECT_TRUE(Cleanup(q, {}, progress));
    EXPECT_FALSE(q.connect_to_db_exited->TryRecv());
  }
}

// The sniffer link closes in its own task from the start; the query-sample
// queue, which its intake writes, closes only once it has.
TEST(Cleanup, ClosesTheQuerySampleQueueOnlyAfterTheSnifferLink) {
  Queues q;
  CleanupHooks hooks;
  sync::Signal closing;
  sync::Signal release;
  hooks.close_sniffer = [&] {
    closing.Raise();
    release.Wait();
  };
  agentsignals::ProgressSlot progress;
  bool done = false;
  auto t = sync::StartTask("cleanup", [&] { done = Cleanup(q, hooks, progress); });
  closing.Wait();
  while (progress.Get() != "connectionSevered") std::this_thread::yield();
  EXPECT_FALSE(q.query_samples->closed());
  release.Raise();
  t->Wait();
  EXPECT_TRUE(done);
  EXPECT_TRUE(q.query_samples->closed());
}

}  // namespace
}  // namespace tw::vitessagent
