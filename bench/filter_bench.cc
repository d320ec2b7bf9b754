// Cost of the sample filter chain per query event, with the default options:
// 5000 families, mostly fast queries, a few slow or failed ones, time moving
// on one second every 1000 events.
#include <benchmark/benchmark.h>

#include <vector>

#include "agents/dbagent/testing/events.h"
#include "agents/queryagent/filter/filters.h"

namespace {

using namespace tw;
using dbagent::testing::TestEvent;

std::vector<TestEvent> Events(std::size_t n) {
  std::vector<TestEvent> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    TestEvent& e = out[i];
    e.action = i % 10 == 0 ? "execute" : "query";
    e.id = 0x9E3779B97F4A7C15ull * (i % 5000 + 1);
    e.text = "select c from t where id = 42 /* app:billing */";
    e.tags = {{"app", "billing"}};
    e.duration = std::chrono::microseconds(i % 97 == 0 ? 2'000'000 : 350);
    if (i % 211 == 0) e.error = "1062";
  }
  return out;
}

void BM_SamplingChain(benchmark::State& state) {
  filter::SeededRandom random(1);
  auto chain = filter::NewSamplingChain(filter::ChainOptions{}, random).value();
  const auto events = Events(50'000);
  sync::TimePoint now{std::chrono::seconds(1'700'000'000)};
  std::size_t i = 0, sampled = 0;
  for (auto _ : state) {
    const filter::Result r = chain.Check(now, events[i]);
    sampled += r.Sample() && !r.Drop();
    if (++i == events.size()) i = 0;
    if (i % 1000 == 0) now += std::chrono::seconds(1);
  }
  state.counters["sampled"] = benchmark::Counter(static_cast<double>(sampled));
}
BENCHMARK(BM_SamplingChain);

}  // namespace
