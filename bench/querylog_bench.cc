// The query-log path on one core: split a line, decode it, build the event
// with its sample text and digest; and the same through the two queues
// (reader -> parser -> splitter side) that carry lines and events in
// batches.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "agents/dbagent/query_stats.h"
#include "agents/tw-vitess-metrics/querylog/querylog.h"
#include "core/sync/task.h"
#include "log/log.h"

namespace {

using namespace tw::querylog;

std::vector<std::string> Lines(const char* name) {
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/testdata/vitess/querylog/" + name);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
  return lines;
}

void Decode(benchmark::State& state, const char* file, bool tablet) {
  tw::log::SetLevel(tw::log::FATAL);  // the logs hold actions that warn
  setenv("TZ", "UTC", 1);
  const std::vector<std::string> lines = Lines(file);
  std::vector<std::string_view> fields;
  std::size_t i = 0, events = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    bytes += line.size();
    SplitLine(line, fields);
    Args args(fields.data() + 1, fields.size() - 1);
    if (fields[0] != "Execute" && fields[0] != "StreamExecute") continue;
    tw::query::QueryEventPtr e =
        tablet ? decodeExecuteActionVttablet(args) : decodeExecuteActionVtgate(args);
    events += e != nullptr;
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["events"] = static_cast<double>(events);
}

void BM_DecodeVtgateLines(benchmark::State& state) { Decode(state, "vtgate.txt", false); }
void BM_DecodeVttabletLines(benchmark::State& state) { Decode(state, "vttablet.txt", true); }
BENCHMARK(BM_DecodeVtgateLines);
BENCHMARK(BM_DecodeVttabletLines);

// The whole query path of one line on one thread: split, decode, event with
// sample text and digest, and the family update (tags gathered for the tag
// task). A period is emitted every 50,000 lines, about a busy log second.
void BM_QueryPathOneCore(benchmark::State& state) {
  tw::log::SetLevel(tw::log::FATAL);
  setenv("TZ", "UTC", 1);
  const std::vector<std::string> lines = Lines("vtgate.txt");
  tw::dbagent::QueryTagQueue tags(tw::dbagent::kQueryTagQueueSize);
  tw::dbagent::QueryStats stats({}, &tags, nullptr, 0);
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  tw::sync::TimePoint second{std::chrono::seconds(1'700'000'000)};
  for (auto _ : state) {
    SplitLine(lines[i % lines.size()], fields);
    if (fields[0] == "Execute" || fields[0] == "StreamExecute") {
      tw::query::QueryEventPtr e =
          decodeExecuteActionVtgate(Args(fields.data() + 1, fields.size() - 1));
      if (e != nullptr) stats.Add(*e);
    }
    if (++i % 50'000 == 0) {
      second += std::chrono::seconds(1);
      benchmark::DoNotOptimize(stats.Emit(second));
      while (tags.TryRecv()) {
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_QueryPathOneCore);

void BM_SampleAndDigest(benchmark::State& state) {
  for (auto _ : state) {
    SampleAndDigest s = buildSampleAndDigest(
        "/* app=web */ select customer_id, email from customer where customer_id = :vtg1 and "
        "status in ::vtg2",
        R"(map[vtg1:type:INT64 value:"1001"  vtg2:type:VARCHAR value:"3 items" ])");
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SampleAndDigest);

// The same with a statement text never seen before on every line (values
// written into the text, as a router that does not normalise logs them):
// every digest is taken afresh and the memo only costs.
void BM_SampleAndDigestNewText(benchmark::State& state) {
  uint64_t n = 0;
  std::string sql;
  for (auto _ : state) {
    sql = "/* app=web */ select customer_id, email from customer where customer_id = ";
    sql += std::to_string(++n);
    sql += " and status in ::vtg2";
    SampleAndDigest s =
        buildSampleAndDigest(sql, R"(map[vtg2:type:VARCHAR value:"3 items" ])");
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SampleAndDigestNewText);

// Lines in batches to the parser task, events in batches out of it: what
// the hand-offs cost on top of the decoding. The argument is the reader's
// batch size; 1 is one line per hand-off.
void BM_ParserPipeline(benchmark::State& state) {
  tw::log::SetLevel(tw::log::FATAL);  // the logs hold actions that warn
  setenv("TZ", "UTC", 1);
  const std::vector<std::string> lines = Lines("vtgate.txt");
  constexpr std::size_t kPerRound = 100'000;
  for (auto _ : state) {
    LinesQueue in(kLinesQueueCapacity);
    tw::query::QueryEventQueue out(0);
    auto parser = tw::sync::StartTask("parser", [&] { parseQuerylogLines(false, in, out); });
    auto reader = tw::sync::StartTask("reader", [&] {
      LineBatch batch;
      for (std::size_t i = 0; i < kPerRound; ++i) {
        batch.push_back(lines[i % lines.size()]);
        if (batch.size() == static_cast<std::size_t>(state.range(0))) {
          in.Send(std::move(batch));
          batch = LineBatch();
        }
      }
      if (!batch.empty()) in.Send(std::move(batch));
      in.Close();
    });
    std::size_t events = 0;
    while (auto b = out.Recv()) events += b->size();
    reader->Wait();
    parser->Wait();
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPerRound));
}
BENCHMARK(BM_ParserPipeline)
    ->Arg(1)
    ->Arg(static_cast<int64_t>(kLineBatchLines))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
