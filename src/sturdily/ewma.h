// Exponentially weighted moving averages of a stream of values, used by the
// robust runner to follow a task's failure rate.
#pragma once

#include <cstdint>

namespace tw::sturdily {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  virtual double Value() const = 0;
  virtual void Set(double v) = 0;
};

// The average for an age of 30 values: the first value is taken as it is,
// each later one weighs 2/31.
class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double x) override;
  double Value() const override { return value_; }
  void Set(double v) override { value_ = v; }

 private:
  double value_ = 0;
};

// An average with a chosen decay (2 / (1 + age)). It reports 0 until it has
// seen more than kWarmup values; the first kWarmup values are averaged
// plainly and seed it.
class VariableEWMA final : public MovingAverage {
 public:
  static constexpr std::uint8_t kWarmup = 10;

  explicit VariableEWMA(double age) : decay_(2 / (age + 1)) {}

  void Add(double x) override;
  double Value() const override { return count_ <= kWarmup ? 0 : value_; }
  // Replaces the value and ends the warm-up.
  void Set(double v) override;

 private:
  double decay_;
  double value_ = 0;
  std::uint8_t count_ = 0;
};

}  // namespace tw::sturdily
