// Building a sample of a variables page's size and flattening it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/telemetry/telemetry.h"

namespace {

std::vector<std::string> Names(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    // The index in the middle makes every name distinct, so each Set adds a new point.
    names.push_back("host.status.vttablet.query_counts." + std::to_string(i) + ".select");
  }
  return names;
}

void BM_BuildSample(benchmark::State& state) {
  const auto names = Names(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new sample each iteration, so the cost includes allocating the points as well as setting
    // them.
    tw::telemetry::Sample s;
    s.Host = 42;
    s.Timestamp = 1'700'000'000u;
    // Reserving for every name before the Sets keeps growth of the points out of the measured
    // cost.
    s.Points.reserve(names.size());
    for (const auto& n : names) s.Points.Set(n, 1.0, tw::telemetry::kGauge);
    benchmark::DoNotOptimize(s);
  }
  // Items are points set, so the rate reads as points per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildSample)->Arg(50)->Arg(300)->Arg(1000);

void BM_GetObservations(benchmark::State& state) {
  const auto names = Names(static_cast<int>(state.range(0)));
  // The sample is built once outside the loop; only GetObservations on an lvalue is timed.
  tw::telemetry::Sample s;
  for (const auto& n : names) s.Points.Set(n, 1.0, tw::telemetry::kCounter);
  for (auto _ : state) benchmark::DoNotOptimize(s.GetObservations());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetObservations)->Arg(300);

// The consumer's path: the sample is its own, so the names move out.
void BM_BuildAndTakeObservations(benchmark::State& state) {
  const auto names = Names(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    tw::telemetry::Sample s;
    s.Points.reserve(names.size());
    for (const auto& n : names) s.Points.Set(n, 1.0, tw::telemetry::kCounter);
    // Calling on std::move(s) takes the rvalue path, and the building cost is included here,
    // unlike in BM_GetObservations.
    benchmark::DoNotOptimize(std::move(s).GetObservations());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildAndTakeObservations)->Arg(300);

}  // namespace
