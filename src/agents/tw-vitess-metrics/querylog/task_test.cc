#include "agents/tw-vitess-metrics/querylog/task.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agents/tw-vitess-metrics/vitess/connect.h"
#include "core/sync/task.h"
#include "log/log.h"
#include "log/testing/capture_sink.h"
#include "xnet/testing/servers.h"

namespace tw::querylog {
namespace {

std::string Fixture(const std::string& name) {
  const char* root = std::getenv("TW_TEST_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/testdata/vitess/querylog/" + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Serves `body` once as the query log, then the connection ends.
xnet::testing::TcpServer OneShotLog(const std::string& body) {
  return xnet::testing::TcpServer([body](int fd) {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
    xnet::testing::WriteAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
  });
}

// The whole off-host path on a recorded vtgate log: per log second, the
// query totals count exactly the log's queries of that second; when the
// stream ends the agent is asked to shut down.
TEST(StartMonitoringQuerylog, RecordedLogBecomesPerSecondMetrics) {
  setenv("TZ", "UTC", 1);
  tzset();
  internal::ResetLocalTimeCache();
  const std::string log_text = Fixture("vtgate.txt");

  // Independent count: Execute lines per end-time second.
  std::map<std::string, int> per_second;
  for (std::size_t p = 0; p < log_text.size();) {
    std::size_t nl = log_text.find('\n', p);
    std::string line = log_text.substr(p, nl - p);
    p = nl + 1;
    std::vector<std::string> f;
    for (std::size_t q = 0;;) {
      std::size_t t = line.find('\t', q);
      f.push_back(line.substr(q, t - q));
      if (t == std::string::npos) break;
      q = t + 1;
    }
    if (f[0] == "Execute") ++per_second[f[6].substr(0, 19)];
  }
  ASSERT_GE(per_second.size(), 3u);

  xnet::testing::TcpServer srv = OneShotLog(log_text);
  auto out = std::make_shared<std::string>();
  log::SetSink(std::make_unique<log::testing::CaptureSink>(out));

  sync::Chan<telemetry::Sample> samples(400);
  auto cancel = std::make_shared<sync::Signal>();
  std::atomic<int> interrupts{0};
  MonitorTask task;
  task.tablet = false;
  task.connect = [&]() -> std::shared_ptr<vitess::vitessDB> {
    auto db = vitess::NewVitessDB(srv.address());
    return db.ok() ? std::shared_ptr<vitess::vitessDB>(std::move(*db)) : nullptr;
  };
  task.cancel = cancel;
  task.samples = &samples;
  task.interrupt = [&] { ++interrupts; };
  auto done = sync::StartTask("querylog", [&] { StartMonitoringQuerylog(std::move(task)); });
  done->Wait();
  cancel->Raise();
  samples.Close();
  log::SetSink(nullptr);

  EXPECT_EQ(interrupts.load(), 1);
  EXPECT_NE(out->find("startMonitoringQuerylog failed: EOF\n"), std::string::npos) << *out;

  // Every second but the last has ended (the next one began) and was sent,
  // stamped with the second that ended it.
  std::map<std::string, double> got;
  while (auto s = samples.TryRecv()) {
    const telemetry::Specimen* tput = s->Points.Find("host.totals.queries.tput");
    if (tput == nullptr) continue;
    std::time_t t = s->Timestamp;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    got[buf] = tput->Value;
  }
  std::map<std::string, double> want;
  for (auto it = per_second.begin(); std::next(it) != per_second.end(); ++it) {
    want[std::next(it)->first] = it->second;
  }
  EXPECT_EQ(got, want);
}

TEST(StreamTimeoutFor, OnlyAWholePositiveNumberWithinTheDefaultShortensIt) {
  const struct {
    const char* knob;
    std::chrono::milliseconds want;
  } cases[] = {
      {nullptr, kStreamTimeout},
      {"", kStreamTimeout},
      {"1500", std::chrono::milliseconds(1500)},
      {"1", std::chrono::milliseconds(1)},
      {"600000", kStreamTimeout},
      {"600001", kStreamTimeout},
      {"0", kStreamTimeout},
      {"-5", kStreamTimeout},
      {"2s", kStreamTimeout},
      {" 100", kStreamTimeout},
      {"99999999999999999999999", kStreamTimeout},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StreamTimeoutFor(c.knob), c.want) << (c.knob ? c.knob : "(unset)");
  }
}

TEST(StartMonitoringQuerylog, NoConnectionNoTask) {
  sync::Chan<telemetry::Sample> samples(1);
  auto cancel = std::make_shared<sync::Signal>();
  bool interrupted = false;
  MonitorTask task;
  task.connect = [] { return std::shared_ptr<vitess::vitessDB>(); };
  task.cancel = cancel;
  task.samples = &samples;
  task.interrupt = [&] { interrupted = true; };
  StartMonitoringQuerylog(std::move(task));
  EXPECT_FALSE(interrupted);
}

}  // namespace
}  // namespace tw::querylog
