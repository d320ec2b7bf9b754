// One base tick fanned out to N subscribers: the cost the driver pays under
// the ticker's mutex every second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/polytick/polytick.h"

namespace {

using std::chrono::seconds;

void BM_FanOut(benchmark::State& state) {
  tw::sync::ManualClock clock;
  auto ticker = tw::polytick::Ticker::New(seconds(1), seconds(1), clock);
  std::vector<std::shared_ptr<tw::polytick::Subscriber>> subs;
  std::vector<tw::sync::Chan<tw::polytick::Tick>*> chans;
  for (int64_t i = 0; i < state.range(0); ++i) {
    subs.push_back(ticker->Subscribe("task" + std::to_string(i)));
    chans.push_back(&subs.back()->C());
  }
  for (auto _ : state) {
    // One tick: advance the clock and wait until the driver parks again.
    clock.BlockUntilSleepers(1);
    clock.Advance(seconds(1));
    clock.BlockUntilSleepers(1);
    if (state.range(1)) {
      for (auto* ch : chans) benchmark::DoNotOptimize(ch->TryRecv());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["dropped"] = static_cast<double>(ticker->Dropped());
  for (auto& s : subs) s->Unsubscribe();
  ticker->Stop();
  ticker->DriverDone().Wait();
}
// Second argument: 1 = consumers keep up, 0 = every tick replaces the last.
BENCHMARK(BM_FanOut)->ArgsProduct({{1, 10, 100, 1000}, {0, 1}})->UseRealTime();

}  // namespace
