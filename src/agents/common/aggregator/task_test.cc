/*
 * Tests the aggregator task against local unix and UDP peers. ChooseAggregatorAddress runs against
 * a manual clock that the test thread drives step by step, so its retry timing is checked exactly
 * with no real waiting. SendToAggregator is checked end to end: the frames it sends, its check-in,
 * its health reports and its last report line. The fixture runs the selection on a worker thread,
 * moves the clock 300 ms each time that thread sleeps, and counts those moves in steps_.
 */
#include "agents/common/aggregator/task.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/aggregator/testing/decoder.h"
#include "core/aggregator/testing/peers.h"
#include "core/health/testing/recorder.h"
#include "log/log.h"
#include "log/testing/captured_log.h"

namespace tw::aggregator {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using telemetry::Sample;

class ChooseAddress : public ::testing::Test {
 protected:
  std::string Logged() { return log_.Text(); }
  // Runs the selection on its own thread; `between` is called while the
  // selection sleeps, before each 300 ms step, until it returns.
  Result<std::string> Run(const std::vector<std::string>& addrs,
                          const std::function<void(int step)>& between) {
    std::optional<Result<std::string>> got;
    std::atomic<bool> done{false};
    std::thread th([&] {
      got.emplace(ChooseAggregatorAddress(addrs, clock_));
      done = true;
    });
    for (int step = 0;; ++step) {
      while (!done && clock_.Sleepers() == 0) std::this_thread::yield();
      // Checked before calling `between`, so a finished selection is not given one more step.
      if (done) break;
      between(step);
      clock_.Advance(kSelectRetry);
      steps_ = step + 1;
    }
    th.join();
    return *got;
  }

  sync::ManualClock clock_;
  int steps_ = 0;
  log::testing::CapturedLog log_;
};

TEST_F(ChooseAddress, RetriesTheFirstForFourSecondsThenTriesEachOnce) {
  testing::TempDir dir;
  testing::UdpPeer udp;
  const std::string sock = dir.File("absent.sock");
  // The socket file is never created, so its write fails. "no-port" fails earlier, when the client
  // is made. The UDP peer takes the zero-byte datagram, so it is chosen.
  auto r = Run({sock, "no-port", udp.Address()}, [](int) {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, udp.Address());
  EXPECT_EQ(steps_, 14);  // tries at 0, 0.3, ... 3.9 s; gives up at 4.2 s
  const std::string logged = Logged();
  EXPECT_NE(logged.find(fmt::format(
                "Ignoring aggregator URI {}: UnixClient.Write: cannot connect\n", sock)),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Ignoring aggregator URI no-port: address no-port: missing port in "
                        "address\n"),
            std::string::npos);
  EXPECT_NE(logged.find(fmt::format("Using aggregator URI {}\n", udp.Address())),
            std::string::npos);
  EXPECT_EQ(udp.Recv(), "") << "the probe is an empty datagram";
}

TEST_F(ChooseAddress, AnAggregatorThatAppearsWithinTheBudgetIsUsed) {
  testing::TempDir dir;
  const std::string sock = dir.File("late.sock");
  std::unique_ptr<testing::UnixListener> listener;
  // `between(step)` runs while the clock stands at step × 0.3 s. At step 12 that is 3.6 s, so the
  // listener exists before the try at 3.9 s.
  auto r = Run({sock, "127.0.0.1:1"}, [&](int step) {
    if (step == 12) listener = std::make_unique<testing::UnixListener>(sock);  // at 3.9 s
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, sock);
  EXPECT_EQ(steps_, 13);
}

TEST_F(ChooseAddress, NoneUsable) {
  // After the budget this only address is dropped, none is left, and the error is returned.
  auto r = Run({"/nonexistent/agg.sock"}, [](int) {});
  EXPECT_EQ(r.status().message(), "No valid aggregator URIs");
}

TEST(SendToAggregator, RunsTheChosenSenderUntilTheQueueCloses) {
  testing::TempDir dir;
  const std::string sock = dir.File("agg.sock");
  testing::UnixListener listener(sock);
  testing::CapturingReportLog report;
  std::vector<std::string> started;
  auto health = std::make_shared<health::testing::Recorder>();
  sync::ManualClock clock;

  AggregatorTaskConfig cfg;
  cfg.addresses = {sock};
  // The self-metric's name comes from this, with '-' turned into '_' (see the record name checked
  // below).
  cfg.agent_name = "tw-vitess-metrics";
  cfg.clock = &clock;
  cfg.log = &report;
  cfg.health = [&](const std::string& name) {
    started.push_back(name);
    return health;
  };
  sync::Chan<Sample> in(1);
  sync::Chan<int> exited(1);
  std::thread th([&] { SendToAggregator(cfg, in, exited); });

  Sample s;
  s.Host = 3;
  s.Timestamp = 99;
  s.Points.Set("host.status.up", 1, 'g');
  in.Send(std::move(s));
  // The first accepted connection is the probe's zero-byte write. The sender's stream is the
  // second.
  listener.Accept();  // the probe's connection
  auto frames = testing::DecodeFrames(testing::ReadFrame(listener.Accept()));
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].records.size(), 2u);
  EXPECT_EQ(frames[0].records[1].name, "agents.tw_vitess_metrics.metrics_sent.count");

  in.Close();
  // Closing `in` ends the sender, which then puts its one value into `exited`.
  EXPECT_TRUE(exited.Recv().has_value());
  th.join();
  EXPECT_EQ(started, (std::vector<std::string>{"aggregator.SendToAggregator"}));
  // "ok" once the address is in use, then "exit" when the task returns.
  EXPECT_EQ(health->reports(), (std::vector<std::string>{"ok", "exit"}));
  ASSERT_FALSE(report.Lines().empty());
  EXPECT_EQ(report.Lines().back().rfind(
                fmt::format("sendGobsToAggregatorStream({}) (exiting): cntMetrics=2", sock), 0),
            0u);
}

TEST(SendToAggregator, TextGoesOverUdpAndNeverOverAUnixSocket) {
  testing::UdpPeer udp;
  testing::TempDir dir;
  const std::string sock = dir.File("agg.sock");
  testing::UnixListener listener(sock);
  sync::ManualClock clock;
  AggregatorTaskConfig cfg;
  cfg.binary = false;
  cfg.clock = &clock;
  cfg.log = nullptr;

  // Capacity 2 lets the sample be queued and the channel closed before the call, so
  // SendToAggregator runs on this thread and returns after draining it.
  sync::Chan<Sample> in(2);
  sync::Chan<int> exited(1);
  Sample s;
  s.Points.Set("q", 2, 'c');
  in.Send(std::move(s));
  in.Close();
  cfg.addresses = {udp.Address()};
  SendToAggregator(cfg, in, exited);
  EXPECT_EQ(udp.Recv(), "");  // the probe
  // A text point goes out as "name value type" plus a newline.
  EXPECT_EQ(udp.Recv(), "q 2 c\n");
  EXPECT_TRUE(exited.TryRecv().has_value());

  // Text needs UDP: a unix socket address is a configuration that can
  // never work, so the agent stops with a line saying what to change
  // instead of restarting the sender for ever.
  cfg.addresses = {sock};
  cfg.clock = &sync::Clock::Real();
  EXPECT_EXIT(SendToAggregator(cfg, in, exited), ::testing::ExitedWithCode(1),
              "plain over unix socket not yet supported: .* needs --aggr-bin-proto=true or a UDP "
              "aggregator address");
}

}  // namespace
}  // namespace tw::aggregator
