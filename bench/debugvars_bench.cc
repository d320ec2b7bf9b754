// One variables pass: decoding the page body and building the sample.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agents/tw-vitess-metrics/debugvars/debug_vars.h"
#include "agents/tw-vitess-metrics/vitess/connect.h"
#include "core/json/raw.h"

namespace {

using namespace tw::debugvars;

std::string Page(const char* name) {
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/testdata/vitess/debug_vars/" + name,
                   std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Decode + sample, alternating the two snapshots so rates lists change.
// Passes over `pages` in turn: each decoded by `decode`, then sampled, as
// the variables task does once a second.
template <typename Decode>
void RunPasses(benchmark::State& state, const std::vector<std::string>& pages,
               const payloadDesc& desc, Decode decode) {
  PassState ps;
  std::size_t i = 0, points = 0;
  for (auto _ : state) {
    Vars vars;
    if (!decode(pages[i++ % pages.size()], vars).ok()) state.SkipWithError("page does not decode");
    tw::telemetry::Sample s;
    SamplePage(vars, desc, ps, s);
    ps.first_pass = false;
    points = s.Points.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["points"] = static_cast<double>(points);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pages[0].size()));
}

void Pass(benchmark::State& state, const char* first, const char* second, const payloadDesc& desc) {
  RunPasses(state, {Page(first), Page(second)}, desc,
            [](const std::string& page, Vars& vars) { return DecodePage(page, vars); });
}

void BM_VttabletPass(benchmark::State& state) {
  Pass(state, "vttablet_master_1.json", "vttablet_master_2.json", VttabletDesc());
}
BENCHMARK(BM_VttabletPass);

void BM_VtgatePass(benchmark::State& state) {
  Pass(state, "vtgate_1.json", "vtgate_2.json", VtgateDesc());
}
BENCHMARK(BM_VtgatePass);

// The two halves of a vttablet pass.
void BM_VttabletDecodeOnly(benchmark::State& state) {
  const std::string page = Page("vttablet_master_1.json");
  for (auto _ : state) {
    Vars vars;
    benchmark::DoNotOptimize(DecodePage(page, vars));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_VttabletDecodeOnly);

void BM_VttabletSampleOnly(benchmark::State& state) {
  Vars vars;
  if (!DecodePage(Page("vttablet_master_1.json"), vars).ok()) {
    state.SkipWithError("the recorded page does not decode");
    return;
  }
  const payloadDesc desc = VttabletDesc();
  PassState ps;
  for (auto _ : state) {
    tw::telemetry::Sample s;
    SamplePage(vars, desc, ps, s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_VttabletSampleOnly);

// The pass as the agent runs it on a busy v23 primary tablet (about 1 MB of
// variables, most of them per-table counters it does not read): the body
// decoded as the variables task decodes it (only the variables it reads
// are built), then the sample built. The figure to hold down: its CPU time
// at one pass a second.
constexpr const char* kBusyPage = "vttablet_primary_v23_busy.json";

void BM_BusyVttabletPass(benchmark::State& state) {
  const payloadDesc desc = VttabletDesc();
  RunPasses(state, {Page(kBusyPage)}, desc, [&desc](const std::string& page, Vars& vars) {
    return DecodeReadVariables(page, desc, vars);
  });
}
BENCHMARK(BM_BusyVttabletPass)->Unit(benchmark::kMillisecond);

// The same pass with the whole page built, as the endpoint client's
// general JSON decode does: what skipping the unread variables saves.
void BM_BusyVttabletPassWholePage(benchmark::State& state) {
  RunPasses(state, {Page(kBusyPage)}, VttabletDesc(), [](const std::string& page, Vars& vars) {
    return tw::vitess::DecodeJsonBody(page, &vars);
  });
}
BENCHMARK(BM_BusyVttabletPassWholePage)->Unit(benchmark::kMillisecond);

// The well-formedness scan alone, which both decodes run over the whole
// page first.
void BM_BusyVttabletScanOnly(benchmark::State& state) {
  const std::string page = Page(kBusyPage);
  for (auto _ : state) benchmark::DoNotOptimize(tw::json::FirstValueLength(page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_BusyVttabletScanOnly)->Unit(benchmark::kMillisecond);

void BM_BusyVttabletSampleOnly(benchmark::State& state) {
  Vars vars;
  const payloadDesc desc = VttabletDesc();
  if (!DecodeReadVariables(Page(kBusyPage), desc, vars).ok()) {
    state.SkipWithError("the page does not decode");
    return;
  }
  PassState ps;
  for (auto _ : state) {
    tw::telemetry::Sample s;
    SamplePage(vars, desc, ps, s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_BusyVttabletSampleOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
