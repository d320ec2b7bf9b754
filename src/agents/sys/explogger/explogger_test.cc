/*
 * Checks ExpLoggerState with second-granular time points and a Recorder whose logger stores each
 * line as prefix, space and message. One test fails every second for 6000 ticks and measures the
 * gaps between logged ticks; the other shows that a success makes the next failure log at once
 * again.
 */
#include "agents/sys/explogger/explogger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tw::explogger {
namespace {

using std::chrono::seconds;

sync::TimePoint At(int64_t s) { return sync::TimePoint(seconds(s)); }

struct Recorder {
  std::vector<std::string> lines;
  LineLogger Logger() {
    return [this](const std::string& prefix, const Status& err) {
      lines.push_back(prefix + " " + err.message());
    };
  }
};

TEST(ExpLogger, FailingEverySecondIsLoggedWithDoublingGapsUpToTheCap) {
  Recorder rec;
  ExpLoggerState st(10, rec.Logger(), "getDebugVars:");
  std::vector<int64_t> logged;
  for (int64_t t = 1000; t < 1000 + 6000; ++t) {
    const std::size_t before = rec.lines.size();
    EXPECT_FALSE(st.VerifyNoError(At(t), Status::Error("connection refused")));
    if (rec.lines.size() != before) logged.push_back(t);
  }
  // The next line is allowed strictly after t + 2^n, so with one tick per
  // second the gaps are 2^n + 1.
  const std::vector<int64_t> want_gaps = {3, 5, 9, 17, 33, 65, 129, 257, 513, 1025, 1025, 1025};
  ASSERT_GE(logged.size(), want_gaps.size() + 1);
  for (std::size_t i = 0; i < want_gaps.size(); ++i) {
    EXPECT_EQ(logged[i + 1] - logged[i], want_gaps[i]) << "gap " << i;
  }
  // The first failure logs immediately because the initial next-log time is the zero point.
  EXPECT_EQ(logged.front(), 1000);
  EXPECT_EQ(st.totalFailCount(), 6000u);
  // The exponent stops at the cap of 10, so the gaps settle at 1025 ticks.
  EXPECT_EQ(st.failCount(), 10);
  EXPECT_EQ(rec.lines.front(), "getDebugVars: connection refused");
}

TEST(ExpLogger, SuccessResetsTheSpacing) {
  Recorder rec;
  ExpLoggerState st(10, rec.Logger(), "p:");
  for (int64_t t = 0; t < 40; ++t) st.VerifyNoError(At(100 + t), Status::Error("e"));
  const std::size_t during = rec.lines.size();
  EXPECT_EQ(during, 5u);  // at 100, 103, 108, 117, 134

  EXPECT_TRUE(st.VerifyNoError(At(141), Status::Ok()));
  EXPECT_EQ(st.failCount(), 0);
  EXPECT_EQ(st.tsNextErrorLog(), sync::TimePoint{});

  // The first failure after a success is logged at once, the next after 2 s.
  st.VerifyNoError(At(142), Status::Error("e"));
  st.VerifyNoError(At(144), Status::Error("e"));
  st.VerifyNoError(At(145), Status::Error("e"));
  // 142 logs and schedules 144; 144 is not past 144 and stays silent; 145 logs, giving two lines.
  EXPECT_EQ(rec.lines.size(), during + 2);
  // 40 earlier failures plus 3 here; the success is not counted.
  EXPECT_EQ(st.totalFailCount(), 43u);
}

}  // namespace
}  // namespace tw::explogger
