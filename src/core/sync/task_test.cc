#include "core/sync/task.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tw::sync {
namespace {

// A failure escaping a plain task reaches the failure handler with the
// task's name, whatever was thrown, and the task's done signal still rises.
TEST(StartTask, EscapingFailuresReachTheHandler) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> calls;
  };
  auto seen = std::make_shared<Seen>();
  SetTaskFailureHandler([seen](const std::string& task, const std::string& what) {
    std::lock_guard<std::mutex> lk(seen->mu);
    seen->calls.push_back(task + ": " + what);
  });
  struct Case {
    const char* name;
    std::function<void()> fn;
    const char* want;  // empty: no call
  };
  const Case cases[] = {
      {"runtime", [] { throw std::runtime_error("boom"); }, "runtime: boom"},
      {"other", [] { throw 42; }, "other: unknown failure"},
      {"clean", [] {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lk(seen->mu);
      seen->calls.clear();
    }
    StartTask(c.name, c.fn)->Wait();
    std::lock_guard<std::mutex> lk(seen->mu);
    if (*c.want == '\0') {
      EXPECT_TRUE(seen->calls.empty());
    } else {
      EXPECT_EQ(seen->calls, std::vector<std::string>{c.want});
    }
  }
  SetTaskFailureHandler(nullptr);
}

// Without a handler the process still says what happened before it ends.
TEST(StartTaskDeathTest, WithoutAHandlerAPanicLineIsWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SetTaskFailureHandler(nullptr);
        StartTask("doomed", [] { throw std::runtime_error("lost"); })->Wait();
      },
      "PANIC: lost \\(task doomed\\)");
}

}  // namespace
}  // namespace tw::sync
