// The filters of the sampling chain, and the chain the sampling task builds.
#pragma once

#include <cstdint>
#include <memory>

#include "agents/queryagent/filter/filter.h"
#include "agents/queryagent/filter/random.h"
#include "core/errors/errors.h"
#include "core/stats/sketch/sketch.h"

namespace tw::filter {

// Drops what is not a plain query or execute (and cursor operations), and
// the plan statements that monitoring agents issue themselves; an event
// without text is unimportant.
class EligibleFilter final : public Filter {
 public:
  Result Check(sync::TimePoint now, const query::Event& e, Result r) override;
};

// Samples every execution slower than the threshold, as important.
class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double threshold_seconds) : threshold_(threshold_seconds) {}
  Result Check(sync::TimePoint now, const query::Event& e, Result r) override;

 private:
  double threshold_;
};

// Per family, one sample per `sampleInterval` seconds on average: a family
// is sampled with probability min(1, seconds since last seen / interval).
// At most five samples a second across all families.
class ProbabilityFilter final : public Filter {
 public:
  ProbabilityFilter(double sample_interval, sketch::LastSeen32 sketch, Random& random)
      : sample_interval_(sample_interval), sketch_(std::move(sketch)), random_(random) {}
  static ::tw::Result<std::unique_ptr<ProbabilityFilter>> New(double sample_interval, uint64_t slots,
                                                              Random& random = ProcessRandom());
  Result Check(sync::TimePoint now, const query::Event& e, Result r) override;

 private:
  double sample_interval_;
  sketch::LastSeen32 sketch_;
  Random& random_;
  uint32_t rate_limit_time_ = 0;
  uint32_t rate_limit_remaining_ = 0;
};

// Samples failed executions and those with warnings, as important.
class ErrorFilter final : public Filter {
 public:
  Result Check(sync::TimePoint now, const query::Event& e, Result r) override;
};

// The budget of important samples per calendar minute: at most `max`
// (and as many audited ones), and one per family (audited ones excepted).
class LimitFilter final : public Filter {
 public:
  LimitFilter(uint32_t max, sketch::LastSeen32 sampled)
      : sampled_(std::move(sampled)), remaining_(max), audited_remaining_(max), max_(max) {}
  Result Check(sync::TimePoint now, const query::Event& e, Result r) override;

 private:
  sketch::LastSeen32 sampled_;
  uint32_t last_ = 0;
  uint32_t remaining_, audited_remaining_, max_;
};

// `limit` < 1: a dummy; otherwise a LimitFilter with a sketch of that size.
::tw::Result<std::unique_ptr<Filter>> NewLimit(int64_t limit);

class DropUnsampledFilter final : public Filter {
 public:
  Result Check(sync::TimePoint, const query::Event&, Result r) override {
    return r.Sample() ? r : r | Result::kDrop;
  }
};

class DropTarnwhistleQueriesFilter final : public Filter {
 public:
  Result Check(sync::TimePoint now, const query::Event& e, Result r) override;
};

// The options the sampling task builds its chain from.
struct ChainOptions {
  double sample_min_family_time = 1;  // --sample-min-family-time
  double sampleInterval = 360;     // --sample-interval
  int64_t max_sample_slots = 7500;   // --max-sample-slots
  int64_t sample_rate_limit = 120;   // --sample-rate-limit
};

// eligible, long running, probability, error, limit, drop unsampled, drop
// own queries; options that turn a filter off leave it out. Fails only when
// a sketch size is unsupported.
::tw::Result<FilterChain> NewSamplingChain(const ChainOptions& o, Random& random = ProcessRandom());

}  // namespace tw::filter
