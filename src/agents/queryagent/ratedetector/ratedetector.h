// A rate detector: averages how often something happens per active second
// over fixed 90-second buckets and says when that average has stayed at or
// above a threshold for several buckets in a row.
//
// Buckets close lazily, at the first increment of a later bucket; a bucket
// with no increments at all is never seen. The average of a bucket is its
// sum divided by the number of distinct seconds that had increments, so a
// burst followed by silence still reads as the burst's rate.
#pragma once

#include <cstdint>
#include <string>

#include "core/sync/clock.h"

namespace tw::ratedetector {

inline constexpr int64_t kBucketWidth = 90;  // seconds

class Detector {
 public:
  // `clock` gives the creation time and the "now" of Primed; it must
  // outlive the detector.
  explicit Detector(double threshold, sync::Clock& clock = sync::Clock::Real());

  // Adds `amount` at Unix second `t`.
  void Inc(double amount, int64_t t);

  // Enough closed buckets to judge: two whole buckets since creation, or
  // four when a bucket was already over the threshold (a rate high from the
  // very start needs the longer look).
  bool Primed() const;
  // Three buckets in a row at or above the threshold, and the last average
  // not falling by more than 0.5.
  bool HighRate() const { return iterations_over_threshold_ >= 3 && decay_ > -0.5; }
  // "<previousAvgRate>\t<decay>\t<iterations>\t<HighRate>", averages with
  // two decimals.
  std::string String() const;

  double previousAvgRate() const { return previous_avg_rate_; }
  double decay() const { return decay_; }
  int64_t iterationsOverThreshold() const { return iterations_over_threshold_; }
  double currentValue() const { return current_value_; }  // the open bucket's sum

 private:
  sync::Clock* clock_;
  double threshold_;
  int64_t bucket_width_ = kBucketWidth;
  int64_t starting_time_;
  int64_t current_time_ = 0;
  double current_value_ = 0;
  double num_seconds_ = 0;
  double previous_avg_rate_ = 0;
  double decay_ = 0;
  int64_t iterations_over_threshold_ = 0;
};

}  // namespace tw::ratedetector
