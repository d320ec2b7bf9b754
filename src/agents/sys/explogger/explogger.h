// An error logger that spaces out repeated failures exponentially, for
// periodic tasks whose every tick may fail the same way (an endpoint that is
// down must not write a log line per second for hours).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/errors/errors.h"
#include "core/sync/clock.h"

namespace tw::explogger {

// Writes one log line made of the prefix and the error.
using LineLogger = std::function<void(const std::string& prefix, const Status& err)>;

// The warning-level line "<prefix> <error>" of the process log.
LineLogger WarnLogger();

class ExpLoggerState {
 public:
  ExpLoggerState(int max_fail_count, LineLogger logger, std::string log_prefix)
      : max_fail_count_(max_fail_count), logger_(std::move(logger)), log_prefix_(std::move(log_prefix)) {}

  // Given the tick time and the outcome of that tick's work. A failure is
  // counted; it is logged only when `t` is past the time of the next
  // allowed line, which then moves 2^n seconds ahead, n growing by one per
  // logged failure up to maxFailCount (so 2, 4, 8, ... up to 1024 seconds
  // with 10). A success resets the spacing. Returns err.ok().
  bool VerifyNoError(sync::TimePoint t, const Status& err);

  int failCount() const { return fail_count_; }
  uint64_t totalFailCount() const { return total_fail_count_; }
  sync::TimePoint tsNextErrorLog() const { return ts_next_error_log_; }

 private:
  int max_fail_count_;
  int fail_count_ = 0;
  uint64_t total_fail_count_ = 0;
  sync::TimePoint ts_next_error_log_{};
  LineLogger logger_;
  std::string log_prefix_;
};

}  // namespace tw::explogger
