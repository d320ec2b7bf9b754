// Cost of the sampling task per query event: the digest report to the
// digest queue (a known family, the common case) and the filter chain.
#include <benchmark/benchmark.h>

#include <vector>

#include "agents/dbagent/samples.h"
#include "agents/dbagent/testing/events.h"

namespace {

using namespace tw;
using dbagent::testing::TestEvent;

class NullApi final : public queries::QueriesApi {
 public:
  Status BulkCreate(const std::vector<apiclient::Query>&) override { return Status::Ok(); }
};

void BM_SampleStatsPerEvent(benchmark::State& state) {
  NullApi api;
  queries::DigestQueue digests({.queueSize = 1 << 16, .lru_size = 20000}, api);
  dbagent::QuerySampleQueue samples(1 << 20);
  filter::SeededRandom random(1);
  sync::ManualClock clock;
  dbagent::SampleStatsConfig c;
  c.digests = &digests;
  c.samples = &samples;
  c.random = &random;
  c.clock = &clock;
  dbagent::SampleStatsWorker w(c, filter::NewSamplingChain(c.chain, random).value());
  std::vector<TestEvent> events(50'000);
  for (std::size_t i = 0; i < events.size(); ++i) {
    events[i].action = "query";
    events[i].id = 0x9E3779B97F4A7C15ull * (i % 5000 + 1);
    events[i].digest = "select c from t where id = ?";
    events[i].text = "select c from t where id = 42";
    events[i].duration = std::chrono::microseconds(350);
  }
  for (const auto& e : events) w.Handle(e);  // families known, as in a steady state
  std::size_t i = 0;
  for (auto _ : state) {
    w.Handle(events[i]);
    if (++i == events.size()) i = 0;
    if (i % 1000 == 0) clock.Advance(std::chrono::seconds(1));
    if (samples.size() > 500'000) {
      state.PauseTiming();
      while (samples.TryRecv()) {
      }
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_SampleStatsPerEvent);

}  // namespace
