#include "agents/common/errlogger.h"

#include "log/log.h"

namespace tw::common {

currentError ErrLogger(std::string prefix, sync::Duration interval, bool sticky,
                       sync::Clock& clock) {
  if (!prefix.empty()) prefix.push_back(' ');
  return currentError(std::move(prefix), interval, sticky, clock);
}

std::string getErrorCode(const Status& e) { return e.ok() ? std::string() : e.code(); }

bool currentError::Update(const Status& e) {
  if (e.ok()) {
    if (!sticky_ && !lastErrCode_.empty()) {
      lastErrCode_.clear();
      lastLog_ = sync::TimePoint{};
    }
    return false;
  }
  std::string code = getErrorCode(e);
  sync::TimePoint now = clock_->Now();
  if (code == lastErrCode_) {
    if (interval_ > sync::Duration::zero()) {
      if (now - lastLog_ >= interval_) {
        lastLog_ = now;
        log::Warn(prefix_ + e.message());
      }
    } else {
      log::Debug(prefix_ + e.message());
    }
    return false;
  }
  lastErrCode_ = std::move(code);
  lastLog_ = now;
  log::Warn(prefix_ + e.message());
  return true;
}

}  // namespace tw::common
