// One variables pass: decoding the page body and building the sample.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "agents/tw-vitess-metrics/debugvars/debug_vars.h"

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
void Pass(benchmark::State& state, const char* first, const char* second, const payloadDesc& desc) {
  const std::string pages[2] = {Page(first), Page(second)};
  PassState ps;
  std::size_t i = 0, points = 0;
  for (auto _ : state) {
    Vars vars;
    if (!DecodePage(pages[i++ & 1], vars).ok()) state.SkipWithError("page does not decode");
    tw::telemetry::Sample s;
    samplePage(vars, desc, ps, s);
    ps.firstPass = false;
    points = s.Points.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["points"] = static_cast<double>(points);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pages[0].size()));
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
    samplePage(vars, desc, ps, s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_VttabletSampleOnly);

}  // namespace
