#include "agents/dbagent/tag_rate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/dbagent/query_stats.h"
#include "agents/dbagent/testing/events.h"
#include "log/testing/captured_log.h"

namespace tw::dbagent {
namespace {

using namespace std::chrono_literals;

constexpr ts::Ts kStart = 1'700'000'010;  // the start of a 90-second bucket

struct Names final : TagFamilies {
  std::vector<std::string> names;
  std::size_t size() const override { return names.size(); }
  void ForEachName(const std::function<void(std::string_view)>& fn) const override {
    for (const auto& n : names) fn(n);
  }
};

// `count` families named `name`.
void Add(Names& f, const std::string& name, int count) {
  for (int i = 0; i < count; ++i) f.names.push_back(name);
}

class FakeEvents final : public eventreporter::EventClient {
 public:
  Status Create(apiclient::Event& e) override {
    events.push_back(e);
    return reply;
  }
  std::vector<apiclient::Event> events;
  Status reply;
};

struct Harness {
  explicit Harness(std::function<bool(const std::string&)> block = nullptr) {
    TagRateOptions o;
    o.host_id = 77;
    o.events = events;
    o.block_tag = std::move(block);
    o.clock = &clock;
    o.start_send = [](std::function<void()> fn) { fn(); };
    auto made = TagRateDetector::New(std::move(o));
    EXPECT_TRUE(made.ok());
    d = std::move(*made);
  }
  // Twenty new trace ids a second for `buckets` buckets from the start,
  // then one more pair that closes the last of them.
  void HighRate(int buckets) {
    int n = 0;
    const ts::Ts end = kStart + 90 * buckets;
    for (ts::Ts t = kStart; t < end; ++t) {
      for (int i = 0; i < 20; ++i) d->AddTag("trace", std::to_string(n++), t);
    }
    d->AddTag("trace", "last", end);
    clock.Set(sync::TimePoint(std::chrono::seconds(end)));
  }
  sync::ManualClock clock{sync::TimePoint(std::chrono::seconds(kStart))};
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  std::unique_ptr<TagRateDetector> d;
};

TEST(TagRateDetector, WarmingUpEmitsOnlyQuietPeriodsThenEverything) {
  Harness h;
  Names f;
  Add(f, "app", 2);
  for (ts::Ts t = kStart; t < kStart + 180; ++t) h.d->AddTag("app", "web", t);
  struct Case {
    sync::Duration since;
    uint64_t tagged;
    bool emit;
  };
  for (const Case& c : {Case{0s, 9, true}, Case{0s, 10, false}, Case{179s, 10, false},
                        Case{180s, 10, true}, Case{180s, 100000, true}}) {
    h.clock.Set(sync::TimePoint(std::chrono::seconds(kStart)) + c.since);
    const auto v = h.d->Decide(f, c.tagged);
    EXPECT_EQ(v.emit, c.emit) << c.since.count() << " " << c.tagged;
    EXPECT_FALSE(v.disable_tagging);
  }
  EXPECT_TRUE(h.events->events.empty());
}

TEST(TagRateDetector, HighRateIsHandledByTheShapeOfTheFamilies) {
  const std::string warn_message =
      "High distinct tag rate detected. Tag metrics disabled. Please contact Tarnwhistle for "
      "support.";
  struct Case {
    const char* what;
    std::function<void(Names&)> families;
    bool blockable;         // a callback that blocks the one tag
    std::vector<std::string> logged;
    bool tagging;           // still on afterwards
    const char* level;      // of the event; empty: none
    std::string message;
  };
  const Case cases[] = {
      {"fewer families than ten times the rate: a misfire",
       [](Names& f) { Add(f, "trace", 99); }, false,
       {"[INFO] tagrate detector misfire: 99 < 100 tags"}, true, "", ""},
      {"every family its own name",
       [](Names& f) {
         for (int i = 0; i < 200; ++i) Add(f, "n" + std::to_string(i), 1);
       },
       false,
       {"[WARN] too many tag names [200 names for 200 tags, 1 on mode], disabling tag metrics"},
       false, "warn", warn_message},
      {"one name drives it; no single tag can be blocked",
       [](Names& f) {
         Add(f, "app", 5);
         Add(f, "trace", 140);
         for (int i = 0; i < 5; ++i) Add(f, "r" + std::to_string(i), 1);
       },
       false,
       {"[INFO] tag \"trace\" triggered the Tag Rate detector [140 in 150; 7 tag names], blocking",
        "[WARN] cannot blacklist individual tags [\"trace\"]; disabling tag metrics"},
       false, "warn", warn_message},
      {"one name drives it and that tag is blocked",
       [](Names& f) { Add(f, "trace", 120); }, true,
       {"[INFO] tag \"trace\" triggered the Tag Rate detector [120 in 120; 1 tag names], blocking"},
       true, "info",
       "High distinct tag rate detected for \"trace\". Tag metrics disabled for that particular "
       "tag."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log::testing::CapturedLog log;
    std::vector<std::string> blocked;
    Harness h(c.blockable ? std::function<bool(const std::string&)>(
                                [&](const std::string& n) {
                                  blocked.push_back(n);
                                  return true;
                                })
                          : nullptr);
    h.HighRate(4);
    Names f;
    ASSERT_TRUE(h.d->detector()->HighRate());
    c.families(f);

    const auto v = h.d->Decide(f, 1000);
    EXPECT_FALSE(v.emit);
    EXPECT_NEAR(v.avg_rate, 20, 0.1);
    EXPECT_EQ(v.disable_tagging, !c.tagging);
    EXPECT_EQ(log.Lines(), c.logged);
    if (c.tagging) {
      // A fresh detector: it has to see the rate again before acting.
      ASSERT_NE(h.d->detector(), nullptr);
      EXPECT_FALSE(h.d->detector()->HighRate());
      EXPECT_FALSE(h.d->detector()->Primed());
    } else {
      EXPECT_EQ(h.d->detector(), nullptr);
    }
    if (c.blockable) {
      EXPECT_EQ(blocked, std::vector<std::string>{"trace"});
    }
    if (!*c.level) {
      EXPECT_TRUE(h.events->events.empty());
      continue;
    }
    ASSERT_EQ(h.events->events.size(), 1u);
    const apiclient::Event& e = h.events->events[0];
    EXPECT_EQ(e.Start, kStart + 360);
    EXPECT_EQ(e.UUID.size(), 32u);
    EXPECT_EQ(e.Host, 77u);
    EXPECT_EQ(e.Type, "High Distinct Tag Rate");
    EXPECT_EQ(e.Metric, "agents.tw_vitess_metrics.tags.avg_tput");
    EXPECT_EQ(e.Level, c.level);
    EXPECT_EQ(e.Message, c.message);
  }
}

TEST(TagRateDetector, FailedEventIsLoggedAndTagsStayOff) {
  log::testing::CapturedLog log;
  Harness h;
  h.events->reply = Status::Error("HTTP 500: boom");
  h.HighRate(4);
  Names f;
  for (int i = 0; i < 200; ++i) Add(f, "n" + std::to_string(i), 1);
  EXPECT_TRUE(h.d->Decide(f, 5).disable_tagging);
  EXPECT_EQ(log.Lines().back(),
            "[WARN] Failed to send high distinct tag rate event [High distinct tag rate detected. "
            "Tag metrics disabled. Please contact Tarnwhistle for support.]: HTTP 500: boom");
  // Once off, tags stay off and nothing more is sent.
  const auto v = h.d->Decide(f, 5);
  EXPECT_FALSE(v.emit);
  EXPECT_TRUE(v.disable_tagging);
  EXPECT_EQ(h.events->events.size(), 1u);
}

// The statistics with the real detector over six minutes of log time: stable
// tags keep their metrics once the detector has warmed up; a tag whose value
// changes with every query never gets metrics, and switches tagging off
// with one event once the rate has held for three buckets.
TEST(TagRateDetector, DecidesTheStatisticsTagMetrics) {
  for (bool trace_ids : {false, true}) {
    SCOPED_TRACE(trace_ids ? "a new trace id on every query" : "stable tags");
    log::testing::CapturedLog log;
    Harness h;
    MetricsConfig cfg;
    cfg.host_id = 77;
    QueryTagQueue tags(kQueryTagQueueSize);
    QueryStats stats(cfg, &tags, std::move(h.d), kStart);
    int emitted = 0, gauges = 0, last_tagged = -1;
    uint64_t n = 0;
    for (int s = 1; s <= 400; ++s) {
      h.clock.Set(sync::TimePoint(std::chrono::seconds(kStart + s)));
      auto sample = stats.Emit(testing::At(kStart + s));
      ASSERT_EQ(sample.has_value(), s > 1);
      if (sample && sample->Has("agents.tw_vitess_metrics.tags.avg_tput")) ++gauges;
      if (sample && sample->Has("host.queries.tagged.app.web.tput")) {
        ++emitted;
        last_tagged = s;
      }
      for (int i = 0; i < 200; ++i) {  // more tag families than ten times the rate
        testing::TestEvent e;
        e.id = 1 + i % 3;
        e.duration = std::chrono::milliseconds(1);
        e.tags = {{"app", "web"}, {"route", "checkout"}};
        if (trace_ids) e.tags.push_back({"traceparent", "t" + std::to_string(++n)});
        stats.Add(e);
      }
      while (tags.TryRecv()) {
      }
    }
    if (!trace_ids) {
      // Emitted from the period two buckets of wall time after the start.
      EXPECT_EQ(emitted, 400 - 179);
      EXPECT_TRUE(stats.tagging());
      EXPECT_TRUE(h.events->events.empty());
      continue;
    }
    // Buckets close at the first pair of the next one, so the periods that
    // start a bucket are judged on the bucket before: the one at two
    // buckets passes as primed and quiet, and so does the one at four.
    // Nothing is emitted after that.
    EXPECT_LE(emitted, 2);
    EXPECT_LE(last_tagged, 360);
    EXPECT_FALSE(stats.tagging());
    EXPECT_LT(gauges, 400);  // the gauge ends with tagging
    EXPECT_GE(gauges, 360);
    ASSERT_EQ(h.events->events.size(), 1u);
    EXPECT_EQ(h.events->events[0].Level, "warn");
    EXPECT_EQ(log.Count("too many tag names"), 0);
    EXPECT_EQ(log.Count("tag \"traceparent\" triggered the Tag Rate detector"), 1);
    // No more tag families, and no more tags for the tag task.
    stats.FlushTags();
    while (tags.TryRecv()) {
    }
    testing::TestEvent e;
    e.tags = {{"app", "web"}};
    stats.Add(e);
    stats.FlushTags();
    EXPECT_FALSE(tags.TryRecv().has_value());
  }
}

}  // namespace
}  // namespace tw::dbagent
