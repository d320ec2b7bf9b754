// Cost of handing one value from one task to another through Chan.
#include <benchmark/benchmark.h>

#include "core/sync/chan.h"
#include "core/sync/select.h"
#include "core/sync/task.h"

namespace {

using tw::sync::Chan;

// Producer and consumer on two threads; capacity 0 is the hand-over, the
// others show what buffering buys.
void BM_ChanHandOff(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  Chan<int> ch(capacity);
  auto consumer = tw::sync::StartTask("consumer", [&] {
    while (ch.Recv()) {
    }
  });
  int i = 0;
  for (auto _ : state) ch.Send(i++);
  ch.Close();
  consumer->Wait();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanHandOff)->Arg(0)->Arg(1)->Arg(400)->UseRealTime();

// Uncontended send and receive on one thread: the floor of a queue step.
void BM_ChanSendRecvSameThread(benchmark::State& state) {
  Chan<int> ch(1);
  for (auto _ : state) {
    ch.TrySend(1);
    benchmark::DoNotOptimize(ch.TryRecv());
  }
}
BENCHMARK(BM_ChanSendRecvSameThread);

// One Select over two queues with a ready value.
void BM_SelectReady(benchmark::State& state) {
  Chan<int> a(1), b(1);
  tw::sync::Signal stop;
  for (auto _ : state) {
    a.TrySend(1);
    tw::sync::Select()
        .Recv<int>(a, [](std::optional<int> v) { benchmark::DoNotOptimize(v); })
        .Recv<int>(b, [](std::optional<int> v) { benchmark::DoNotOptimize(v); })
        .OnSignal(stop, [] {})
        .Wait();
  }
}
BENCHMARK(BM_SelectReady);

}  // namespace
