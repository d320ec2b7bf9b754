// Cost of one update and one lookup in the sketches, and the memory they
// take at the sizes the agent uses.
#include <benchmark/benchmark.h>

#include "core/stats/sketch/sketch.h"

namespace {

using namespace tw::sketch;

void BM_SetUpdate(benchmark::State& state) {
  // The sketch is sized by the benchmark argument (7500 or 1'000'000 here); New's result is
  // dereferenced without a check.
  auto s = *Set::New(static_cast<uint64_t>(state.range(0)));
  uint64_t key = 0x9E3779B97F4A7C15ull;
  for (auto _ : state) {
    // DoNotOptimize keeps the result of Update, so the call cannot be dropped as unused.
    benchmark::DoNotOptimize(s.Update(key));
    // A multiply-add with wrap-around on uint64_t gives a new key each iteration instead of
    // repeating one.
    key = key * 6364136223846793005ull + 1442695040888963407ull;
  }
  // The size is read once after the loop, at whatever fill the timed updates reached.
  state.counters["bytes"] = static_cast<double>(s.Bytes());
}
BENCHMARK(BM_SetUpdate)->Arg(7500)->Arg(1'000'000);

void BM_LastSeen32LookupUpdate(benchmark::State& state) {
  auto s = *LastSeen32::New(static_cast<uint64_t>(state.range(0)));
  uint64_t key = 1;
  uint32_t t = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Lookup(key));
    // The time rises by one on every step, so each update carries a newer value than the one
    // before.
    s.Update(key, ++t);
    key = key * 6364136223846793005ull + 1442695040888963407ull;
  }
  state.counters["bytes"] = static_cast<double>(s.Bytes());
}
BENCHMARK(BM_LastSeen32LookupUpdate)->Arg(7500)->Arg(1'000'000);

void BM_LastSeen32PLookupAndUpdate(benchmark::State& state) {
  auto s = *LastSeen32P::New(static_cast<uint64_t>(state.range(0)));
  uint64_t key = 1;
  uint32_t t = 1;
  for (auto _ : state) {
    // One combined call per key, where the benchmark above times a separate Lookup and Update.
    benchmark::DoNotOptimize(s.LookupAndUpdate(key, ++t));
    key = key * 6364136223846793005ull + 1442695040888963407ull;
  }
  state.counters["bytes"] = static_cast<double>(s.Bytes());
}
BENCHMARK(BM_LastSeen32PLookupAndUpdate)->Arg(1'000'000);

}  // namespace
