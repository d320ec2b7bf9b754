/*
 * Implements the spacing of failure lines: a success clears both counters that schedule lines,
 * while a failure past the scheduled time raises the exponent, moves the schedule 2^n seconds
 * ahead and logs.
 */
#include "agents/sys/explogger/explogger.h"

#include <algorithm>
#include <chrono>

#include "log/log.h"

namespace tw::explogger {

LineLogger WarnLogger() {
  return [](const std::string& prefix, const Status& err) { log::Warnln(prefix, err); };
}

bool ExpLoggerState::VerifyNoError(sync::TimePoint t, const Status& err) {
  if (err.ok()) {
    fail_count_ = 0;
    ts_next_error_log_ = sync::TimePoint{};
    return true;
  }
  ++total_fail_count_;
  // Strictly after: a failure exactly at the scheduled time stays silent, while the zero time
  // point lets the first failure through.
  if (t > ts_next_error_log_) {
    fail_count_ = std::min(fail_count_ + 1, max_fail_count_);
    // Nanosecond time points hold about 2^33 seconds; the cap keeps real uses far below.
    const int shift = std::clamp(fail_count_, 0, 32);
    ts_next_error_log_ = t + std::chrono::seconds(int64_t{1} << shift);
    if (logger_) logger_(log_prefix_, err);
  }
  return false;
}

}  // namespace tw::explogger
