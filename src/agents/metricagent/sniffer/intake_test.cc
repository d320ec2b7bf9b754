#include "agents/metricagent/sniffer/intake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "agents/metricagent/sniffer/testing/encode.h"
#include "core/health/testing/recorder.h"
#include "log/testing/captured_log.h"

namespace tw::sniffer {
namespace {

using ::testing::ElementsAre;

std::vector<apiclient::QuerySample> Numbered(int n) {
  std::vector<apiclient::QuerySample> out;
  for (int i = 1; i <= n; ++i) {
    apiclient::QuerySample s;
    s.Query = static_cast<std::uint64_t>(i);
    s.Text = "select " + std::to_string(i);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::uint64_t> Drain(SampleQueue& q) {
  std::vector<std::uint64_t> ids;
  while (auto s = q.TryRecv()) ids.push_back(s->Query);
  return ids;
}

// Nobody reads the queue while 300 records arrive: 256 are queued, the
// 257th starts one warning, and once there is room again (the reader takes
// one just before record 301) the next record queued reports the 44 lost.
TEST(SampleIntake, FullQueueLosesRecordsAndSaysHowMany) {
  log::testing::CapturedLog log;
  const std::string stream = testing::EncodeSamples(Numbered(301));
  MemorySource conn(stream);
  SampleQueue queue(256);
  IntakeOptions opts;
  opts.callback = [&](const apiclient::QuerySample& s) {
    if (s.Query == 301) queue.TryRecv();
  };
  health::testing::Recorder health;
  HandleSampleConn(conn, queue, opts, health);

  EXPECT_THAT(log.Lines(),
              ElementsAre("[WARN] collectQuerySamples: cannot queue sample",
                          "[INFO] collectQuerySamples: queued sample successfully after discarding 44",
                          "[WARN] error reading sample: EOF"));
  std::vector<std::uint64_t> want;
  for (std::uint64_t i = 2; i <= 256; ++i) want.push_back(i);
  want.push_back(301);
  EXPECT_EQ(Drain(queue), want);

  const std::vector<std::string> reports = health.reports();
  ASSERT_EQ(reports.size(), 302u);
  EXPECT_EQ(std::count(reports.begin(), reports.begin() + 256, "ok"), 256);
  EXPECT_EQ(std::count(reports.begin() + 256, reports.begin() + 300, "error:cannot queue sample"),
            44);
  EXPECT_EQ(reports[300], "ok");
  EXPECT_EQ(reports[301], "error:EOF");
}

// With --disable-sampling records are dropped (the task still reports Ok)
// until the run-time sample text flag is set.
TEST(SampleIntake, SamplingGate) {
  log::testing::CapturedLog log;
  std::atomic<bool> dyn{false};
  IntakeOptions opts;
  opts.disable_sampling = true;
  opts.dyn_sample_text = &dyn;
  // The flag is set (signal 51) while the intake waits for record 3.
  struct FlipAfter final : ByteSource {
    FlipAfter(std::string data, std::size_t at, std::atomic<bool>& flag)
        : data(std::move(data)), at(at), flag(flag) {}
    Result<std::size_t> Read(char* buf, std::size_t n) override {
      if (pos >= at) flag = true;
      const std::size_t k = std::min(n, (pos < at ? at : data.size()) - pos);
      std::memcpy(buf, data.data() + pos, k);
      pos += k;
      return k;
    }
    std::string data;
    std::size_t pos = 0;
    std::size_t at;
    std::atomic<bool>& flag;
  };
  const auto records = Numbered(3);
  const std::string head = testing::SampleDefinitions() + testing::SampleMessage(records[0]) +
                           testing::SampleMessage(records[1]);
  FlipAfter conn(head + testing::SampleMessage(records[2]), head.size(), dyn);
  SampleQueue queue(256);
  health::testing::Recorder health;
  HandleSampleConn(conn, queue, opts, health);
  EXPECT_EQ(Drain(queue), std::vector<std::uint64_t>{3});
  EXPECT_THAT(health.reports(), ElementsAre("ok", "ok", "ok", "error:EOF"));
}

// A stream cut inside a record: the records before it are queued, then one
// warning, Error, and the check-in state exits.
TEST(SampleIntake, BrokenStreamEndsTheIntake) {
  log::testing::CapturedLog log;
  std::string stream = testing::EncodeSamples(Numbered(2));
  stream.resize(stream.size() - 3);
  MemorySource conn(stream);
  SampleQueue queue(256);
  auto health = std::make_shared<health::testing::Recorder>();
  std::vector<std::string> started;
  CollectQuerySamples(conn, queue, IntakeOptions{}, [&](const std::string& name) {
    started.push_back(name);
    return health;
  });
  EXPECT_THAT(started, ElementsAre("collectQuerySamples"));
  EXPECT_EQ(Drain(queue), std::vector<std::uint64_t>{1});
  EXPECT_THAT(health->reports(), ElementsAre("ok", "error:unexpected EOF", "exit"));
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] error reading sample: unexpected EOF"));
}

}  // namespace
}  // namespace tw::sniffer
