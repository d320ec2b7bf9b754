/*
 * Runs a work function in a loop, catching any exception it throws, and feeds 1/d, the inverse of
 * the seconds between failures, into a moving average. When that average stays above the rate
 * limit for a full Timeout, a give-up action runs. Run passes one that writes the message to
 * standard error and exits with status 2. RunWithGiveUp instead returns the failure count if the
 * action comes back.
 */
#include "sturdily/sturdily.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "log/log.h"
#include "core/text/text.h"
#include "sturdily/ewma.h"
#include "sturdily/stack.h"

namespace tw::sturdily {

namespace {

constexpr int kGiveUpExitCode = 2;

void WriteStderr(std::string_view text) { log::WriteStderr(text); }

// A plain time-stamped line on standard error, independent of where the
// process log goes.
void StderrLine(const std::string& text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  WriteStderr(line);
}

void GiveUpAndExit(const std::string& message) {
  log::ExitWithStderr(kGiveUpExitCode, "fatal error: " + message + "\n");
}

RunOptions WithDefaults(std::optional<RunOptions> opts) {
  RunOptions o;
  if (opts) o = std::move(*opts);
  // Zero means "use the default", so a limit or a timeout of exactly 0 cannot be chosen.
  if (o.RateLimit == 0) o.RateLimit = 1.0;
  if (o.Timeout == sync::Duration::zero()) o.Timeout = std::chrono::seconds(1);
  if (!o.Logger) o.Logger = StderrLine;
  return o;
}

// The timeout in seconds doubles as the average's age. Exactly 30 s picks the fixed-decay average.
// The default 1 s gives a decay of 2/(1+1) = 1, so after the warm-up the average is just the
// latest 1/d. The variable average reads 0 during warm-up, so no excess can start before the
// eleventh failure.
std::unique_ptr<MovingAverage> NewAverage(sync::Duration timeout) {
  double age = std::chrono::duration<double>(timeout).count();
  if (age == 30) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(age);
}

}  // namespace

int Run(const std::function<void()>& work, std::optional<RunOptions> opts, sync::Clock& clock) {
  return internal::RunWithGiveUp(work, std::move(opts), clock, GiveUpAndExit);
}

namespace internal {

int RunWithGiveUp(const std::function<void()>& work, std::optional<RunOptions> opts,
                  sync::Clock& clock, const GiveUpFn& give_up) {
  const RunOptions o = WithDefaults(std::move(opts));
  std::unique_ptr<MovingAverage> rate = NewAverage(o.Timeout);
  int failures = 0;
  // Starting from Now makes the first failure's interval run from the start of the call.
  sync::TimePoint last_failure = clock.Now();
  sync::TimePoint excess_start{};
  bool within_limit = true;
  bool within_grace = true;

  for (;;) {
    std::string what;
    std::string stack;
    try {
      work();
      return failures;
    } catch (const std::exception& e) {
      what = e.what();
      if (o.PrintStack) stack = CallStack();
    } catch (...) {
      what = "unknown failure";
      if (o.PrintStack) stack = CallStack();
    }

    ++failures;
    sync::TimePoint now = clock.Now();
    double d = std::chrono::duration<double>(now - last_failure).count();
    // Two failures at the same instant (or a clock stepped back) say
    // nothing about the rate.
    if (d > 0) {
      rate->Add(1 / d);
      if (rate->Value() > o.RateLimit) {
        // excess_start moves only when an excess begins. For example, with limit 1 and timeout 1
        // s, an excess entered at t = 5 lets a failure at 5.5 retry, while one at 6.0 gives up
        // because 6.0 is not less than 6.0.
        if (within_limit) excess_start = now;
        within_grace = now < excess_start + o.Timeout;
        within_limit = false;
      } else {
        within_limit = true;
      }
    }
    last_failure = now;

    // When d ≤ 0 neither flag changes, so the previous failure's verdict stands.
    if (!within_limit && !within_grace) {
      give_up(fmt::format("giving up after {} errors at {:.2f}/sec since {}", failures,
                          rate->Value(), text::FormatTime(excess_start)));
      return failures;
    }
    if (o.PrintStack) o.Logger(fmt::format("[sturdily] {}\n{}", what, stack));
    // The pause goes through `clock`, like Now, so a simulated clock controls both.
    if (o.RetryDelay > sync::Duration::zero()) clock.SleepFor(o.RetryDelay);
  }
}

}  // namespace internal

}  // namespace tw::sturdily
