#include "agents/eventreporter/eventreporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/sync/task.h"
#include "log/log.h"
#include "log/testing/capture_sink.h"

namespace tw::eventreporter {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const polytick::Tick kT0{seconds(1'700'000'000)};

using log::testing::CaptureSink;

// Records what reaches the service as "<type>#<start>".
class FakeEvents final : public EventClient {
 public:
  Status Create(apiclient::Event& e) override {
    std::lock_guard<std::mutex> lk(mu_);
    sent_.push_back(e.Type + "#" + std::to_string(e.Start));
    if (fail)
      return Status::Error("HTTP Status Code: 500 Internal Server Error [sending 99 bytes]");
    return Status::Ok();
  }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_;
  }
  bool fail = false;

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
};

// Runs the task on hand-over queues: once a Send returns, the task has
// taken the value, and everything it did with earlier input is finished.
class ReporterTest : public ::testing::Test {
 protected:
  ReporterTest() {
    AddCommonType(std::string(kDatabaseConnectionError));
    log::SetLevel(log::INFO);
    log::SetSink(std::make_unique<CaptureSink>(log_));
  }
  ~ReporterTest() override {
    ticks_.Close();
    events_.Close();
    done_.Wait();
    log::SetSink(nullptr);
  }
  void Start(sync::Duration period = std::chrono::hours(1)) {
    sync::StartTask("sendEvents",
                    [this, period] { ReportEvents(client_, events_, ticks_, period, &done_); });
  }
  void Event(std::string type, uint32_t start) {
    apiclient::Event e;
    e.Type = std::move(type);
    e.Start = start;
    e.UUID = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(events_.Send(std::move(e)));
  }
  void Tick(sync::Duration since_t0) { ASSERT_TRUE(ticks_.Send(kT0 + since_t0)); }
  std::vector<std::string> Finish() {
    ticks_.Close();
    done_.Wait();
    return client_.sent();
  }

  FakeEvents client_;
  sync::Chan<apiclient::Event> events_{0};
  sync::Chan<polytick::Tick> ticks_{0};
  sync::Signal done_;
  std::shared_ptr<std::string> log_ = std::make_shared<std::string>();
};

const std::string kDb(kDatabaseConnectionError);

TEST_F(ReporterTest, CommonTypeWaitsForTickAndKeepsOnlyTheLatest) {
  Start();
  Event(kDb, 1);
  Event(kDb, 2);
  EXPECT_TRUE(client_.sent().empty());
  Tick(seconds(1));
  Tick(seconds(2));  // the first tick has been handled once this is taken
  EXPECT_THAT(client_.sent(), ElementsAre(kDb + "#2"));
  EXPECT_THAT(*log_, HasSubstr("created event 0123456789abcdef0123456789abcdef/2 (" + kDb + ")"));
  EXPECT_THAT(Finish(), ElementsAre(kDb + "#2"));
}

TEST_F(ReporterTest, OtherTypesGoOutAtOnce) {
  Start();
  Event("Agent Restart", 7);
  Event("Agent Restart", 8);  // taken only after the first was handled
  // No tick has come: the first went out on arrival (the second may have too).
  EXPECT_THAT(client_.sent(), ::testing::Contains("Agent Restart#7"));
}

TEST_F(ReporterTest, OneCommonEventPerResendPeriod) {
  Start();
  // One event a minute for three hours, each followed by a tick.
  for (uint32_t m = 0; m <= 180; ++m) {
    Event(kDb, m);
    Tick(minutes(m));
  }
  // A tick exactly one period after the last sending is not enough.
  EXPECT_THAT(Finish(), ElementsAre(kDb + "#0", kDb + "#61", kDb + "#122"));
}

TEST_F(ReporterTest, ClosingTicksFlushesPendingEventsWithinThePeriod) {
  Start();
  Event(kDb, 1);
  Tick(seconds(0));
  Event(kDb, 2);
  Tick(seconds(10));  // within the period: dropped
  Event(kDb, 3);
  Event("Other", 4);
  EXPECT_THAT(Finish(), ElementsAre(kDb + "#1", "Other#4", kDb + "#3"));
}

TEST_F(ReporterTest, ClosedEventQueueLeavesTicksRunning) {
  Start();
  Event(kDb, 1);
  events_.Close();
  Tick(seconds(0));
  Tick(seconds(1));
  EXPECT_FALSE(done_.raised());
  EXPECT_THAT(client_.sent(), ElementsAre(kDb + "#1"));
  Finish();
}

TEST_F(ReporterTest, FailedSendIsLoggedAndNotRetried) {
  client_.fail = true;
  Start();
  Event(kDb, 1);
  Tick(seconds(0));
  Tick(minutes(120));
  EXPECT_THAT(Finish(), ElementsAre(kDb + "#1"));
  EXPECT_THAT(*log_,
              ::testing::ContainsRegex(
                  "\\[WARN\\] pid\\[[0-9]+\\] error sending event to API: HTTP Status Code: 500 "
                  "Internal Server Error \\[sending 99 bytes\\]\n"));
  EXPECT_THAT(*log_, ::testing::Not(HasSubstr("created event")));
}

}  // namespace
}  // namespace tw::eventreporter
