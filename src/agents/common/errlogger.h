// A logger for an error that may repeat on every attempt (a peer that stays
// down): a new error is logged at warning level at once; the same error again
// is logged at most once per interval, or at debug level when the interval
// is zero. Errors are the same when their codes are (Status::code()).
//
// Not safe for concurrent use: each instance belongs to one task.
#pragma once

#include <string>

#include "core/errors/errors.h"
#include "core/sync/clock.h"

namespace tw::common {

class currentError;

// A new logger. A non-empty prefix gets one blank appended and goes before
// every logged text. When `sticky`, a success does not forget the last
// error, so its recurrence still counts as a repeat.
currentError ErrLogger(std::string prefix, sync::Duration interval, bool sticky,
                       sync::Clock& clock = sync::Clock::Real());

class currentError {
 public:
  // Reports the outcome of one attempt: an error, or ok for a success.
  // Returns true only when it has just logged a new error.
  bool Update(const Status& e);

 private:
  friend currentError ErrLogger(std::string, sync::Duration, bool, sync::Clock&);
  currentError(std::string prefix, sync::Duration interval, bool sticky, sync::Clock& clock)
      : prefix_(std::move(prefix)), interval_(interval), sticky_(sticky), clock_(&clock) {}

  std::string last_err_code_;  // empty when none
  std::string prefix_;
  sync::TimePoint last_log_{};
  sync::Duration interval_;  // 0: repeats go to the debug level
  bool sticky_;
  sync::Clock* clock_;
};

// The code that identifies `e`: its explicit code, else its message; empty
// for success.
std::string getErrorCode(const Status& e);

}  // namespace tw::common
