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
  ExpLoggerState(int maxFailCount, LineLogger logger, std::string logPrefix)
      : maxFailCount_(maxFailCount), logger_(std::move(logger)), logPrefix_(std::move(logPrefix)) {}

  // Given the tick time and the outcome of that tick's work. A failure is
  // counted; it is logged only when `t` is past the time of the next
  // allowed line, which then moves 2^n seconds ahead, n growing by one per
  // logged failure up to maxFailCount (so 2, 4, 8, ... up to 1024 seconds
  // with 10). A success resets the spacing. Returns err.ok().
  bool VerifyNoError(sync::TimePoint t, const Status& err);

  int failCount() const { return failCount_; }
  uint64_t totalFailCount() const { return totalFailCount_; }
  sync::TimePoint tsNextErrorLog() const { return tsNextErrorLog_; }

 private:
  int maxFailCount_;
  int failCount_ = 0;
  uint64_t totalFailCount_ = 0;
  sync::TimePoint tsNextErrorLog_{};
  LineLogger logger_;
  std::string logPrefix_;
};

}  // namespace tw::explogger
