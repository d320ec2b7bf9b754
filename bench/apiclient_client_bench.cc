// The cost of one API request on the agent's side: encoding a batch of
// query samples, compressing it at the client's level and counting the
// traffic, with the transport replaced by one that answers at once.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api-client/client.h"

namespace {

using namespace tw::apiclient;

class NullHttp final : public tw::xnet::Client {
 public:
  tw::Result<tw::xnet::Response> Do(const tw::xnet::Request& req) override {
    benchmark::DoNotOptimize(req.body.data());
    tw::xnet::Response r;
    r.status = 200;
    return r;
  }
};

std::vector<QuerySample> Samples(int n) {
  std::vector<QuerySample> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    QuerySample& s = out[static_cast<std::size_t>(i)];
    s.Query = 0x1234567890abcdefULL + static_cast<std::uint64_t>(i);
    s.Database = "commerce";
    s.User = "app";
    s.Origin = "10.0.0." + std::to_string(i % 250);
    s.Host = 42;
    s.Ts = 1700000000;
    s.Latency = 0.0125;
    s.Text = "select * from customer where customer_id = " + std::to_string(i * 7919) +
             " and email like '%example.com'";
  }
  return out;
}

void BM_PostSamples(benchmark::State& state) {
  NullHttp http;
  auto client = NewClient("token", http);
  client->SetCompressionLevel(static_cast<int>(state.range(1)));
  const auto samples = Samples(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(client->PostSamples(samples));
  const Stats s = client->GetStats();
  state.counters["gzip_bytes_per_req"] =
      static_cast<double>(s.bytes_sent) / static_cast<double>(s.requests);
}
BENCHMARK(BM_PostSamples)->Args({1, -1})->Args({100, -1})->Args({100, 1});

}  // namespace
