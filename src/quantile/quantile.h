// A targeted quantile stream: estimates chosen quantiles (here the 99th
// percentile of query durations) over a stream of values in bounded memory.
//
// Values are buffered (500 at a time), then merged, in sorted order, into a
// summary of entries (Value, Width, Delta): Width is how many values the
// entry stands for, and the entry's rank lies between the sum of the widths
// up to and including it (rmin) and rmin + Delta (rmax). Compression folds
// neighbours together only while an invariant that is tight near the target
// quantiles and loose far from them allows it, so the summary stays small.
//
// Guarantee: the rank of the value Query(q) returns for a target q lies
// within epsilon * n of the nearest rank ceil(q * n). While fewer than 500
// values have been inserted since the last Reset the answer is exact.
//
// Not safe for concurrent use; each stream belongs to one task.
#pragma once

#include <cstddef>
#include <vector>

namespace tw::quantile {

// One summary entry.
struct Sample {
  double Value = 0;
  double Width = 0;
  double Delta = 0;
};

using Samples = std::vector<Sample>;

class Stream {
 public:
  static constexpr std::size_t kBufferSize = 500;
  static constexpr double kDefaultEpsilon = 0.01;

  // Set by SetEpsilon.
  double epsilon() const { return epsilon_; }
  // The number of values inserted since the last Reset.
  double Count() const { return n_ + static_cast<double>(b_.size()); }

  void SetEpsilon(double epsilon) { epsilon_ = epsilon; }
  // A NaN is ignored.
  void Insert(double value);
  // The estimate of quantile q (0..1); 0 when nothing was inserted.
  double Query(double q);
  // Forgets every value; epsilon and the targets stay.
  void Reset();

  // The summary after flushing the buffer (for tests and measurements).
  const Samples& Summary();
  // Heap bytes held by the buffer and the summary.
  std::size_t MemoryBytes() const;

 private:
  friend Stream NewTargeted(std::vector<double> targets);
  explicit Stream(std::vector<double> targets) : targets_(std::move(targets)) {}

  // The largest Width + Delta an entry whose rmin is r may have.
  double invariant(double r) const;
  void flush();
  void merge();
  void compress();

  std::vector<double> targets_;
  double epsilon_ = kDefaultEpsilon;
  double n_ = 0;         // values merged into the summary
  Samples l_;            // the summary, ascending by Value
  std::vector<double> b_;  // values not merged yet
  bool sorted_ = true;
};

// A stream targeting the given quantiles with epsilon 0.01.
Stream NewTargeted(std::vector<double> targets);

}  // namespace tw::quantile
