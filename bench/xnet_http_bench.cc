// Cost of one small GET on a reused loopback connection, and of the proxy
// choice made for every request under "auto".
#include <benchmark/benchmark.h>

#include "xnet/http/http.h"
#include "xnet/http/settings.h"
#include "xnet/testing/servers.h"

namespace {

void BM_GetReusedConnection(benchmark::State& state) {
  // Default-constructed settings, so the request does not depend on settings left by another
  // benchmark.
  tw::xnet::SetNetSettings({});
  // The test server answers every request with status 200 and a body of 2048 bytes.
  tw::xnet::testing::HttpServer srv([](const tw::xnet::testing::SeenRequest&, int fd) {
    tw::xnet::testing::WriteAll(fd, tw::xnet::testing::HttpServer::Reply(200, std::string(2048, 'v')));
  });
  tw::xnet::Request req;
  req.url = srv.url("/debug/vars");
  for (auto _ : state) {
    auto resp = tw::xnet::Do(req);
    // A failed request marks the benchmark with the error text and does not stop the loop.
    if (!resp.ok()) state.SkipWithError(resp.status().message().c_str());
    benchmark::DoNotOptimize(resp);
    // The server records each request it sees; draining that record every iteration keeps it from
    // growing over the run.
    while (srv.requests().TryRecv()) {
    }
  }
}
BENCHMARK(BM_GetReusedConnection);

void BM_ProxyForEnvironment(benchmark::State& state) {
  tw::xnet::NetSettings s;
  s.proxy_mode = tw::xnet::NetSettings::ProxyMode::kEnvironment;
  s.env_https_proxy = "http://proxy:3128";
  // The target host below is named in none of these four entries.
  s.env_no_proxy = "10.0.0.0/8,*.corp.example,db1,192.168.1.1";
  for (auto _ : state) {
    benchmark::DoNotOptimize(tw::xnet::ProxyFor(s, "https", "api.service.example", "443"));
  }
}
BENCHMARK(BM_ProxyForEnvironment);

}  // namespace
