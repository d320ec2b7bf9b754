/*
 * Decides for each reported outcome whether it is a new error, a repeat to rate-limit, or a
 * success that forgets the last error.
 */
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
    // Only a non-sticky logger forgets. Resetting last_log_ as well makes the next error count as
    // new.
    if (!sticky_ && !last_err_code_.empty()) {
      last_err_code_.clear();
      last_log_ = sync::TimePoint{};
    }
    return false;
  }
  std::string code = getErrorCode(e);
  sync::TimePoint now = clock_->Now();
  // A repeat with a 60 s interval after a warning at 0 s warns again at 60 s, then at 120 s.
  if (code == last_err_code_) {
    if (interval_ > sync::Duration::zero()) {
      if (now - last_log_ >= interval_) {
        last_log_ = now;
        log::Warn(prefix_ + e.message());
      }
    } else {
      log::Debug(prefix_ + e.message());
    }
    return false;
  }
  // A different code takes over and starts its own interval from now.
  last_err_code_ = std::move(code);
  last_log_ = now;
  log::Warn(prefix_ + e.message());
  return true;
}

}  // namespace tw::common
