/*
 * Tests RunShutdown and ExitLine: the message and exit-line text for a clean run, the extra status
 * for incomplete, throwing and absent clean-ups, and the call stack logged after a throw. It also
 * covers the timeout path, driven by a manual clock.
 */
#include "agents/signals/shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>

#include "core/errors/errors.h"
#include "core/sync/signal.h"
#include "core/sync/task.h"
#include "log/testing/captured_log.h"

namespace tw::agentsignals {
namespace {

using namespace std::chrono_literals;

HandlerParams Params() {
  HandlerParams p;
  p.agent_name = "tw-vitess-metrics";
  p.version = "1.2.3";
  return p;
}

TEST(Shutdown, EventAndCleanCleanup) {
  HandlerParams p = Params();
  std::string sent;
  // The sender runs on another task, but RunShutdown waits for event_sent, which is raised after
  // the send, so `sent` is set by the time of the check.
  p.send_shutdown_event = [&](const std::string& m) { sent = m; };
  p.cleanup = [](int, ProgressSlot&) { return true; };
  ShutdownOutcome out = RunShutdown(p, SIGTERM);
  EXPECT_EQ(sent, "tw-vitess-metrics 1.2.3 stopped: signal received (terminated)");
  EXPECT_EQ(ExitLine(p, SIGTERM, out),
            "tw-vitess-metrics version 1.2.3 exiting on terminated [event:sent] [extra:clean]");
}

TEST(Shutdown, OutcomeOfCleanupResults) {
  struct Case {
    const char* name;
    std::function<bool(int, ProgressSlot&)> cleanup;
    const char* extra;
  };
  const Case cases[] = {
      {"incomplete", [](int, ProgressSlot&) { return false; }, "[extra:dirty]"},
      {"throws", [](int, ProgressSlot&) -> bool { throw Failure("boom"); }, "[extra:panic]"},
      {"absent", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerParams p = Params();
    p.send_shutdown_event = [](const std::string&) {};
    p.cleanup = c.cleanup;
    EXPECT_EQ(RunShutdown(p, SIGINT).extra_status, c.extra);
  }
}

// A failing clean-up says what failed and where: the failure's line is
// followed by the call stack, one frame a line.
TEST(Shutdown, CleanupPanicCarriesTheCallStack) {
  for (bool standard : {true, false}) {
    SCOPED_TRACE(standard);
    HandlerParams p = Params();
    if (standard) {
      p.cleanup = [](int, ProgressSlot&) -> bool { throw Failure("boom"); };
    } else {
      // Throwing an int rather than a std::exception exercises the catch-all branch and its
      // "unknown failure" text.
      p.cleanup = [](int, ProgressSlot&) -> bool { throw 7; };
    }
    // The capture starts before RunShutdown, so the clean-up task's log lines land in it.
    log::testing::CapturedLog log;
    EXPECT_EQ(RunShutdown(p, SIGTERM).extra_status, "[extra:panic]");
    const std::string text = log.Text();
    const std::string head =
        std::string("EXIT CLEANUP PANIC: ") + (standard ? "boom" : "unknown failure") + "\n";
    const std::size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string stack = text.substr(at + head.size());
    // At least the frames of the clean-up task and the thread it runs on.
    EXPECT_GE(std::count(stack.begin(), stack.end(), '\n'), 2) << text;
  }
}

TEST(Shutdown, StuckCleanupAndSilentApiTimeOutWithProgress) {
  sync::ManualClock clock;
  // Shared with the stuck tasks, which outlive the handler that gives up on
  // them; `release` lets them end after the test.
  auto release = std::make_shared<sync::Signal>();
  auto stuck = std::make_shared<sync::Signal>();
  HandlerParams p = Params();
  // The sender blocks until release, so the event cannot be sent before the deadline.
  p.send_shutdown_event = [release](const std::string&) { release->Wait(); };
  p.cleanup = [release, stuck](int, ProgressSlot& progress) {
    progress.Set("sendToAggrExited");
    // `stuck` tells the test that the progress text is already set before the clock moves.
    stuck->Raise();
    release->Wait();
    return true;
  };
  ShutdownOutcome out;
  auto handler = sync::StartTask("handler", [&] { out = RunShutdown(p, SIGTERM, 5500ms, clock); });
  stuck->Wait();
  // Waits until the handler's select is sleeping on the manual clock, so the advances below can
  // wake it at the deadline of start plus 5500 ms.
  clock.BlockUntilSleepers(1);
  clock.Advance(5499ms);
  EXPECT_FALSE(handler->raised());
  clock.Advance(1ms);
  handler->Wait();
  // Releasing only after the handler has returned lets the abandoned tasks finish; the signals
  // they captured are shared pointers and stay alive.
  release->Raise();
  EXPECT_EQ(out.event_status, "[event:timeout]");
  EXPECT_EQ(out.extra_status, "[extra:timeout:sendToAggrExited]");
}

}  // namespace
}  // namespace tw::agentsignals
