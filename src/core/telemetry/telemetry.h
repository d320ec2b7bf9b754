// The metric record every producer builds and every aggregator sender
// consumes: a Sample of named Specimens, flattened into Observations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ts/ts.h"

namespace tw::telemetry {

// Kind codes carried in Specimen::Type and Observation::Type.
inline constexpr uint8_t kCounter = 'c';  // accumulated over the period just ended
inline constexpr uint8_t kDerive = 'd';   // running total over the life of its source
inline constexpr uint8_t kGauge = 'g';    // stands as it is for its timestamp
inline constexpr uint8_t kTiming = 't';   // accepted by the encoder, produced by nobody

// Whether `type` is one of the four kind codes; anything else is a
// programming error that the aggregator encoding refuses.
constexpr bool IsKind(uint8_t type) {
  return type == kCounter || type == kDerive || type == kGauge || type == kTiming;
}

struct Specimen {
  std::string Name;  // the full metric name, also its key in Points
  double Value = 0;
  uint8_t Type = 0;
};

// The metrics of one Sample, keyed by name: at most one Specimen per name.
//
// Stored flat (a vector of specimens plus a parallel vector of name hashes)
// rather than as a node-based map: a sample of a few hundred points is built
// and moved over a queue every second, so one allocation per name (the
// specimen's own) and two vector buffers beat a map's node and duplicate key
// per point; moving a Points is two pointer swaps. Lookups scan the hashes,
// which is cheap at these sizes. Iteration order is insertion order, which
// callers must not rely on.
class Points {
 public:
  using const_iterator = std::vector<Specimen>::const_iterator;

  // Inserts, or replaces the specimen of the same name.
  void Set(Specimen s);
  void Set(std::string name, double value, uint8_t type) {
    Set(Specimen{std::move(name), value, type});
  }
  // The specimen of that name, or nullptr.
  const Specimen* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void reserve(std::size_t n) {
    items_.reserve(n);
    hashes_.reserve(n);
  }
  void clear() {
    items_.clear();
    hashes_.clear();
  }
  // Empties the points and hands their specimens to the caller.
  std::vector<Specimen> Take() {
    hashes_.clear();
    return std::exchange(items_, {});
  }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  std::ptrdiff_t IndexOf(std::string_view name, std::size_t hash) const;

  std::vector<Specimen> items_;
  std::vector<std::size_t> hashes_;
};

struct Observation {
  uint64_t Host = 0;      // serialised as "host"
  std::string Name;       // "name"
  double Value = 0;       // "value"
  uint8_t Type = 0;       // not serialised
  ts::Ts Timestamp = 0;   // "ts"
  double Rate = 0;        // not serialised; 0 when built from a sample
};

// Samples travel by value over the queues: a producer builds a fresh one,
// moves it into the queue and never touches it again; the consumer owns it.
struct Sample {
  uint64_t Host = 0;  // the --host-id the agent works for
  ts::Ts Timestamp = 0;
  telemetry::Points Points;

  // One observation per point, carrying the sample's host and timestamp,
  // in the order of Points. The rvalue form moves the names out.
  std::vector<Observation> GetObservations() const&;
  std::vector<Observation> GetObservations() &&;
  std::size_t GetNumMetrics() const { return Points.size(); }
  bool Has(std::string_view name) const { return Points.Has(name); }
};

// Makes text safe as one dot-free metric-name component: [a-z0-9?] kept,
// [A-Z] lowered, any other byte becomes one '_' unless the output is empty
// or already ends in '_'.
std::string ScrubMetricNameComponent(std::string_view in);

// Replaces every maximal run of ASCII digits with a single '?'.
std::string DigestNumbers(std::string_view in);

}  // namespace tw::telemetry
