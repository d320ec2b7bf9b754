#include "sturdily/sturdily.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/errors.h"
#include "core/sync/task.h"

namespace tw::sturdily {
namespace {

using namespace std::chrono_literals;

// The give-up text shows local time; the expectations are written for UTC.
class UtcEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
};
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

// 2023-11-14 22:13:20 UTC.
const sync::TimePoint kStart{std::chrono::seconds(1'700'000'000)};

struct Outcome {
  int failures = 0;
  std::optional<std::string> gave_up;
};

// Runs a work function that fails once per entry of `gaps`, each time after
// moving the clock on by that gap, and returns normally when the gaps run
// out.
Outcome Simulate(std::vector<sync::Duration> gaps, std::optional<RunOptions> opts) {
  sync::ManualClock clock(kStart);
  std::deque<sync::Duration> left(gaps.begin(), gaps.end());
  Outcome out;
  out.failures = internal::RunWithGiveUp(
      [&] {
        if (left.empty()) return;
        clock.Advance(left.front());
        left.pop_front();
        throw Failure("boom");
      },
      std::move(opts), clock, [&](const std::string& msg) { out.gave_up = msg; });
  return out;
}

std::vector<sync::Duration> Repeat(std::vector<sync::Duration> v, int n, sync::Duration gap) {
  v.insert(v.end(), static_cast<std::size_t>(n), gap);
  return v;
}

RunOptions Agent() {
  RunOptions o;
  o.RateLimit = 1;
  o.Timeout = 5s;
  return o;
}

TEST(RunTest, GiveUpRule) {
  struct Case {
    const char* name;
    std::vector<sync::Duration> gaps;
    std::optional<RunOptions> opts;
    int failures;
    const char* gave_up;  // nullptr: returned normally
  };
  RunOptions zeros;  // RateLimit 0 and Timeout 0 take the defaults
  RunOptions thirty = Agent();
  thirty.Timeout = 30s;
  const Case kCases[] = {
      {"returns at once", {}, Agent(), 0, nullptr},
      {"ten fast failures are only warm-up", Repeat({}, 10, 1ms), Agent(), 10, nullptr},
      {"slow failures never exceed", Repeat({}, 200, 2s), Agent(), 200, nullptr},
      // The 11th failure finds 10/s; the first failure 5 s after it gives up.
      {"steady excess", Repeat({}, 100, 100ms), Agent(), 61,
       "giving up after 61 errors at 10.00/sec since 2023-11-14 22:13:21.1 +0000 UTC"},
      // Over the limit at 9.9 s, back under at 11.9 s, over again at 13.7 s:
      // the grace period counts from 13.7 s.
      {"falling back resets the excess", Repeat(Repeat(Repeat({}, 11, 900ms), 1, 2s), 20, 900ms),
       Agent(), 20,
       "giving up after 20 errors at 1.10/sec since 2023-11-14 22:13:33.7 +0000 UTC"},
      // Failures at the same instant leave the average and the excess alone:
      // were 1/0 added, the last ten would end in a give-up.
      {"zero gaps change nothing", Repeat(Repeat(Repeat({}, 20, 2s), 100, 0s), 10, 2s), Agent(),
       130, nullptr},
      // No options: limit 1/s, grace 1 s.
      {"defaults", Repeat({}, 100, 100ms), std::nullopt, 21,
       "giving up after 21 errors at 10.00/sec since 2023-11-14 22:13:21.1 +0000 UTC"},
      {"zero fields take the defaults", Repeat({}, 100, 100ms), zeros, 21,
       "giving up after 21 errors at 10.00/sec since 2023-11-14 22:13:21.1 +0000 UTC"},
      // An age of 30 s uses the average without warm-up: in excess from the
      // first failure.
      {"thirty-second age", Repeat({}, 400, 100ms), thirty, 301,
       "giving up after 301 errors at 10.00/sec since 2023-11-14 22:13:20.1 +0000 UTC"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome out = Simulate(c.gaps, c.opts);
    EXPECT_EQ(out.failures, c.failures);
    if (c.gave_up == nullptr) {
      EXPECT_FALSE(out.gave_up.has_value()) << *out.gave_up;
    } else {
      EXPECT_EQ(out.gave_up.value_or("<none>"), c.gave_up);
    }
  }
}

TEST(RunTest, LogsEachFailureWithStack) {
  sync::ManualClock clock(kStart);
  std::vector<std::string> lines;
  RunOptions o = Agent();
  o.PrintStack = true;
  o.Logger = [&](const std::string& s) { lines.push_back(s); };
  int calls = 0;
  int failures = sturdily::Run(
      [&] {
        clock.Advance(1s);
        ++calls;
        if (calls == 1) throw Failure("first");
        if (calls == 2) throw 42;  // not an exception class
      },
      o, clock);
  EXPECT_EQ(failures, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[sturdily] first\n", 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("[sturdily] first\n").size()) << "no call stack";
  EXPECT_EQ(lines[1].rfind("[sturdily] unknown failure\n", 0), 0u) << lines[1];

  o.PrintStack = false;
  lines.clear();
  calls = 0;
  EXPECT_EQ(sturdily::Run([&] { if (++calls < 3) throw Failure("quiet"); }, o, clock), 2);
  EXPECT_TRUE(lines.empty());
}

TEST(RunTest, RetryDelayWaitsOnTheClock) {
  sync::ManualClock clock(kStart);
  RunOptions o = Agent();
  o.RetryDelay = 3s;
  std::atomic<int> calls{0};
  std::atomic<int> result{-1};
  auto done = sync::StartTask("retry", [&] {
    result = sturdily::Run([&] { if (++calls == 1) throw Failure("once"); }, o, clock);
  });
  clock.BlockUntilSleepers(1);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(clock.NextDeadline(), kStart + 3s);
  clock.Advance(3s);
  done->Wait();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(result.load(), 1);
}

TEST(RunDeathTest, GivingUpEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    sync::ManualClock clock(kStart);
    sturdily::Run(
        [&] {
          clock.Advance(100ms);
          throw Failure("boom");
        },
        std::nullopt, clock);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(2),
              "giving up after 21 errors at 10.00/sec since 2023-11-14 22:13:21.1 \\+0000 UTC");
}

}  // namespace
}  // namespace tw::sturdily
