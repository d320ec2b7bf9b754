// Query statistics cost: the update per event with a realistic family mix,
// the per-period emission, the splitter's hand-off to the statistics task,
// and the memory held by many live query families.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <malloc.h>
#include <random>
#include <thread>
#include <unistd.h>

#include "agents/dbagent/query_stats.h"
#include "agents/dbagent/splitter.h"
#include "agents/dbagent/testing/events.h"

namespace {

using tw::dbagent::testing::TestEvent;
using namespace std::chrono_literals;

// Events over `queries` query identifiers, 8 databases, 20 users, 50
// callers, 4 verbs; one in five carries a comment tag; exponential
// latencies with a 1 ms mean; `perSecond` events per log second.
std::vector<tw::query::QueryEventPtr> MakeEvents(std::size_t n, std::size_t queries,
                                                 std::size_t per_second = 100000) {
  std::mt19937_64 rng(1);
  std::exponential_distribution<double> lat(1.0 / 1e6);
  const char* verbs[] = {"select", "insert", "update", "delete"};
  std::vector<tw::query::QueryEventPtr> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto e = std::make_shared<TestEvent>();
    const std::size_t q = rng() % queries;
    e->id = 0x9e3779b97f4a7c15ULL * (q + 1);
    e->database = "shard_" + std::to_string(q % 8);
    e->user = "svc_" + std::to_string(q % 20);
    e->origin = "10.0.1." + std::to_string(rng() % 50) + ":" + std::to_string(30000 + rng() % 1000);
    e->verb = verbs[q % 4];
    e->duration = std::chrono::nanoseconds(static_cast<int64_t>(lat(rng)) + 1);
    e->affected = q % 4 == 1 ? 1 : 0;
    e->sent = q % 4 == 0 ? rng() % 20 : 0;
    if (rng() % 50 == 0) e->error = "VT_UNKNOWN";
    if (rng() % 5 == 0) e->tags = {{"app", "web" + std::to_string(rng() % 3)}};
    e->ts = tw::dbagent::testing::At(1'700'000'000 + static_cast<int64_t>(i / per_second),
                                     static_cast<int64_t>(i % 1000));
    out.push_back(std::move(e));
  }
  return out;
}

// Events per second through the update alone, tag queue attached.
void BM_StatsAdd(benchmark::State& state) {
  const auto events = MakeEvents(1 << 16, static_cast<std::size_t>(state.range(0)));
  tw::dbagent::QueryTagQueue tags(tw::dbagent::kQueryTagQueueSize);
  tw::dbagent::QueryStats stats({}, &tags, nullptr, 0);
  std::size_t i = 0;
  for (auto _ : state) {
    stats.Add(*events[i++ & (events.size() - 1)]);
    if ((i & 4095) == 0) {
      while (tags.TryRecv()) {
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_StatsAdd)->Arg(100)->Arg(10000);

// A whole period: `range(1)` events, then the emission.
void BM_StatsPeriod(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(1));
  const auto events = MakeEvents(n, static_cast<std::size_t>(state.range(0)));
  tw::dbagent::QueryStats stats({}, nullptr, nullptr, 0);
  int64_t second = 1'700'000'001;
  std::size_t points = 0;
  for (auto _ : state) {
    for (const auto& e : events) stats.Add(*e);
    auto s = stats.Emit(tw::dbagent::testing::At(second++));
    points = s->GetNumMetrics();
    benchmark::DoNotOptimize(s);
  }
  state.counters["points"] = static_cast<double>(points);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_StatsPeriod)->Args({100, 100000})->Args({10000, 100000})->Unit(benchmark::kMillisecond);

// Events per second from a decoder's batches through the splitter and the
// statistics task (two threads, hand-over in batches).
void BM_SplitterHandoff(benchmark::State& state) {
  const auto events = MakeEvents(1 << 18, 1000, 50000);
  for (auto _ : state) {
    tw::query::QueryEventQueue in(4);
    tw::sync::Chan<tw::telemetry::Sample> samples(400);
    std::thread drain([&] {
      while (samples.Recv()) {
      }
    });
    std::thread producer([&] {
      tw::query::QueryEventBatch b;
      for (const auto& e : events) {
        b.push_back(e);
        if (b.size() == 256) in.Send(std::exchange(b, {}));
      }
      if (!b.empty()) in.Send(std::move(b));
      in.Close();
    });
    tw::dbagent::SplitterTask task;
    task.batch_size = static_cast<std::size_t>(state.range(0));
    tw::dbagent::RunSplitter(std::move(task), in, samples);
    producer.join();
    samples.Close();
    drain.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_SplitterHandoff)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t RssBytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Heap bytes in use: unlike the resident size, not hidden by memory the
// allocator kept from earlier benchmarks.
std::size_t HeapBytes() { return mallinfo2().uordblks; }

// Memory of 10,000 live query families, each with a few executions in the
// period (before the emission) and after it (reset, still listed).
void BM_LiveFamiliesMemory(benchmark::State& state) {
  const std::size_t families = 10000;
  for (auto _ : state) {
    const auto events = MakeEvents(families * 5, families);
    const std::size_t before = HeapBytes();
    auto stats = std::make_unique<tw::dbagent::QueryStats>(tw::dbagent::MetricsConfig{}, nullptr,
                                                           nullptr, 0);
    for (const auto& e : events) stats->Add(*e);
    const std::size_t loaded = HeapBytes();
    auto s = stats->Emit(tw::dbagent::testing::At(1'700'000'100));
    const std::size_t sample = HeapBytes();
    s.reset();
    const std::size_t emitted = HeapBytes();
    const double fams = static_cast<double>(stats->QueryFamilies());
    state.counters["query_families"] = fams;
    state.counters["heap_MiB"] = static_cast<double>(loaded - before) / (1 << 20);
    state.counters["bytes_per_family"] = static_cast<double>(loaded - before) / fams;
    state.counters["sample_MiB"] = static_cast<double>(sample - emitted) / (1 << 20);
    state.counters["after_emit_MiB"] = static_cast<double>(emitted - before) / (1 << 20);
    state.counters["process_rss_MiB"] = static_cast<double>(RssBytes()) / (1 << 20);
  }
}
BENCHMARK(BM_LiveFamiliesMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
