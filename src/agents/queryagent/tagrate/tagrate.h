// The tag-rate detector: how fast new (name, value) tag pairs appear. A
// pair counts when it is new or has not been seen for `timeThreshold`
// seconds; the counts feed a rate detector.
//
// The memory of pairs is a fixed-size last-seen sketch, so a stream of
// distinct values costs no more than a stream of repeated ones.
#pragma once

#include <cstdint>
#include <string_view>

#include "agents/queryagent/ratedetector/ratedetector.h"
#include "core/errors/errors.h"
#include "core/stats/sketch/sketch.h"
#include "core/sync/clock.h"
#include "core/ts/ts.h"

namespace tw::tagrate {

class Detector {
 public:
  // A sketch sized by the larger of `capacity` and 2 x `rate` x
  // `timeThreshold` (the pairs a rate at the threshold brings within the
  // threshold time, twice over), and a rate detector with threshold `rate`.
  // Fails with the sketch's unsupported-size error.
  static Result<Detector> New(uint64_t capacity, ts::Ts time_threshold, double rate,
                              sync::Clock& clock = sync::Clock::Real());

  // A scrubbed tag pair met in the period stamped `t`.
  void AddTag(std::string_view name, std::string_view value, ts::Ts t);

  bool HighRate() const { return rate_.HighRate(); }
  bool Primed() const { return rate_.Primed(); }
  double PreviousAvgRate() const { return rate_.previousAvgRate(); }
  const ratedetector::Detector& rateDetector() const { return rate_; }
  std::size_t Bytes() const { return sketch_.Bytes(); }

 private:
  Detector(sketch::LastSeen32P s, ratedetector::Detector r, ts::Ts threshold)
      : sketch_(std::move(s)), rate_(r), time_threshold_(threshold) {}

  sketch::LastSeen32P sketch_;
  ratedetector::Detector rate_;
  ts::Ts time_threshold_;
};

}  // namespace tw::tagrate
