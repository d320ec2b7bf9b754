// Cost of one digest report: the LRU look-up on the sampling task's path,
// for a known family (the common case) and for new families.
#include <benchmark/benchmark.h>

#include "agents/queries/digest_queue.h"

namespace {

using namespace tw;

class NullApi final : public queries::QueriesApi {
 public:
  Status BulkCreate(const std::vector<apiclient::Query>&) override { return Status::Ok(); }
};

void BM_ReportKnownFamily(benchmark::State& state) {
  NullApi api;
  queries::DigestQueue q({.queueSize = 2000, .lru_size = 20000}, api);
  const std::string digest = "select * from t where id = ?";
  for (uint64_t id = 1; id <= 1000; ++id) q.QueueQueryDigest(id, 0, "", digest);
  uint64_t id = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(q.QueueQueryDigest(id % 1000 + 1, 0, "", digest));
    ++id;
  }
}
BENCHMARK(BM_ReportKnownFamily);

void BM_ReportNewFamily(benchmark::State& state) {
  NullApi api;
  // A queue larger than the run: every report is queued and pushed.
  queries::DigestQueue q({.queueSize = 1 << 24, .lru_size = 20000}, api);
  const std::string digest = "select * from t where id = ?";
  uint64_t id = 0;
  for (auto _ : state) benchmark::DoNotOptimize(q.QueueQueryDigest(++id, 0, "", digest));
}
BENCHMARK(BM_ReportNewFamily)->Iterations(1'000'000);

}  // namespace
