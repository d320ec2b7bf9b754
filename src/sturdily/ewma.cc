/*
 * Updates the two moving averages: one with a fixed weight of 2/31, and one that takes a plain
 * mean of ten values before its decay applies.
 */
#include "sturdily/ewma.h"

namespace tw::sturdily {

namespace {
constexpr double kSimpleDecay = 2.0 / 31.0;  // an age of 30
}

void SimpleEWMA::Add(double x) {
  // Exactly 0, including after Set(0), counts as empty, so the next value is taken as it is.
  if (value_ == 0) {
    value_ = x;
  } else {
    value_ = x * kSimpleDecay + value_ * (1 - kSimpleDecay);
  }
}

void VariableEWMA::Add(double x) {
  if (count_ < kWarmup) {
    ++count_;
    value_ += x;
  } else if (count_ == kWarmup) {
    ++count_;
    value_ /= kWarmup;
    value_ = value_ * (1 - decay_) + x * decay_;
  } else {
    value_ = (1 - decay_) * value_ + x * decay_;
  }
}

void VariableEWMA::Set(double v) {
  value_ = v;
  if (count_ <= kWarmup) count_ = kWarmup + 1;
}

}  // namespace tw::sturdily
