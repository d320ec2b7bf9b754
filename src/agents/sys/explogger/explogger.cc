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
    failCount_ = 0;
    tsNextErrorLog_ = sync::TimePoint{};
    return true;
  }
  ++totalFailCount_;
  if (t > tsNextErrorLog_) {
    failCount_ = std::min(failCount_ + 1, maxFailCount_);
    // Nanosecond time points hold about 2^33 seconds; the cap keeps real uses far below.
    const int shift = std::clamp(failCount_, 0, 32);
    tsNextErrorLog_ = t + std::chrono::seconds(int64_t{1} << shift);
    if (logger_) logger_(logPrefix_, err);
  }
  return false;
}

}  // namespace tw::explogger
