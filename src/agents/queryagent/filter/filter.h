// The sample filter chain: per query event, a row of small filters decides
// whether this execution becomes a sample, and whether it is important.
//
// Each filter sees the event and the verdict so far and adds (or, for the
// rate limits, withdraws) flags; a Drop verdict ends the chain at once. The
// stateful filters remember query families in fixed-size sketches, so memory
// stays bounded however many families exist. One chain belongs to one task:
// the filters have no locks (PatternFilter is read-only after creation).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/query/query_event.h"
#include "core/sync/clock.h"

namespace tw::filter {

// The verdict: a set of flags.
struct Result {
  static constexpr uint8_t kDrop = 0x01;         // do not sample; stops the chain
  static constexpr uint8_t kSample = 0x02;       // take a sample of this execution
  static constexpr uint8_t kImportant = 0x04;    // long-running or failed: larger text limit
  static constexpr uint8_t kAudit = 0x08;        // with Important: counted on its own budget
  static constexpr uint8_t kRateLimited = 0x10;  // Sample withdrawn by a rate limit
  static constexpr uint8_t kUnimportant = 0x20;  // no useful timing or text

  uint8_t bits = 0;

  constexpr Result() = default;
  constexpr explicit Result(uint8_t b) : bits(b) {}

  bool Drop() const { return bits & kDrop; }
  bool Sample() const { return bits & kSample; }
  bool Important() const { return bits & kImportant; }
  bool Audit() const { return (bits & (kImportant | kAudit)) == (kImportant | kAudit); }
  bool RateLimited() const { return bits & kRateLimited; }
  bool Unimportant() const { return (bits & (kUnimportant | kImportant)) == kUnimportant; }

  Result operator|(uint8_t b) const { return Result(static_cast<uint8_t>(bits | b)); }
  Result& operator|=(uint8_t b) {
    bits = static_cast<uint8_t>(bits | b);
    return *this;
  }
  Result Without(uint8_t b) const { return Result(static_cast<uint8_t>(bits & ~b)); }
  bool operator==(const Result&) const = default;

  // "[PASSTHROUGH]" or e.g. "[SAMPLE|IMPORTANT]".
  std::string String() const;
};

class Filter {
 public:
  virtual ~Filter() = default;
  // `now` is the wall-clock time of the check, not the event's own time.
  virtual Result Check(sync::TimePoint now, const query::Event& e, Result r) = 0;
  // A filter that changes nothing; chains leave it out.
  virtual bool IsDummy() const { return false; }
};

class DummyFilter final : public Filter {
 public:
  Result Check(sync::TimePoint, const query::Event&, Result r) override { return r; }
  bool IsDummy() const override { return true; }
};

class FilterChain {
 public:
  // Keeps the filters in order, leaving out null ones and dummies.
  explicit FilterChain(std::vector<std::unique_ptr<Filter>> filters = {});

  // Passes the empty verdict through every filter; a Drop ends the walk.
  Result Check(sync::TimePoint now, const query::Event& e);
  std::size_t size() const { return filters_.size(); }

 private:
  std::vector<std::unique_ptr<Filter>> filters_;
};

template <typename... F>
FilterChain NewFilterChain(std::unique_ptr<F>... filters) {
  std::vector<std::unique_ptr<Filter>> v;
  (v.push_back(std::move(filters)), ...);
  return FilterChain(std::move(v));
}

// Unix seconds of `t` as the filters count them (32 bits).
uint32_t UnixSeconds(sync::TimePoint t);

}  // namespace tw::filter
