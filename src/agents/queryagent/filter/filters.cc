/*
 * Implements each filter of the sampling chain and the function that builds it in a fixed order.
 * Each Check takes the verdict so far and returns it with flags added or withdrawn. The
 * probability and limit filters keep per-family state in LastSeen32 sketches, keyed by query ID
 * and holding a second or minute number. DropUnsampledFilter runs after the limit filter, so a
 * sample the limit withdraws becomes a drop.
 */
#include "agents/queryagent/filter/filters.h"

#include <chrono>

#include "core/ident/ident.h"
#include "log/log.h"

namespace tw::filter {
namespace {

// Adds the sub-second part of the duration to its whole seconds, so 1 s + 1 ns comes out above 1
// and passes a strict threshold of 1, while exactly 1 s does not.
double Seconds(sync::Duration d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

}  // namespace

Result EligibleFilter::Check(sync::TimePoint, const query::Event& e, Result r) {
  const std::string& action = e.Action();
  // The comparison is case-sensitive: "Execute" is dropped.
  if ((action != "query" && action != "execute") || e.IsCursorOp()) return r | Result::kDrop;
  // Unimportant is only flagged; the chain goes on.
  if (e.TextIsEmpty()) r |= Result::kUnimportant;
  for (const auto& tag : e.Tags()) {
    if (tag.Name == "twopts" && tag.Value == "sampleexplain") return r | Result::kDrop;
  }
  return r;
}

Result LongRunningFilter::Check(sync::TimePoint, const query::Event& e, Result r) {
  const sync::Duration d = e.Duration();
  if (Seconds(d) > threshold_) return r | Result::kSample | Result::kImportant;
  // 0 and exactly 1 µs are what sources write when they know no timing.
  if (d.count() == 0 || d.count() == 1000) return r | Result::kUnimportant;
  return r;
}

::tw::Result<std::unique_ptr<ProbabilityFilter>> ProbabilityFilter::New(double sample_interval,
                                                                        uint64_t slots,
                                                                        Random& random) {
  auto sketch = sketch::LastSeen32::New(slots);
  if (!sketch) return sketch.status();
  return std::make_unique<ProbabilityFilter>(sample_interval, std::move(*sketch), random);
}

Result ProbabilityFilter::Check(sync::TimePoint now_time, const query::Event& e, Result r) {
  const uint32_t now = UnixSeconds(now_time);
  const uint64_t id = e.QueryID();
  const uint32_t last = sketch_.Lookup(id);
  if (last == now) return r;
  // Unsigned subtraction wraps modulo 2^32 before the gap is widened to double.
  const double gap = static_cast<double>(static_cast<uint32_t>(now - last));
  // Returns before the sketch update, so a skipped unimportant event does not move the family's
  // last-seen time.
  if (r.Unimportant() && gap < sample_interval_) return r;
  const double p = random_.Float64();
  // With interval 360 and gap 60, the draw wins only when p >= 1 - 60/360, about 0.83. A gap of
  // 360 or more always wins.
  if (1 - p <= gap / sample_interval_) {
    // A winning draw in a second whose five grants are used up still falls through to the sketch
    // update, so the family counts as seen.
    if (rate_limit_time_ != now) {
      rate_limit_time_ = now;
      rate_limit_remaining_ = 5;
    }
    if (rate_limit_remaining_ > 0) {
      --rate_limit_remaining_;
      r |= Result::kSample;
    }
  }
  sketch_.Update(id, now);
  return r;
}

Result ErrorFilter::Check(sync::TimePoint, const query::Event& e, Result r) {
  static const uint64_t kMalformed = ident::IDFromString("malformed query");
  if (!e.Error().empty() || e.Warnings() != 0) return r | Result::kSample | Result::kImportant;
  if (e.QueryID() == kMalformed) {
    // Malformed-query events are dropped when they carry no text, and sampled as important when
    // they do.
    return e.TextIsEmpty() ? r | Result::kDrop : r | Result::kSample | Result::kImportant;
  }
  return r;
}

Result LimitFilter::Check(sync::TimePoint now, const query::Event& e, Result r) {
  if (!r.Sample() || !r.Important()) return r;
  const bool audited = r.Audit();
  uint32_t& counter = audited ? audited_remaining_ : remaining_;
  const uint32_t minute = UnixSeconds(now) / 60;
  // The first important sample of a new minute refills both budgets and is then charged, without
  // checking the counter.
  if (last_ != minute) {
    last_ = minute;
    remaining_ = audited_remaining_ = max_;
  } else if (counter == 0) {
    log::Debugf("rate limiting sample for {:016x}/{}", e.QueryID(), e.Action());
    return r.Without(Result::kSample) | Result::kRateLimited;
  }
  if (!audited) {
    // The family's second sample in the same minute is withdrawn before the counter is
    // decremented, so it spends no budget.
    if (sampled_.Lookup(e.QueryID()) == last_) {
      return r.Without(Result::kSample) | Result::kRateLimited;
    }
    sampled_.Update(e.QueryID(), last_);
  }
  --counter;
  return r;
}

::tw::Result<std::unique_ptr<Filter>> NewLimit(int64_t limit) {
  // Chains leave the dummy out, so a limit below 1 means no limit at all.
  if (limit < 1) return std::unique_ptr<Filter>(std::make_unique<DummyFilter>());
  auto sketch = sketch::LastSeen32::New(static_cast<uint64_t>(limit));
  if (!sketch) return sketch.status();
  return std::unique_ptr<Filter>(
      std::make_unique<LimitFilter>(static_cast<uint32_t>(limit), std::move(*sketch)));
}

Result DropTarnwhistleQueriesFilter::Check(sync::TimePoint, const query::Event& e, Result r) {
  // Matches the marker anywhere in the text, including inside comments.
  return e.Text().find("sampleexplain") != std::string::npos ? r | Result::kDrop : r;
}

::tw::Result<FilterChain> NewSamplingChain(const ChainOptions& o, Random& random) {
  std::vector<std::unique_ptr<Filter>> f;
  f.push_back(std::make_unique<EligibleFilter>());
  if (o.sample_min_family_time > 0) f.push_back(std::make_unique<LongRunningFilter>(o.sample_min_family_time));
  // An interval below 1 second or zero slots leaves the probability filter out.
  if (o.sampleInterval >= 1 && o.max_sample_slots > 0) {
    auto p = ProbabilityFilter::New(o.sampleInterval, static_cast<uint64_t>(o.max_sample_slots), random);
    if (!p) return p.status();
    f.push_back(std::move(*p));
  }
  f.push_back(std::make_unique<ErrorFilter>());
  auto limit = NewLimit(o.sample_rate_limit);
  if (!limit) return limit.status();
  f.push_back(std::move(*limit));
  // Placed after the limit filter, so any verdict that lost its Sample flag, or never had one,
  // ends as a drop.
  f.push_back(std::make_unique<DropUnsampledFilter>());
  f.push_back(std::make_unique<DropTarnwhistleQueriesFilter>());
  return FilterChain(std::move(f));
}

}  // namespace tw::filter
