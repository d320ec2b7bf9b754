#include "quantile/quantile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tw::quantile {

Stream NewTargeted(std::vector<double> targets) { return Stream(std::move(targets)); }

namespace {

// The nearest rank of quantile q among n values, 1..n. The small slack keeps
// q * n from landing one rank high through binary rounding (0.99 * 100).
double NearestRank(double q, double n) {
  const double t = std::ceil(q * n - 1e-9 * n);
  return std::clamp(t, 1.0, n);
}

// Order-preserving map of a double to an unsigned key: negative values
// flipped whole, others with the sign bit set.
uint64_t SortKey(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return (b >> 63) != 0 ? ~b : b | (uint64_t{1} << 63);
}

double FromKey(uint64_t k) {
  const uint64_t b = (k >> 63) != 0 ? k & ~(uint64_t{1} << 63) : ~k;
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Sorts the buffer with a least-significant-digit radix sort over the
// bytes of the keys, skipping the bytes that all keys share (the exponent
// bytes of similar values, the low mantissa bytes of whole nanoseconds).
// Every query family sorts its buffer once per 500 values, which made the
// comparison sort the largest cost of the whole statistics update.
void SortValues(std::vector<double>& b) {
  if (b.size() < 256) {
    std::sort(b.begin(), b.end());
    return;
  }
  thread_local std::vector<uint64_t> keys, tmp;
  const std::size_t n = b.size();
  keys.resize(n);
  tmp.resize(n);
  std::array<std::array<uint32_t, 256>, 8> count{};
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t k = SortKey(b[i]);
    keys[i] = k;
    for (int d = 0; d < 8; ++d) ++count[d][(k >> (8 * d)) & 0xFF];
  }
  for (int d = 0; d < 8; ++d) {
    auto& c = count[d];
    if (c[(keys[0] >> (8 * d)) & 0xFF] == n) continue;  // one value for all
    uint32_t sum = 0;
    for (auto& x : c) {
      const uint32_t v = x;
      x = sum;
      sum += v;
    }
    for (std::size_t i = 0; i < n; ++i) tmp[c[(keys[i] >> (8 * d)) & 0xFF]++] = keys[i];
    keys.swap(tmp);
  }
  for (std::size_t i = 0; i < n; ++i) b[i] = FromKey(keys[i]);
}

}  // namespace

double Stream::invariant(double r) const {
  // The summary keeps half the promised error for itself: an entry's rank
  // interval near a target then spans at most about epsilon * n, so some
  // entry always lies within epsilon * n of the target rank, including the
  // rounding of Delta and the slope of the bound just above the target.
  const double eps = epsilon_ / 2;
  double m = std::numeric_limits<double>::max();
  for (double phi : targets_) {
    const double f = phi * n_ <= r ? 2 * eps * r / phi : 2 * eps * (n_ - r) / (1 - phi);
    m = std::min(m, f);
  }
  return m;
}

void Stream::Insert(double value) {
  if (std::isnan(value)) return;  // has no rank
  if (b_.capacity() == 0) b_.reserve(8);
  b_.push_back(value);
  sorted_ = false;
  if (b_.size() >= kBufferSize) {
    flush();
    compress();
  }
}

void Stream::flush() {
  if (b_.empty()) return;
  if (!sorted_) {
    SortValues(b_);
    sorted_ = true;
  }
  merge();
  b_.clear();
}

// Merges the sorted buffer into the summary. A new entry's rank is known
// only between its neighbours: it lies after everything up to the entry
// before it and no later than the rmax of the entry after it, so it gets the
// Delta that spans the latter (GK's rule). A new minimum or maximum is
// exact.
void Stream::merge() {
  Samples out;
  out.reserve(l_.size() + b_.size());
  std::size_t i = 0;
  for (double v : b_) {
    while (i < l_.size() && l_[i].Value <= v) out.push_back(l_[i++]);
    if (i == 0 || i == l_.size()) {
      out.push_back({v, 1, 0});
    } else {
      out.push_back({v, 1, l_[i].Width + l_[i].Delta - 1});
    }
  }
  while (i < l_.size()) out.push_back(l_[i++]);
  n_ += static_cast<double>(b_.size());
  l_.swap(out);
}

// Folds an entry into its right neighbour while the neighbour's rank
// interval stays within the invariant at its rmin. Walks from the maximum
// down; the maximum itself is never folded away.
void Stream::compress() {
  if (l_.size() < 2) return;
  std::size_t w = l_.size() - 1;  // the entry x that absorbs
  double rmin = n_;               // x's rmin
  for (std::size_t i = l_.size() - 1; i-- > 0;) {
    const Sample c = l_[i];
    Sample& x = l_[w];
    if (c.Width + x.Width + x.Delta <= invariant(rmin)) {
      x.Width += c.Width;
    } else {
      rmin -= x.Width;
      l_[--w] = c;
    }
  }
  l_.erase(l_.begin(), l_.begin() + static_cast<std::ptrdiff_t>(w));
}

double Stream::Query(double q) {
  if (l_.empty()) {
    if (b_.empty()) return 0;
    if (!sorted_) {
      SortValues(b_);
      sorted_ = true;
    }
    const double t = NearestRank(q, static_cast<double>(b_.size()));
    return b_[static_cast<std::size_t>(t) - 1];
  }
  flush();
  // The entry whose rank interval lies closest around the target rank: its
  // worst-case distance from the target is the smallest the summary can
  // promise.
  const double t = NearestRank(q, n_);
  double rmin = 0;
  double best = std::numeric_limits<double>::infinity();
  double value = l_.back().Value;
  for (const Sample& s : l_) {
    rmin += s.Width;
    if (rmin - t >= best) break;
    const double err = std::max(t - rmin, rmin + s.Delta - t);
    if (err < best) {
      best = err;
      value = s.Value;
    }
  }
  return value;
}

void Stream::Reset() {
  n_ = 0;
  l_.clear();
  b_.clear();
  sorted_ = true;
}

const Samples& Stream::Summary() {
  flush();
  return l_;
}

std::size_t Stream::MemoryBytes() const {
  return b_.capacity() * sizeof(double) + l_.capacity() * sizeof(Sample);
}

}  // namespace tw::quantile
