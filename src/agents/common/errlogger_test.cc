/*
 * Checks ErrLogger against a manual clock and a captured log: how often repeats warn, debug-level
 * repeats at a zero interval, sticky versus non-sticky success, sameness decided by code, and
 * filtering by log level.
 */
#include "agents/common/errlogger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/testing/captured_log.h"

namespace tw::common {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ErrLoggerTest, RepeatedErrorWarnsOncePerInterval) {
  log::testing::CapturedLog log(log::INFO);
  sync::ManualClock clock;
  currentError ce = ErrLogger("sampleMetricsVT:", 60s, true, clock);
  Status err = Status::Error("stream ended");
  std::vector<int> new_at;
  // 151 updates one second apart, at 0 to 150 s. Warnings come at 0, 60 and 120 s, hence the three
  // lines.
  for (int sec = 0; sec <= 150; ++sec) {
    if (ce.Update(err)) new_at.push_back(sec);
    clock.Advance(1s);
  }
  EXPECT_THAT(new_at, ElementsAre(0));
  // At once, then exactly 60 s after the last warning.
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] sampleMetricsVT: stream ended",
                                       "[WARN] sampleMetricsVT: stream ended",
                                       "[WARN] sampleMetricsVT: stream ended"));
}

TEST(ErrLoggerTest, ZeroIntervalSendsRepeatsToDebug) {
  log::testing::CapturedLog log(log::DEBUG);
  sync::ManualClock clock;
  currentError ce = ErrLogger("", 0s, true, clock);
  EXPECT_TRUE(ce.Update(Status::Error("refused")));
  EXPECT_FALSE(ce.Update(Status::Error("refused")));
  // An empty prefix adds no blank.
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] refused", "[DEBUG] refused"));
}

TEST(ErrLoggerTest, SuccessForgetsOnlyWhenNotSticky) {
  struct Case {
    bool sticky;
    bool recurrence_is_new;
    std::vector<std::string> lines;
  };
  // Sticky: the success keeps "refused", so its return 2 s later is a silent repeat inside the 10
  // min interval. Non-sticky: it is new and warns again.
  const Case kCases[] = {
      {true, false, {"[WARN] ConnectToDB: refused"}},
      {false, true, {"[WARN] ConnectToDB: refused", "[WARN] ConnectToDB: refused"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sticky ? "sticky" : "not sticky");
    log::testing::CapturedLog log(log::INFO);
    sync::ManualClock clock;
    currentError ce = ErrLogger("ConnectToDB:", 10min, c.sticky, clock);
    EXPECT_TRUE(ce.Update(Status::Error("refused")));
    clock.Advance(1s);
    EXPECT_FALSE(ce.Update(Status::Ok()));
    clock.Advance(1s);
    EXPECT_EQ(ce.Update(Status::Error("refused")), c.recurrence_is_new);
    EXPECT_EQ(log.Lines(), c.lines);
  }
}

TEST(ErrLoggerTest, ErrorsWithTheSameCodeAreRepeats) {
  log::testing::CapturedLog log(log::INFO);
  sync::ManualClock clock;
  currentError ce = ErrLogger("p:", 1h, true, clock);
  EXPECT_TRUE(ce.Update(Status::Error("dial 10.0.0.1: refused", ErrorKind::kIO, "ECONNREFUSED")));
  // Same explicit code, different message: still a repeat.
  EXPECT_FALSE(ce.Update(Status::Error("dial 10.0.0.2: refused", ErrorKind::kIO, "ECONNREFUSED")));
  // No explicit code here, so the message is the code. It differs from "ECONNREFUSED", so this
  // error is new.
  EXPECT_TRUE(ce.Update(Status::Error("dial 10.0.0.1: timed out", ErrorKind::kTimeout)));
  EXPECT_THAT(log.Lines(),
              ElementsAre("[WARN] p: dial 10.0.0.1: refused", "[WARN] p: dial 10.0.0.1: timed out"));
  EXPECT_EQ(getErrorCode(Status::Ok()), "");
}

TEST(ErrLoggerTest, BelowWarningLevelLogsNothing) {
  log::testing::CapturedLog log(log::ERROR);
  sync::ManualClock clock;
  currentError ce = ErrLogger("p:", 1h, true, clock);
  // Update's answer does not depend on whether the warning is written; at ERROR level nothing is
  // written.
  EXPECT_TRUE(ce.Update(Status::Error("refused")));  // still reported as new
  EXPECT_THAT(log.Lines(), IsEmpty());
}

}  // namespace
}  // namespace tw::common
