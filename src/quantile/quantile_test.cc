#include "quantile/quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

namespace tw::quantile {
namespace {

TEST(Stream, SmallStreamsAnswerExactly) {
  Stream s = NewTargeted({0.99});
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_EQ(s.Query(0.5), 0);

  s.Insert(7.5);
  EXPECT_EQ(s.Query(0.99), 7.5);

  s.Reset();
  for (int v = 100; v >= 1; --v) s.Insert(v);
  EXPECT_EQ(s.Query(0.99), 99);
  EXPECT_EQ(s.Query(0.5), 50);
  EXPECT_EQ(s.Query(1), 100);
  EXPECT_EQ(s.Query(0), 1);
  EXPECT_EQ(s.Count(), 100);

  // The nearest rank, also where q * n is not a whole number: 50 values
  // have their 0.99 quantile at rank 50.
  s.Reset();
  for (int v = 1; v <= 50; ++v) s.Insert(v);
  EXPECT_EQ(s.Query(0.99), 50);

  s.Reset();
  EXPECT_EQ(s.Query(0.99), 0);
  s.Insert(3);
  EXPECT_EQ(s.Query(0.99), 3);
  EXPECT_EQ(s.epsilon(), 0.01);
}

// How far the rank of `got` is from the nearest rank of q in the sorted
// values (0 when some copy of `got` sits at that rank).
double RankError(const std::vector<double>& sorted, double q, double got) {
  const double n = static_cast<double>(sorted.size());
  const double t = std::max(1.0, std::ceil(q * n - 1e-9 * n));
  const auto lo = std::lower_bound(sorted.begin(), sorted.end(), got) - sorted.begin() + 1;
  const auto hi = std::upper_bound(sorted.begin(), sorted.end(), got) - sorted.begin();
  if (hi < lo) return n;  // not one of the values
  if (t < static_cast<double>(lo)) return static_cast<double>(lo) - t;
  if (t > static_cast<double>(hi)) return t - static_cast<double>(hi);
  return 0;
}

std::vector<double> Exponential(std::size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> out(n);
  // Nanoseconds, mean 1 ms; inverse transform so the figures do not depend
  // on the library's distribution code.
  for (auto& v : out) v = std::floor(-std::log1p(-u(rng)) * 1e6);
  return out;
}

TEST(Stream, ExponentialLatenciesStayWithinTheRankBound) {
  struct Case {
    std::size_t n;
    double eps;
  };
  const Case cases[] = {{600, 0.01},  {5000, 0.01},  {50000, 0.01},
                        {600, 0.001}, {5000, 0.001}, {50000, 0.001}};
  std::printf("%7s %6s %5s %12s %12s %8s %8s %7s\n", "n", "eps", "q", "true_ns", "got_ns",
              "rank_err", "eps*n", "entries");
  for (const Case& c : cases) {
    const auto values = Exponential(c.n, 42);
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // The family streams target only 0.99; 0.5 needs its own target to be
    // held to the same bound.
    Stream s = NewTargeted({0.5, 0.99});
    s.SetEpsilon(c.eps);
    for (double v : values) s.Insert(v);
    for (double q : {0.99, 0.5}) {
      const double got = s.Query(q);
      const double err = RankError(sorted, q, got);
      const double t = std::ceil(q * static_cast<double>(c.n));
      std::printf("%7zu %6g %5g %12.0f %12.0f %8.0f %8g %7zu\n", c.n, c.eps, q,
                  sorted[static_cast<std::size_t>(t) - 1], got, err,
                  c.eps * static_cast<double>(c.n), s.Summary().size());
      EXPECT_LE(err, c.eps * static_cast<double>(c.n)) << "n=" << c.n << " q=" << q;
    }
  }
}

// Sorted, reversed, sawtooth and random inputs over many stream lengths,
// including just past each flush, keep the 0.99 answer within epsilon * n.
TEST(Stream, RankBoundHoldsForEveryLengthAndOrder) {
  std::mt19937_64 rng(7);
  for (double eps : {0.01, 0.001}) {
    for (int order = 0; order < 5; ++order) {
      for (std::size_t n : {1, 2, 99, 499, 500, 501, 600, 999, 1001, 1500, 2501, 7777, 20000}) {
        std::vector<double> values(n);
        std::iota(values.begin(), values.end(), 1.0);
        if (order == 1) std::reverse(values.begin(), values.end());
        if (order == 2) {
          for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>((i * 7919) % 1009);
        }
        if (order == 3) std::shuffle(values.begin(), values.end(), rng);
        if (order == 4) {  // negative, zero and fractional values, shuffled
          for (auto& v : values) v = (v - static_cast<double>(n) / 2) * 1.5;
          std::shuffle(values.begin(), values.end(), rng);
        }
        Stream s = NewTargeted({0.99});
        s.SetEpsilon(eps);
        for (double v : values) s.Insert(v);
        std::sort(values.begin(), values.end());
        const double err = RankError(values, 0.99, s.Query(0.99));
        ASSERT_LE(err, eps * static_cast<double>(n)) << "n=" << n << " order=" << order;
        // The maximum is always kept.
        EXPECT_EQ(s.Query(1), values.back());
      }
    }
  }
}

// A busy family's summary grows only with the logarithm of its count, and a
// reset stream starts over.
TEST(Stream, SummaryStaysSmall) {
  Stream s = NewTargeted({0.99});
  const auto values = Exponential(1'000'000, 3);
  std::size_t longest = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    s.Insert(values[i]);
    if (i % 50'000 == 0) longest = std::max(longest, s.Summary().size());
  }
  longest = std::max(longest, s.Summary().size());
  std::printf("1e6 values, eps 0.01: longest summary %zu entries, %zu bytes\n", longest,
              s.MemoryBytes());
  EXPECT_LT(longest, 2000u);
  s.Reset();
  EXPECT_EQ(s.Count(), 0);
  EXPECT_TRUE(s.Summary().empty());
  s.Insert(5);
  EXPECT_EQ(s.Query(0.99), 5);
}

}  // namespace
}  // namespace tw::quantile
