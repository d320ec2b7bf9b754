// Cost of the aggregator encodings per observation: binary frames at the
// UDP and stream capacities, and text datagrams.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <vector>

#include "core/aggregator/encode.h"

namespace {

using tw::telemetry::Observation;

// A sample's worth of observations with names of typical length.
std::vector<Observation> Observations(int n) {
  std::vector<Observation> obs;
  for (int i = 0; i < n; ++i) {
    Observation o;
    o.Host = 1234567890123ULL;
    o.Timestamp = 1'700'000'000;
    o.Name = fmt::format("host.status.vtgate.queries_processed.{:04d}", i);
    o.Value = 12345.678 * i;
    o.Type = i % 3 == 0 ? 'd' : 'g';
    obs.push_back(std::move(o));
  }
  return obs;
}

void PerObservation(benchmark::State& state, std::size_t n) {
  // Seconds per observation (the inverted rate); printed with an SI prefix, e.g. "25n".
  state.counters["per_obs"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void BM_Frames(benchmark::State& state) {
  const auto obs = Observations(200);
  std::vector<uint8_t> buf(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    tw::aggregator::PackFrames(obs, buf, [&](std::span<const uint8_t> f, std::size_t) {
      bytes += f.size();
      benchmark::DoNotOptimize(f.data());
    });
  }
  benchmark::DoNotOptimize(bytes);
  PerObservation(state, obs.size());
}
BENCHMARK(BM_Frames)
    ->Arg(tw::aggregator::kPacketFrameCapacity)
    ->Arg(tw::aggregator::kStreamFrameCapacity);

void BM_Text(benchmark::State& state) {
  const auto obs = Observations(200);
  std::string buf;
  buf.reserve(tw::aggregator::kTextBufferCapacity);
  std::size_t bytes = 0;
  for (auto _ : state) {
    tw::aggregator::PackTextDatagrams(obs, buf, [&](std::string_view d) {
      bytes += d.size();
      benchmark::DoNotOptimize(d.data());
    });
  }
  benchmark::DoNotOptimize(bytes);
  PerObservation(state, obs.size());
}
BENCHMARK(BM_Text);

}  // namespace
