// The tag path per event: the tag task's handling of one tag (seen-tags
// sketch, pending map, interval limit), the tag-rate detector's update per
// tag pair, and the statistics update of an event with comment tags, with
// the real rate control and the tag queue attached.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agents/dbagent/query_stats.h"
#include "agents/dbagent/query_tags.h"
#include "agents/dbagent/tag_rate.h"
#include "agents/dbagent/testing/events.h"
#include "agents/queryagent/tagrate/tagrate.h"

namespace {

using namespace std::chrono_literals;
using tw::dbagent::QueryTag;

const tw::sync::TimePoint kStart{std::chrono::seconds(1'700'000'000)};

// Arg 0: the same few tags again and again (suppressed by the sketch);
// 1: a new tag each time, accepted (a tick every 300 tags starts the next
// interval); 2: a new tag each time beyond the interval limit (discarded).
void BM_TagProcessorOnTag(benchmark::State& state) {
  tw::sync::ManualClock clock{kStart};
  tw::dbagent::TagsTask task;
  task.clock = &clock;
  task.random = [] { return 0.5; };
  auto made = tw::dbagent::TagProcessor::New(task);
  auto p = std::move(*made);
  const int mode = static_cast<int>(state.range(0));
  std::vector<QueryTag> repeated;
  for (uint64_t q = 1; q <= 8; ++q) repeated.push_back({q * 0x9e3779b97f4a7c15ULL, "app", "web"});
  for (const auto& t : repeated) p->OnTag(t);
  uint64_t n = 0;
  auto now = kStart;
  for (auto _ : state) {
    if (mode == 0) {
      p->OnTag(repeated[n++ & 7]);
      continue;
    }
    p->OnTag({0x9e3779b97f4a7c15ULL * (n % 64 + 1), "traceparent", std::to_string(n)});
    ++n;
    if (mode == 1 && n % 300 == 0) {
      now += 61s;
      p->OnTick(now);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TagProcessorOnTag)->Arg(0)->Arg(1)->Arg(2);

// The detector's update for one scrubbed pair: CRC-64 and seven cells.
void BM_TagRateAddTag(benchmark::State& state) {
  auto made = tw::tagrate::Detector::New(7500, 60, 10);
  auto d = std::move(*made);
  const bool fresh = state.range(0) != 0;
  uint64_t n = 0;
  for (auto _ : state) {
    const tw::ts::Ts t = 1'700'000'000 + static_cast<tw::ts::Ts>(n / 1000);
    d.AddTag("traceparent", fresh ? std::to_string(n) : std::string("web"), t);
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TagRateAddTag)->Arg(0)->Arg(1);

// One event through the statistics: database, user and caller tags plus
// Arg(0) comment tags (app, route and, with Arg(1) set, a new trace id),
// offered to the tag queue, which a consumer empties as the tag task would.
void BM_StatsAddTaggedEvent(benchmark::State& state) {
  tw::sync::ManualClock clock{kStart};
  tw::dbagent::TagRateOptions rate;
  rate.clock = &clock;
  rate.start_send = [](std::function<void()>) {};
  tw::dbagent::QueryTagQueue tags(tw::dbagent::kQueryTagQueueSize);
  auto control = tw::dbagent::TagRateDetector::New(rate);
  tw::dbagent::QueryStats stats({}, &tags, std::move(*control), tw::ts::FromTime(kStart));
  const int comment = static_cast<int>(state.range(0));
  const bool traces = state.range(1) != 0;
  std::vector<tw::dbagent::testing::TestEvent> events(64);
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto& e = events[i];
    e.id = 0x9e3779b97f4a7c15ULL * (i % 16 + 1);
    e.database = "shard_" + std::to_string(i % 4);
    e.user = "svc_" + std::to_string(i % 8);
    e.origin = "10.0.1." + std::to_string(i % 20) + ":3306";
    e.duration = 1ms;
    if (comment >= 1) e.tags.push_back({"app", "web"});
    if (comment >= 2) e.tags.push_back({"route", "checkout"});
  }
  uint64_t n = 0;
  for (auto _ : state) {
    auto& e = events[n & 63];
    if (traces) {
      e.tags.resize(static_cast<std::size_t>(comment));
      e.tags.push_back({"traceparent", std::to_string(n)});
    }
    stats.Add(e);
    ++n;
    if ((n & 1023) == 0) {
      state.PauseTiming();
      while (tags.TryRecv()) {
      }
      state.ResumeTiming();
    }
    if ((n & 4095) == 0) {  // a new log second now and then
      state.PauseTiming();
      stats.Emit(kStart + std::chrono::seconds(n >> 12));
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatsAddTaggedEvent)->Args({0, 0})->Args({2, 0})->Args({2, 1});

}  // namespace

BENCHMARK_MAIN();
