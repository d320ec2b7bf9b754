// The query path's sampling side end to end, with real tasks and fake
// peers: events through the splitter into the sampling task, digests
// through the digest queue's upload task, samples through delivery with the
// text rules, every task on its own thread as in the agent.
#include <gtest/gtest.h>

#include <set>

#include "agents/dbagent/samples.h"
#include "agents/dbagent/splitter.h"
#include "agents/dbagent/testing/events.h"
#include "agents/metricagent/samples.h"
#include "core/sync/task.h"

namespace tw::dbagent {
namespace {

using testing::At;
using testing::TestEvent;

class WinEveryDraw final : public filter::Random {
 public:
  double Float64() override { return 0; }
};

struct RecordingApi final : queries::QueriesApi, metricagent::SamplesApi {
  std::vector<apiclient::Query> digests;
  std::vector<apiclient::QuerySample> samples;
  Status BulkCreate(const std::vector<apiclient::Query>& q) override {
    digests.insert(digests.end(), q.begin(), q.end());
    return Status::Ok();
  }
  Status PostSamples(const std::vector<apiclient::QuerySample>& s) override {
    samples.insert(samples.end(), s.begin(), s.end());
    return Status::Ok();
  }
};

TEST(SamplingPipeline, DigestsAndSamplesReachTheApiWithoutDisabledText) {
  const std::string secret = "bind-7f3a-must-not-leave";
  RecordingApi api;
  queries::DigestQueue digests({.queueSize = 100, .lru_size = 100}, api);
  QuerySampleQueue query_samples(256);
  WinEveryDraw random;
  sync::ManualClock clock(At(1'700'000'000));

  query::QueryEventQueue events(16);
  query::QueryEventBatch batch;
  for (uint64_t id = 1; id <= 5; ++id) {
    for (int repeat = 0; repeat < 3; ++repeat) {  // families repeat: one digest each
      auto e = std::make_shared<TestEvent>();
      e->action = "query";
      e->id = id;
      e->digest = "select * from t" + std::to_string(id) + " where v = ?";
      e->text = "select * from t" + std::to_string(id) + " where v = '" + secret + "'";
      e->duration = std::chrono::milliseconds(3);
      e->ts = At(1'699'999'990 + repeat);
      batch.push_back(e);
    }
  }
  events.Send(std::move(batch));
  events.Close();

  // Delivery with text disabled; family 3 is on the sample-text whitelist.
  metricagent::SampleRules rules;
  rules.disable_sampling_text = true;
  rules.text_whitelisted = [](uint64_t id) { return id == 3; };

  // As in the agent, the upload and delivery tasks run on their own threads
  // while the sampling task reports to them. A task that finds its input
  // closed in the middle of a cycle ends without waiting for another tick,
  // so each tick queue holds one tick that nobody may take.
  sync::Chan<polytick::Tick> digest_ticks(1), sample_ticks(1);
  auto upload_done = digests.Start(digest_ticks, nullptr);
  auto delivery_done = sync::StartTask("delivery", [&] {
    metricagent::SendQuerySamplesToAPI(query_samples, sample_ticks, nullptr, rules, api);
  });

  SplitterTask task;
  task.clock = &clock;
  SampleStatsConfig sc;
  sc.digests = &digests;
  sc.samples = &query_samples;
  sc.random = &random;
  sc.clock = &clock;
  sc.host_id = 42;
  task.sampling = [sc](query::QueryEventQueue& in) { SampleStats(sc, in); };
  sync::Chan<telemetry::Sample> metrics(64);
  // The splitter returns once the sampling task ended.
  auto splitter_done =
      sync::StartTask("splitter", [&] { RunSplitter(std::move(task), events, metrics); });
  while (!splitter_done->raised()) {
    digest_ticks.Send({});
    sample_ticks.Send({});
  }

  // The clean-up's order: close each input, then (at the latest) one more
  // tick lets its task send what it holds and end. A tick still queued
  // serves as that tick.
  digests.Close();
  digest_ticks.TrySend({});
  upload_done->Wait();
  query_samples.Close();
  sample_ticks.TrySend({});
  delivery_done->Wait();

  std::set<uint64_t> families;
  for (const auto& q : api.digests) families.insert(q.Id);
  EXPECT_EQ(api.digests.size(), 5u);
  EXPECT_EQ(families, (std::set<uint64_t>{1, 2, 3, 4, 5}));

  ASSERT_EQ(api.samples.size(), 5u);  // the first occurrence of each new family
  for (const auto& s : api.samples) {
    SCOPED_TRACE(s.Query);
    EXPECT_EQ(s.Host, 42u);
    if (s.Query == 3) {
      EXPECT_NE(s.Text->find(secret), std::string::npos);
      EXPECT_EQ(s.TextEmptyReason, "");
    } else {
      EXPECT_EQ(s.Text, "");
      EXPECT_EQ(s.TextEmptyReason, "text-disabled");
    }
  }
  for (const auto& q : api.digests) EXPECT_EQ(q.Digest.find(secret), std::string::npos);
}

}  // namespace
}  // namespace tw::dbagent
