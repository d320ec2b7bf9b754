// Records decoded per second from the sniffer's sample stream, on one core.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agents/metricagent/sniffer/stream.h"
#include "agents/metricagent/sniffer/testing/encode.h"

namespace {

// Samples like the sniffer sends: a digest-sized text, the identity fields,
// sometimes a plan error and internal attributes.
std::string Stream(int n, std::size_t text_size) {
  std::vector<tw::apiclient::QuerySample> samples;
  for (int i = 0; i < n; ++i) {
    tw::apiclient::QuerySample s;
    // The id varies per record; the cast keeps the multiplication in unsigned arithmetic.
    s.Query = 0x9e3779b97f4a7c15ull * static_cast<unsigned>(i + 1);
    s.Database = "commerce";
    s.User = "app_user";
    s.Origin = "10.0.3.17:51234";
    s.ApplicationName = "checkout";
    s.Host = 42;
    s.Ts = 1700000000u + static_cast<unsigned>(i);
    // Latency cycles through 17 values: i = 0 gives 0.0015 and i = 16 gives 0.0255, then the cycle
    // repeats.
    s.Latency = 0.0015 * (i % 17 + 1);
    // The filler of text_size 'x' bytes is what the benchmark argument (64 or 1024) changes, so it
    // sets the size of every record.
    s.Text = "select * from customer where customer_id = " + std::to_string(i) + " " +
             std::string(text_size, 'x');
    s.ConnectionId = std::to_string(1000 + i);
    // Every tenth record, starting at i = 0, carries a plan error: 1000 of the 10000.
    if (i % 10 == 0) s.ExplainError = tw::apiclient::ExplainError{1064, "ER_PARSE", "syntax"};
    // Every fourth record carries internal attributes: 2500 of the 10000.
    if (i % 4 == 0) s.Internal = {{"tid", "7"}, {"shard", "-80"}};
    samples.push_back(std::move(s));
  }
  return tw::sniffer::testing::EncodeSamples(samples);
}

void BM_DecodeSamples(benchmark::State& state) {
  constexpr int kRecords = 10000;
  // The stream is built once, outside the timed loop, so only decoding is measured.
  const std::string stream = Stream(kRecords, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh source and decoder each iteration, so every pass decodes the stream from its first
    // byte.
    tw::sniffer::MemorySource source(stream);
    tw::sniffer::Decoder decoder(source);
    // One record is reused across Next calls, as a consumer would do.
    tw::apiclient::QuerySample s;
    int n = 0;
    while (decoder.Next(s).ok()) ++n;
    // A count short of kRecords means decoding stopped early at an error, which would make the
    // timing meaningless.
    if (n != kRecords) state.SkipWithError("stream did not decode");
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  // Items and bytes per iteration let the report give records per second and bytes per second.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_DecodeSamples)->Arg(64)->Arg(1024);

// The 300 varied records Go's own encoder wrote (texts up to 70 KiB).
void BM_DecodeGoStream(benchmark::State& state) {
  // If the file cannot be opened the stream is empty, no record decodes, and the check after the
  // loop reports the error.
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/testdata/sniffer/many.gob", std::ios::binary);
  const std::string stream{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  int n = 0;
  for (auto _ : state) {
    tw::sniffer::MemorySource source(stream);
    tw::sniffer::Decoder decoder(source);
    tw::apiclient::QuerySample s;
    // The count restarts each pass; only the last pass's count is checked after the loop.
    n = 0;
    while (decoder.Next(s).ok()) ++n;
    benchmark::DoNotOptimize(s);
  }
  // The count of 300 records is checked once, after timing, so it adds nothing to the measured
  // time.
  if (n != 300) state.SkipWithError("many.gob did not decode");
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_DecodeGoStream);

}  // namespace
