// Cost of producing the JSON of query samples, which the agent uploads for
// every selected execution.
#include <benchmark/benchmark.h>

#include "api-client/codec.h"

namespace {

using tw::apiclient::QuerySample;

// Every field gets a fixed value and the statement text runs to about 250 characters, so each
// encode writes the same body; FailedRules.emplace() gives that field a default-built value rather
// than leaving it unset.
QuerySample TypicalSample() {
  QuerySample s;
  s.Query = 0x9a3f1c2b7e4d5a60ULL;
  s.Database = "commerce";
  s.User = "app_rw";
  s.Origin = "10.12.4.17";
  s.ApplicationName = "vtgate";
  s.Host = 1234567;
  s.Ts = 1700000000;
  s.Latency = 0.004217;
  s.Text =
      "select o.id, o.customer_id, o.total, c.email from orders as o join customers as c on "
      "c.id = o.customer_id where o.created_at > '2024-01-01 00:00:00' and o.status in ('paid', "
      "'shipped') order by o.created_at desc limit 50 /* app=checkout, route=/orders */";
  s.FailedRules.emplace();
  s.ConnectionId = "184467";
  return s;
}

void BM_EncodeQuerySample(benchmark::State& state) {
  const QuerySample s = TypicalSample();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Each pass encodes afresh; the sizes are summed into bytes, so SetBytesProcessed reports
    // encoded output bytes per second.
    auto out = tw::apiclient::Encode(s);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeQuerySample);

// An upload batch: samples are sent as one list body.
void BM_EncodeQuerySampleList(benchmark::State& state) {
  // Built before timing: range(0) copies of the same sample, so Arg(100) times one 100-sample body
  // per iteration.
  const std::vector<QuerySample> list(static_cast<std::size_t>(state.range(0)), TypicalSample());
  for (auto _ : state) {
    auto out = tw::apiclient::Encode(list);
    benchmark::DoNotOptimize(out);
  }
  // Counts samples, not bodies: 50 iterations at Arg(100) report 5,000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeQuerySampleList)->Arg(100);

// The configuration answer the agent reads at start-up.
void BM_DecodeStringMap(benchmark::State& state) {
  // Every value, numbers and booleans included, is a JSON string, as a string-to-string map needs.
  const std::string body =
      R"({"api-token":"0123456789abcdef","host-id":"1234567","query-log":"/var/log/q.csv",)"
      R"("binding-http":"http://127.0.0.1:15000","max-query-slots":"1000","dry-run":"false"})";
  for (auto _ : state) {
    // Declared inside the loop, so each decode starts from an empty map and the map's construction
    // is timed too.
    tw::apiclient::StringMap m;
    benchmark::DoNotOptimize(tw::apiclient::Decode(body, m));
  }
}
BENCHMARK(BM_DecodeStringMap);

}  // namespace
