// Quantile stream cost: one period's inserts followed by the period's query
// and reset, as every query family does each second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "quantile/quantile.h"

namespace {

std::vector<double> Latencies(std::size_t n) {
  std::mt19937_64 rng(1);
  std::exponential_distribution<double> d(1.0 / 1e6);
  std::vector<double> out(n);
  for (auto& v : out) v = std::floor(d(rng));
  return out;
}

void BM_InsertQueryReset(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto values = Latencies(n);
  auto s = tw::quantile::NewTargeted({0.99});
  for (auto _ : state) {
    for (double v : values) s.Insert(v);
    benchmark::DoNotOptimize(s.Query(0.99));
    s.Reset();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_InsertQueryReset)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(50000);

}  // namespace
