// The robust runner: runs a task's work function again each time a failure
// escapes it, and ends the process when failures keep coming faster than a
// limit for longer than a grace period.
//
// A failure is any exception leaving the work function. The failure rate is
// followed by a moving average of 1/d, d being the seconds since the
// previous failure (or since Run started). Once the average is above
// RateLimit, Timeout is the grace period: the first failure that finds the
// average still above the limit after it makes Run give up, which writes
// "giving up after N errors at R/sec since T" to standard error and exits.
// An average back at or below the limit ends the excess; a later one starts
// a new grace period.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/sync/clock.h"

namespace tw::sturdily {

struct RunOptions {
  // Failures per second above which the task is in excess. 0 means 1.0.
  double RateLimit = 0;
  // How long the rate may stay in excess, and the age of the moving average
  // in seconds (an age of exactly 30 s uses the fixed-decay average). 0 means
  // one second.
  sync::Duration Timeout{0};
  // Pause before the work function runs again after a failure; 0 for none.
  sync::Duration RetryDelay{0};
  // Log every failure with the call stack, as "[sturdily] <failure>\n<stack>".
  bool PrintStack = false;
  // Where failure lines go; empty means a time-stamped line on standard
  // error.
  std::function<void(const std::string&)> Logger;
};

// Runs `work` until it returns normally and returns how many failures it
// had. Without options: RateLimit 1.0, Timeout 1 s, no stack printing. Does
// not return when it gives up. Each call keeps its own rate state.
int Run(const std::function<void()>& work, std::optional<RunOptions> opts = std::nullopt,
        sync::Clock& clock = sync::Clock::Real());

namespace internal {

// What Run does when it gives up, given the message; the real one writes it
// to standard error and exits with status 2.
using GiveUpFn = std::function<void(const std::string& message)>;

// Run with a replaceable give-up action. If `give_up` returns, Run returns
// the failure count at once: lets tests follow the give-up rule in
// simulated time inside their own process.
int RunWithGiveUp(const std::function<void()>& work, std::optional<RunOptions> opts,
                  sync::Clock& clock, const GiveUpFn& give_up);

}  // namespace internal

}  // namespace tw::sturdily
