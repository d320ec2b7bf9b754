#include "agents/dbagent/query_tags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "agents/dbagent/query_stats.h"
#include "agents/dbagent/tag_rate.h"
#include "agents/dbagent/testing/events.h"
#include "core/stats/sketch/sketch.h"
#include "core/sync/task.h"
#include "log/testing/captured_log.h"

namespace tw::dbagent {
namespace {

using namespace std::chrono_literals;
using Tags = std::map<std::string, std::vector<std::string>>;

const sync::TimePoint kStart{std::chrono::seconds(1'700'000'000)};

// The service: records every payload, answers with the reply it is given.
class FakeApi final : public QueryTagsApi {
 public:
  apiclient::Reply BulkCreateTags(const std::vector<apiclient::Query>& queries) override {
    std::lock_guard<std::mutex> lk(mu);
    payloads.push_back(queries);
    return reply;
  }
  std::mutex mu;
  std::vector<std::vector<apiclient::Query>> payloads;
  apiclient::Reply reply{Status(), 200, "200 OK"};
};

class Reports final : public ResultReporter {
 public:
  void Report(const std::vector<apiclient::Query>& q) override { sizes.push_back(q.size()); }
  std::vector<std::size_t> sizes;
};

// The processor under test, its service and its self-metrics, all on the
// test's thread: uploads run when the test says (at once by default; held
// back to play a stalled service).
struct Harness {
  explicit Harness(bool hold_uploads = false, bool dry_run = false) {
    TagsTask t;
    t.host_id = 77;
    t.agent_name = "tw-vitess-metrics";
    t.max_tag_slots = 10'000;
    t.dry_run = dry_run;
    t.api = api;
    t.reporter = reports;
    t.samples = &samples;
    t.clock = &clock;
    t.random = [] { return 0.5; };  // 60 s between uploads
    t.start_upload = [this, hold_uploads](std::function<void()> fn) {
      if (hold_uploads) {
        held.push_back(std::move(fn));
      } else {
        fn();
      }
    };
    auto made = TagProcessor::New(std::move(t));
    EXPECT_TRUE(made.ok());
    p = std::move(*made);
  }
  // A tick `s` seconds after the start; the self-metrics it sent, by name
  // after the "agents.tw_vitess_metrics.querytag." prefix.
  std::map<std::string, double> tick(int s) {
    p->OnTick(kStart + std::chrono::seconds(s));
    std::map<std::string, double> out;
    auto sample = samples.TryRecv();
    if (!sample) return out;
    EXPECT_EQ(sample->Host, 77u);
    EXPECT_EQ(sample->Timestamp, ts::FromTime(kStart) + static_cast<ts::Ts>(s));
    const std::string prefix = "agents.tw_vitess_metrics.querytag.";
    for (const auto& pt : sample->Points) {
      EXPECT_EQ(pt.Name.rfind(prefix, 0), 0u) << pt.Name;
      EXPECT_EQ(pt.Type, telemetry::kGauge) << pt.Name;
      out[pt.Name.substr(prefix.size())] = pt.Value;
    }
    return out;
  }
  void RunHeld() {
    for (auto& fn : held) fn();
    held.clear();
  }

  sync::ManualClock clock{kStart};
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  sync::Chan<telemetry::Sample> samples{16};
  std::vector<std::function<void()>> held;
  std::unique_ptr<TagProcessor> p;
};

using Points = std::map<std::string, double>;

TEST(ProcessTags, UploadsEachQuerysNewTagsOnceAMinuteInArrivalOrder) {
  Harness h;
  for (QueryTag t : std::vector<QueryTag>{{9, "route", "checkout"},
                                          {7, "app", "web"},
                                          {7, "app", "web"},  // the same tag again: dropped
                                          {7, "db", "orders"},
                                          {7, "app", "api"},
                                          {0, "app", "web"}}) {  // no query: never sent
    h.p->OnTag(t);
  }
  EXPECT_EQ(h.tick(30), (Points{{"sketch.never_seen.tput", 5}, {"sketch.definitely_seen.tput", 1}}));
  EXPECT_EQ(h.tick(60), Points{});  // not after the send time yet
  EXPECT_TRUE(h.api->payloads.empty());

  EXPECT_EQ(h.tick(61), (Points{{"new.tput", 5}}));
  ASSERT_EQ(h.api->payloads.size(), 1u);
  const auto& sent = h.api->payloads[0];
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Id, 9u);
  EXPECT_EQ(sent[0].Tags, (Tags{{"route", {"checkout"}}}));
  EXPECT_EQ(sent[1].Id, 7u);
  EXPECT_EQ(sent[1].Tags, (Tags{{"app", {"web", "api"}}, {"db", {"orders"}}}));
  EXPECT_EQ(h.reports->sizes, std::vector<std::size_t>{2});
  EXPECT_EQ(h.p->NextSend(), kStart + 121s);
  EXPECT_EQ(h.p->accepted(), 0u);

  // Already sent: suppressed in later intervals too, so nothing goes out.
  h.p->OnTag({7, "app", "web"});
  h.p->OnTag({9, "route", "checkout"});
  EXPECT_EQ(h.tick(200), (Points{{"sketch.definitely_seen.tput", 2}}));
  EXPECT_EQ(h.api->payloads.size(), 1u);
  EXPECT_EQ(h.p->NextSend(), kStart + 121s);  // untouched without accepted tags
}

TEST(ProcessTags, IntervalLimitDiscardsTheRestAndGrowsPerUploadTo3000) {
  Harness h;
  uint64_t n = 0;
  for (int i = 0; i < 301; ++i) h.p->OnTag({++n, "trace", "x"});
  EXPECT_EQ(h.p->accepted(), 300u);
  EXPECT_EQ(h.tick(61), (Points{{"new.tput", 300}, {"sketch.never_seen.tput", 300},
                                {"discarded.tput", 1}}));
  EXPECT_EQ(h.p->limit(), 345u);

  int at = 61;
  for (int upload = 2; upload <= 62; ++upload) {
    h.p->OnTag({++n, "trace", "x"});
    at += 61;
    h.tick(at);
    EXPECT_EQ(h.p->limit(), std::min<std::size_t>(300 + 45 * upload, 3000)) << upload;
  }
  EXPECT_EQ(h.api->payloads.size(), 62u);
}

TEST(ProcessTags, StalledUploadHoldsTheTokenAndTheLimitBoundsWhatWaits) {
  Harness h(/*holdUploads=*/true);
  h.p->OnTag({1, "app", "web"});
  h.tick(61);
  ASSERT_EQ(h.held.size(), 1u);  // the upload hangs

  uint64_t n = 100;
  for (int i = 0; i < 1000; ++i) h.p->OnTag({++n, "trace", std::string(100, 'v')});
  EXPECT_EQ(h.tick(122), (Points{{"send_wait.tput", 1}, {"sketch.never_seen.tput", 345},
                                 {"discarded.tput", 655}}));
  EXPECT_EQ(h.held.size(), 1u);  // no second upload while one runs
  EXPECT_EQ(h.p->accepted(), 345u);
  EXPECT_LE(h.p->PendingBytes(), 345u * (5 + 100));

  h.RunHeld();  // the service answers at last
  h.tick(123);
  ASSERT_EQ(h.held.size(), 1u);
  h.RunHeld();
  ASSERT_EQ(h.api->payloads.size(), 2u);
  EXPECT_EQ(h.api->payloads[1].size(), 345u);
  EXPECT_EQ(h.p->accepted(), 0u);
}

TEST(ProcessTags, RefusedUploadIsLoggedAndTheNextIntervalStillGoes) {
  log::testing::CapturedLog log;
  Harness h;
  struct Case {
    apiclient::Reply reply;
    const char* logged;  // empty: nothing
  };
  const Case cases[] = {
      {{Status::Error("HTTP 503: unavailable"), 503, "503 Service Unavailable"},
       "[WARN] can't update tags: HTTP 503: unavailable"},
      {{Status(), 201, "201 Created"}, "[WARN] can't update tags: HTTP 201"},
      {{Status::Error("connection refused"), std::nullopt, ""},
       "[WARN] can't update tags: connection refused"},
      {{Status(), 200, "200 OK"}, ""},
  };
  int at = 0;
  uint64_t n = 0;
  for (const Case& c : cases) {
    h.api->reply = c.reply;
    h.p->OnTag({++n, "app", "web"});
    at += 61;
    const std::size_t before = log.Lines().size();
    h.tick(at);
    ASSERT_EQ(h.api->payloads.size(), n);  // the token came back after each one
    const auto lines = log.Lines();
    if (*c.logged) {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), c.logged);
    } else {
      EXPECT_EQ(lines.size(), before);
    }
  }
}

TEST(ProcessTags, DryRunReportsPayloadsButNeverUploads) {
  Harness h(/*holdUploads=*/true, /*dryRun=*/true);
  h.p->OnTag({1, "app", "web"});
  h.tick(61);
  h.p->OnTag({2, "app", "web"});
  h.tick(122);  // the token came back at once
  EXPECT_TRUE(h.held.empty());
  EXPECT_TRUE(h.api->payloads.empty());
  EXPECT_EQ(h.reports->sizes, (std::vector<std::size_t>{1, 1}));
}

TEST(ProcessTags, RunsUntilItsQueueClosesAndRefusesAnOversizedSketch) {
  TagsTask bad;
  bad.max_tag_slots = 2'000'000;
  QueryTagQueue tags(kQueryTagQueueSize);
  sync::Chan<polytick::Tick> ticks(1);
  EXPECT_EQ(ProcessTags(bad, tags, ticks).message(), sketch::kUnsupportedSize);

  sync::ManualClock clock{kStart};
  auto api = std::make_shared<FakeApi>();
  sync::Chan<telemetry::Sample> samples(4);
  TagsTask t;
  t.max_tag_slots = 1000;
  t.api = api;
  t.samples = &samples;
  t.clock = &clock;
  Status result = Status::Error("not run");
  auto done = sync::StartTask("ProcessTags", [&] { result = ProcessTags(t, tags, ticks); });
  ASSERT_TRUE(tags.Send(QueryTagBatch{{5, "app", "web"}}));
  ASSERT_TRUE(ticks.Send(kStart + 61s));
  auto sample = samples.Recv();  // the tick was handled, and with it the upload
  ASSERT_TRUE(sample.has_value());
  tags.Close();
  done->Wait();
  EXPECT_TRUE(result.ok());
}

// Comments with hundreds of tags, a new value for most of them on every
// query, values far too long for a metric name, and a service that does not
// answer: what the tag path holds stays within the queue, one interval's
// limit of short tags and the fixed sketches, and the statistics never wait.
TEST(ProcessTags, BadInputKeepsMemoryBounded) {
  Harness h(/*holdUploads=*/true);  // the service stalls
  QueryTagQueue tags(kQueryTagQueueSize);
  TagRateOptions rate;
  rate.clock = &h.clock;
  rate.start_send = [](std::function<void()>) {};
  auto detector = TagRateDetector::New(rate);
  ASSERT_TRUE(detector.ok());
  QueryStats stats(MetricsConfig{}, &tags, std::move(*detector), ts::FromTime(kStart));
  const std::size_t sketch_bytes = h.p->SketchBytes();

  const std::string huge(10'000, 'x');
  const std::string longest(kMaxTagBytes - 1 - 4, 'y');  // "long" and this just fit
  uint64_t n = 0;
  std::size_t offered = 0, max_families = 0;
  for (int s = 1; s <= 400; ++s) {
    for (int q = 0; q < 20; ++q) {
      testing::TestEvent e;
      e.id = 1 + q % 5;
      e.duration = 1ms;
      e.database = std::string(300, 'd');  // too long to be a tag, still a family
      e.tags = {{"huge", huge}, {"long", longest}, {"app", "web"}};
      for (int i = 0; i < 200; ++i) e.tags.push_back({"t" + std::to_string(i), std::to_string(++n)});
      stats.Add(e);  // never waits: the queue takes what fits
    }
    ASSERT_LE(tags.size(), kQueryTagQueueSize);
    stats.FlushTags();
    while (auto batch = tags.TryRecv()) {
      ASSERT_LE(batch->size(), kQueryTagBatchSize);
      for (QueryTag& t : *batch) {
        ASSERT_TRUE(TagFits(t.Key, t.Value)) << t.Key;
        ++offered;
        h.p->OnTag(std::move(t));
      }
    }
    h.clock.Set(kStart + std::chrono::seconds(s));
    stats.Emit(kStart + std::chrono::seconds(s));
    max_families = std::max(max_families, stats.families());
    h.tick(s);
    ASSERT_LE(h.p->accepted(), h.p->limit());
    ASSERT_LE(h.p->PendingBytes(), h.p->limit() * kMaxTagBytes);
    ASSERT_LE(h.held.size(), 1u);
  }
  EXPECT_EQ(h.p->SketchBytes(), sketch_bytes);
  EXPECT_EQ(h.p->limit(), kFirstIntervalLimit + 45);  // one upload started, and it hangs
  // Families of a period are dropped unemitted while the detector warms up,
  // and the rate it sees switches tags off for good.
  EXPECT_LT(max_families, 10u);
  EXPECT_FALSE(stats.tagging());
  EXPECT_GT(offered, 100'000u);
  EXPECT_TRUE(tags.TryRecv() == std::nullopt);

  // The service answers again: the next upload carries one interval's tags.
  h.RunHeld();
  h.tick(461);
  h.RunHeld();
  ASSERT_EQ(h.api->payloads.size(), 2u);
  std::size_t sent = 0;
  for (const auto& q : h.api->payloads[1]) {
    for (const auto& [key, values] : *q.Tags) {
      for (const auto& v : values) EXPECT_TRUE(TagFits(key, v)) << key;
      sent += values.size();
    }
  }
  EXPECT_EQ(sent, kFirstIntervalLimit + 45);
}

}  // namespace
}  // namespace tw::dbagent
