#include "agents/queryagent/ratedetector/ratedetector.h"

#include <chrono>

#include <fmt/format.h>

namespace tw::ratedetector {

namespace {

int64_t unixSeconds(sync::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Whole buckets since the epoch.
int64_t bucketOf(int64_t s, int64_t width) { return s / width; }

}  // namespace

Detector::Detector(double threshold, sync::Clock& clock)
    : clock_(&clock), threshold_(threshold), startingTime_(unixSeconds(clock.Now())) {}

void Detector::Inc(double amount, int64_t t) {
  if (bucketOf(t, bucketWidth_) != bucketOf(currentTime_, bucketWidth_)) {
    if (previousAvgRate_ >= threshold_) {
      ++iterationsOverThreshold_;
    } else {
      iterationsOverThreshold_ = 0;
    }
    const double avg = numSeconds_ == 0 ? 0 : currentValue_ / numSeconds_;
    decay_ = avg - previousAvgRate_;
    previousAvgRate_ = avg;
    numSeconds_ = 0;
    currentValue_ = 0;
  }
  currentValue_ += amount;
  if (currentTime_ < t) numSeconds_ += 1;
  currentTime_ = t;
}

bool Detector::Primed() const {
  const int64_t buckets = (unixSeconds(clock_->Now()) - startingTime_) / bucketWidth_;
  return buckets >= 2 && (buckets >= 4 || iterationsOverThreshold_ == 0);
}

std::string Detector::String() const {
  return fmt::format("{:0.2f}\t{:0.2f}\t{}\t{}", previousAvgRate_, decay_,
                     iterationsOverThreshold_, HighRate());
}

}  // namespace tw::ratedetector
