/*
 * Keeps one open bucket of increments and closes it lazily when Inc sees a later bucket, turning
 * it into an average, the change from the previous average and a run count. Primed measures clock
 * time since construction in whole buckets.
 */
#include "agents/queryagent/ratedetector/ratedetector.h"

#include <chrono>

#include <fmt/format.h>

namespace tw::ratedetector {

namespace {

int64_t UnixSeconds(sync::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Whole buckets since the epoch.
int64_t BucketOf(int64_t s, int64_t width) { return s / width; }

}  // namespace

Detector::Detector(double threshold, sync::Clock& clock)
    : clock_(&clock), threshold_(threshold), starting_time_(UnixSeconds(clock.Now())) {}

void Detector::Inc(double amount, int64_t t) {
  // The run count judges the average closed at the previous boundary before that average is
  // replaced, so the count lags one bucket behind the newest average.
  if (BucketOf(t, bucket_width_) != BucketOf(current_time_, bucket_width_)) {
    if (previous_avg_rate_ >= threshold_) {
      ++iterations_over_threshold_;
    } else {
      iterations_over_threshold_ = 0;
    }
    const double avg = num_seconds_ == 0 ? 0 : current_value_ / num_seconds_;
    decay_ = avg - previous_avg_rate_;
    previous_avg_rate_ = avg;
    num_seconds_ = 0;
    current_value_ = 0;
  }
  current_value_ += amount;
  // Only a forward step in time adds an active second; further increments in the same second do
  // not.
  if (current_time_ < t) num_seconds_ += 1;
  current_time_ = t;
}

bool Detector::Primed() const {
  const int64_t buckets = (UnixSeconds(clock_->Now()) - starting_time_) / bucket_width_;
  return buckets >= 2 && (buckets >= 4 || iterations_over_threshold_ == 0);
}

std::string Detector::String() const {
  return fmt::format("{:0.2f}\t{:0.2f}\t{}\t{}", previous_avg_rate_, decay_,
                     iterations_over_threshold_, HighRate());
}

}  // namespace tw::ratedetector
