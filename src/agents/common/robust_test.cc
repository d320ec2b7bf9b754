/*
 * Checks the default rate limit and grace period, and that work which throws is rerun until it
 * returns, each failure giving one warning line.
 */
#include "agents/common/robust.h"

#include <gtest/gtest.h>

#include <atomic>

#include "log/testing/captured_log.h"
#include "core/errors/errors.h"

namespace tw::common {
namespace {

TEST(GoRobustTest, RestartsWorkAndLogsFailuresAtWarning) {
  log::testing::CapturedLog log(log::INFO);
  EXPECT_EQ(RobustOptions().RateLimit, 1.0);
  EXPECT_EQ(RobustOptions().Timeout, std::chrono::seconds(5));
  std::atomic<int> calls{0};
  auto done = GoRobust("flaky", [&] {
    // Throws on the first two calls and returns on the third, which is why the test expects three
    // calls and two log lines.
    if (++calls <= 2) throw Failure("flaky failed");
  });
  done->Wait();
  EXPECT_EQ(calls.load(), 3);
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& l : lines) {
    EXPECT_EQ(l.rfind("[WARN] [sturdily] flaky failed\n", 0), 0u) << l;
  }
}

}  // namespace
}  // namespace tw::common
