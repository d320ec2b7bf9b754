/*
 * Tests QueryStats through a Harness that wires it to a real tag queue, host id 77 and a start
 * period of 1000, then compares the emitted points or drained tags with expected values. Collect
 * flattens a sample into name → (value, kind char), and Family picks out one family's points with
 * the prefix removed. Each table case builds its own Harness, so no state crosses cases.
 */
#include "agents/dbagent/query_stats.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "agents/dbagent/testing/events.h"

namespace tw::dbagent {
namespace {

using testing::At;
using testing::TestEvent;
using namespace std::chrono_literals;

// name -> (value, kind)
using PointMap = std::map<std::string, std::pair<double, char>>;

PointMap Collect(const telemetry::Sample& s) {
  PointMap out;
  // A later point with the same name overwrites an earlier one. The kind is kept as a char, so
  // 'c', 'd' and 'g' compare directly.
  for (const auto& p : s.Points) out[p.Name] = {p.Value, static_cast<char>(p.Type)};
  return out;
}

// The points under `prefix` + ".", keyed by the rest of the name.
std::map<std::string, double> Family(const PointMap& m, const std::string& prefix) {
  std::map<std::string, double> out;
  for (const auto& [name, v] : m) {
    // The digest_truncated point shares the "host.totals.queries." prefix but is a 'd' running
    // total. It is excluded before the check that every family point is of kind 'c'.
    if (name.rfind(prefix + ".", 0) == 0 && name != "host.totals.queries.digest_truncated.tput") {
      EXPECT_EQ(v.second, 'c') << name;
      out[name.substr(prefix.size() + 1)] = v.first;
    }
  }
  return out;
}

struct Harness {
  // stats receives a pointer to tags; tags is declared before stats, so it is constructed first.
  explicit Harness(MetricsConfig cfg = {}, std::unique_ptr<TagRateControl> rate = nullptr)
      : stats(cfg, &tags, std::move(rate), 1000) {}
  QueryTagQueue tags{kQueryTagQueueSize};
  QueryStats stats;
  // The tags offered so far, in order.
  std::vector<QueryTag> DrainTags() {
    // Flushing first matters, because tags below a full batch wait in outgoing_ and would not yet
    // be in the queue.
    stats.FlushTags();
    std::vector<QueryTag> out;
    while (auto batch = tags.TryRecv()) out.insert(out.end(), batch->begin(), batch->end());
    return out;
  }
  // Each emit checks the stamped second and the host id before flattening. A missing sample fails
  // the test and yields an empty map.
  PointMap emit(int64_t second = 1001) {
    auto s = stats.Emit(At(second));
    EXPECT_TRUE(s.has_value());
    if (!s) return {};
    EXPECT_EQ(s->Timestamp, static_cast<ts::Ts>(second));
    EXPECT_EQ(s->Host, 77u);
    return Collect(*s);
  }
};

MetricsConfig Config() {
  MetricsConfig c;
  c.host_id = 77;
  return c;
}

TEST(QueryStats, OneCountedQueryGivesEveryFamilyAndTheHistogram) {
  Harness h(Config());
  TestEvent e;
  // This id shows the zero padding of the query prefix in its hex form.
  e.id = 0x00a1b2c3d4e5f607;
  e.duration = 2ms;
  e.database = "orders";
  e.user = "app";
  e.origin = "10.0.0.5:33456";
  e.verb = "select";
  h.stats.Add(e);

  PointMap want;
  // One 2 ms event gives each family a count of 1, 2000 us of time and a p99 of 2000 us.
  for (const char* f : {"host.queries.q.00a1b2c3d4e5f607", "host.totals.queries", "host.dbs.orders",
                        "host.users.app", "host.callers.10_0_0_5", "host.verbs.select"}) {
    want[std::string(f) + ".tput"] = {1, 'c'};
    want[std::string(f) + ".time_us"] = {2000, 'c'};
    want[std::string(f) + ".p99_latency_us"] = {2000, 'c'};
  }
  for (const char* band :
       {"0000000us_0000100us", "0000100us_0000500us", "0000500us_0001000us", "0001000us_0005000us",
        "0005000us_0010000us", "0010000us_0020000us", "0020000us_0040000us", "0040000us_0080000us",
        "0080000us_0160000us", "0160000us_0320000us", "0320000us_0640000us", "0640000us_1000000us",
        "1000000us_inf"}) {
    // 2 ms is 2000 us, which falls in the 1000 us to 5000 us band; every other band is still
    // written, with 0.
    want[std::string("host.totals.queries.latency.band_") + band + ".count"] = {
        std::string(band) == "0001000us_0005000us" ? 1 : 0, 'c'};
  }
  want["agents.tw_vitess_metrics.queries.tput"] = {1, 'd'};
  want["host.totals.queries.digest_truncated.tput"] = {0, 'd'};
  EXPECT_EQ(h.emit(), want);

  // Tags arrive in the order Add gathers them: database, user, then caller. The verb makes no tag.
  const std::vector<QueryTag> tags = {{e.id, "db", "orders"}, {e.id, "user", "app"},
                                      {e.id, "origin", "10_0_0_5"}};
  EXPECT_EQ(h.DrainTags(), tags);
}

// What one event leaves in its query family (the totals see the same, with
// the database kind's error points too).
TEST(QueryStats, OneEventPerCase) {
  struct Case {
    const char* name;
    std::function<void(TestEvent&)> set;
    std::map<std::string, double> want;
  } cases[] = {
      {"no duration: rows, warnings and errors but no count",
       [](TestEvent& e) {
         // With no duration the event is not counted, yet its rows, warnings and error still land
         // in the family.
         e.affected = 3, e.examined = 4, e.sent = 5, e.warnings = 2, e.error = "VT_UNKNOWN";
         // An uncounted event adds no lock time, so no lock_time_us point appears.
         e.lockTime = 5us;
       },
       {{"affected_rows.tput", 3}, {"rows_examined.tput", 4}, {"rows_sent.tput", 5},
        {"warnings.tput", 2}, {"errors.tput", 1}, {"errors.vitess.tput", 1},
        {"errors.vt_unknown.tput", 1}, {"errors.vitess.vt_unknown.tput", 1}}},
      {"lock time in whole microseconds",
       [](TestEvent& e) { e.duration = 1ms, e.lockTime = 1500ns; },
       {{"tput", 1}, {"time_us", 1000}, {"p99_latency_us", 1000}, {"lock_time_us", 1}}},
      {"a cursor operation is not counted",
       [](TestEvent& e) { e.duration = 1ms, e.cursor_op = true, e.sent = 9; },
       {{"rows_sent.tput", 9}}},
      {"error text scrubbed into a code",
       [](TestEvent& e) { e.duration = 1500us, e.error = "Deadlock found!"; },
       {{"tput", 1}, {"time_us", 1500}, {"p99_latency_us", 1500}, {"errors.tput", 1},
        {"errors.vitess.tput", 1}, {"errors.deadlock_found_.tput", 1},
        {"errors.vitess.deadlock_found_.tput", 1}}},
      {"index and slow flags",
       [](TestEvent& e) { e.duration = 7us, e.slow = e.bad_index = e.no_index = true; },
       {{"tput", 1}, {"time_us", 7}, {"p99_latency_us", 7}, {"slow.tput", 1},
        {"no_good_index.tput", 1}, {"no_index.tput", 1}}},
      {"self-issued plan query: rows and duration only",
       [](TestEvent& e) {
         // The twopts=sampleexplain tag marks the event as self-issued, so the warning, error and
         // slow flag are dropped and only count, time and rows remain.
         e.duration = 1ms, e.affected = 5, e.warnings = 1, e.error = "VT_UNKNOWN", e.slow = true;
         e.tags = {{"twopts", "sampleexplain"}, {"app", "web"}};
       },
       {{"tput", 1}, {"time_us", 1000}, {"p99_latency_us", 1000}, {"affected_rows.tput", 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(Config());
    TestEvent e;
    // Every case sets a database, so its family exists and can be checked for the absence of
    // database-kind error points.
    e.database = "db1";
    c.set(e);
    h.stats.Add(e);
    const PointMap got = h.emit();
    // The default event's id is 1, hence this query prefix.
    EXPECT_EQ(Family(got, "host.queries.q.0000000000000001"), c.want);
    // Without a count the totals are not written (they carry over).
    if (c.want.count("tput")) {
      auto totals = Family(got, "host.totals.queries");
      for (auto it = totals.begin(); it != totals.end();) {
        // The latency bands share the totals prefix, so they are removed before the totals are
        // compared with the query family's figures.
        it = it->first.rfind("latency.", 0) == 0 ? totals.erase(it) : std::next(it);
      }
      EXPECT_EQ(totals, c.want);
    }
    // Databases are not "full": no errors under the database kind.
    for (const auto& [name, v] : Family(got, "host.dbs.db1")) {
      EXPECT_EQ(name.find("vitess"), std::string::npos) << name;
    }
    const auto bands = Family(got, "host.totals.queries.latency");
    double in_bands = 0;
    for (const auto& [name, v] : bands) in_bands += v;
    // Exactly one band holds the event when it was counted, and no band holds it otherwise.
    EXPECT_EQ(in_bands, c.want.count("tput") ? 1 : 0);
  }
}

// Which families and query tags an event makes, by option.
TEST(QueryStats, FamiliesAndTagsByOption) {
  struct Case {
    const char* name;
    std::function<void(MetricsConfig&)> cfg;
    std::function<void(TestEvent&)> set;
    std::set<std::string> families;  // besides the query family and the totals
    std::vector<QueryTag> tags;
  } cases[] = {
      {"empty database", [](MetricsConfig&) {}, [](TestEvent&) {},
       {"host.dbs.unknown_database", "host.verbs.select"}, {}},
      {"database of punctuation only", [](MetricsConfig&) {},
       [](TestEvent& e) { e.database = " !!! "; },
       {"host.dbs.unknown_database", "host.verbs.select"}, {}},
      {"digested database name, raw name in the tag", [](MetricsConfig&) {},
       [](TestEvent& e) { e.database = "\xC2\xA0Shard_01 "; },
       {"host.dbs.shard_?", "host.verbs.select"}, {{1, "db", "shard_01"}}},
      {"database without digesting", [](MetricsConfig& c) { c.digest_metrics = false; },
       [](TestEvent& e) { e.database = "shard_02"; },
       {"host.dbs.shard_02", "host.verbs.select"}, {{1, "db", "shard_02"}}},
      {"users and callers", [](MetricsConfig& c) { c.disable_db_metrics = true; },
       [](TestEvent& e) { e.user = " unknown_user", e.origin = "[fe80::1]:3306", e.verb = "SELECT"; },
       {"host.users.unknown_user", "host.callers.fe80_1", "host.verbs.select"},
       {{1, "origin", "fe80_1"}}},
      {"comment tags", [](MetricsConfig& c) { c.disable_db_metrics = true; },
       [](TestEvent& e) { e.tags = {{"App", "Web-1"}, {"!", "x"}, {"k", "v"}}; },
       {"host.queries.tagged.app.web_1", "host.queries.tagged.k.v", "host.totals.queries.tagged",
        "host.verbs.select"},
       {{1, "app", "web_1"}, {1, "k", "v"}}},
      {"self-issued events make no tags", [](MetricsConfig&) {},
       [](TestEvent& e) {
         // The plan marker keeps the database family but suppresses every tag, including the k=v
         // comment tag and the db tag.
         e.database = "db";
         e.tags = {{"twopts", "sampleexplain"}, {"k", "v"}};
       },
       {"host.dbs.db", "host.verbs.select"}, {}},
      {"tagging disabled", [](MetricsConfig& c) { c.disable_tagging = true; },
       [](TestEvent& e) { e.database = "db", e.user = "u", e.origin = "h", e.tags = {{"k", "v"}}; },
       {"host.dbs.db", "host.users.u", "host.callers.h", "host.verbs.select"}, {}},
      {"database, user and caller metrics disabled",
       [](MetricsConfig& c) {
         // With all three families disabled and the verb cleared, only the query family and totals
         // remain, so both the family set and the tag list are empty.
         c.disable_db_metrics = c.disable_user_metrics = c.disable_caller_metrics = true;
       },
       [](TestEvent& e) { e.database = "db", e.user = "u", e.origin = "h", e.verb = ""; }, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetricsConfig cfg = Config();
    c.cfg(cfg);
    Harness h(cfg);
    TestEvent e;
    // A 1 ms duration makes every case counted, so each family writes its ".tput" point.
    e.duration = 1ms;
    c.set(e);
    h.stats.Add(e);
    std::set<std::string> got;
    for (const auto& [name, v] : h.emit()) {
      const std::string_view n = name;
      // Reduces the points to family names through their ".tput" points. It leaves out the query
      // family, the agent self-metrics, the totals' own count and the digest counter, while
      // "host.totals.queries.tagged" stays.
      if (n.size() > 5 && n.substr(n.size() - 5) == ".tput" && n.find(".time_us") == n.npos &&
          n.rfind("host.queries.q.", 0) != 0 && n.rfind("agents.", 0) != 0 &&
          n != "host.totals.queries.tput" && n != "host.totals.queries.digest_truncated.tput") {
        got.insert(name.substr(0, name.size() - 5));
      }
    }
    EXPECT_EQ(got, c.families);
    EXPECT_EQ(h.DrainTags(), c.tags);
  }
}

TEST(QueryStats, PeriodsResetFamiliesAndCleanupDropsIdleOnes) {
  Harness h(Config());
  TestEvent a, b;
  // a is counted. b has zero duration, so it only adds rows and an error.
  a.id = 1, a.duration = 1ms, a.database = "db";
  b.id = 2, b.duration = 0ms, b.affected = 4, b.error = "E1";  // not counted
  h.stats.Add(a);
  h.stats.Add(a);
  PointMap p = h.emit(1001);
  // Two counted adds of a give a count of 2.
  EXPECT_EQ(Family(p, "host.queries.q.0000000000000001")["tput"], 2);

  // An idle period: families stay, write nothing, the running totals go on.
  h.stats.Add(b);
  // Both families of a were emitted at 1001 and saw nothing since, so they write nothing. The
  // agent counter reads 3 because it totals all three adds.
  p = h.emit(1002);
  EXPECT_TRUE(Family(p, "host.queries.q.0000000000000001").empty());
  EXPECT_TRUE(Family(p, "host.dbs.db").empty());
  EXPECT_EQ(p["agents.tw_vitess_metrics.queries.tput"], std::make_pair(3.0, 'd'));
  // Totals without a count are held back with their rows and errors.
  EXPECT_EQ(Family(p, "host.totals.queries").count("affected_rows.tput"), 0u);

  h.stats.Add(b);  // pending in the period when the minute ticks
  // Query 1 saw nothing since its last sample, so Cleanup drops it; query 2 holds the second b.
  h.stats.Cleanup();
  EXPECT_EQ(h.stats.QueryFamilies(), 1u);  // query 2 keeps its pending rows
  a.affected = 1;
  h.stats.Add(a);
  p = h.emit(1003);
  // Only the second b shows in query 2; the first is not carried into this sample.
  EXPECT_EQ(Family(p, "host.queries.q.0000000000000002"),
            (std::map<std::string, double>{{"affected_rows.tput", 4}, {"errors.tput", 1},
                                           {"errors.vitess.tput", 1}, {"errors.e1.tput", 1},
                                           {"errors.vitess.e1.tput", 1}}));
  // The totals carried both uncounted events into this period.
  EXPECT_EQ(Family(p, "host.totals.queries")["affected_rows.tput"], 9);
  // 9 is 4 + 4 from the two b events plus 1 from a, and both b errors show as two e1 codes.
  EXPECT_EQ(Family(p, "host.totals.queries")["errors.e1.tput"], 2);

  h.stats.Cleanup();
  // After 1003 every family is idle, so Cleanup empties them all, and Emit then has no query
  // family to send.
  EXPECT_EQ(h.stats.families(), 0u);
  EXPECT_FALSE(h.stats.Emit(At(1004)).has_value());  // no query family: nothing sent
  h.stats.Add(a);
  p = h.emit(1005);
  EXPECT_EQ(Family(p, "host.queries.q.0000000000000001")["tput"], 1);
  // The 1 ms event lands in the band ending at 1000 us, not in the one starting there.
  EXPECT_EQ(p["host.totals.queries.latency.band_0000500us_0001000us.count"].first, 1);
}

TEST(QueryStats, TwoErrorCodesAndTruncatedDigests) {
  Harness h(Config());
  TestEvent e;
  e.duration = 1ms, e.database = "db", e.truncated = true;
  // Three events give code 1062 twice and VT_UNKNOWN once, all for query 1.
  for (const char* err : {"1062", "VT_UNKNOWN", "1062"}) {
    e.error = err;
    h.stats.Add(e);
  }
  PointMap p = h.emit();
  const auto q = Family(p, "host.queries.q.0000000000000001");
  EXPECT_EQ(q.at("errors.tput"), 3);
  EXPECT_EQ(q.at("errors.vitess.tput"), 3);
  EXPECT_EQ(q.at("errors.1062.tput"), 2);
  EXPECT_EQ(q.at("errors.vitess.1062.tput"), 2);
  EXPECT_EQ(q.at("errors.vt_unknown.tput"), 1);
  EXPECT_EQ(q.at("errors.vitess.vt_unknown.tput"), 1);
  const auto db = Family(p, "host.dbs.db");
  EXPECT_EQ(db.at("errors.1062.tput"), 2);
  // The database family keeps per-code counts but none under the database kind.
  EXPECT_EQ(db.count("errors.vitess.1062.tput"), 0u);
  // Each truncated digest adds 1 to the running counter, sent as 'd'.
  EXPECT_EQ(p["host.totals.queries.digest_truncated.tput"], std::make_pair(3.0, 'd'));
}

TEST(QueryStats, DryRunEmitsWithoutQueryFamilies) {
  MetricsConfig cfg = Config();
  Harness quiet(cfg);
  // Without dry-run and with no query family, nothing is emitted.
  EXPECT_FALSE(quiet.stats.Emit(At(1001)).has_value());
  cfg.dry_run = true;
  Harness dry(cfg);
  const PointMap p = dry.emit(1001);
  EXPECT_EQ(p.size(), 15u);  // 13 bands and the two running totals
  EXPECT_EQ(p.at("agents.tw_vitess_metrics.queries.tput"), std::make_pair(0.0, 'd'));
}

TEST(QueryStats, BlacklistedEventsAreIgnored) {
  Harness h(Config());
  TestEvent e;
  e.duration = 1ms, e.blacklisted = true, e.database = "db";
  h.stats.Add(e);
  EXPECT_EQ(h.stats.families(), 0u);
  EXPECT_EQ(h.stats.EventsProcessed(), 0u);
  EXPECT_TRUE(h.DrainTags().empty());
}

class FixedVerdict final : public TagRateControl {
 public:
  // Records each AddTag call as "name=value@period" and answers every Decide with the fixed
  // verdict.
  explicit FixedVerdict(Verdict v, std::vector<std::string>* seen) : v_(v), seen_(seen) {}
  void AddTag(std::string_view name, std::string_view value, ts::Ts period) override {
    seen_->push_back(std::string(name) + "=" + std::string(value) + "@" + std::to_string(period));
  }
  Verdict Decide(const TagFamilies&, uint64_t) override { return v_; }

 private:
  Verdict v_;
  std::vector<std::string>* seen_;
};

TEST(QueryStats, TagRateControlDecidesOnTagMetrics) {
  for (bool emit : {true, false}) {
    std::vector<std::string> seen;
    Harness h(Config(), std::make_unique<FixedVerdict>(
                            TagRateControl::Verdict{2.5, emit, false}, &seen));
    TestEvent e;
    e.duration = 1ms, e.tags = {{"k", "v"}};
    h.stats.Add(e);
    PointMap p = h.emit(1001);
    // The average rate is published as a gauge whether or not the verdict lets the tag families
    // out.
    EXPECT_EQ(p.at("agents.tw_vitess_metrics.tags.avg_tput"), std::make_pair(2.5, 'g'));
    EXPECT_EQ(p.count("host.queries.tagged.k.v.tput"), emit ? 1u : 0u);
    EXPECT_EQ(p.count("host.totals.queries.tagged.tput"), emit ? 1u : 0u);
    h.stats.Add(e);
    // The first Add ran in period 1000 from the constructor; the second ran after emit moved the
    // period to 1001.
    EXPECT_EQ(seen, (std::vector<std::string>{"k=v@1000", "k=v@1001"}));
  }
  // A verdict that switches tagging off ends tags for the run.
  std::vector<std::string> seen;
  // This verdict also disables tagging, so its first Decide ends tags for the run.
  Harness h(Config(), std::make_unique<FixedVerdict>(TagRateControl::Verdict{0, true, true}, &seen));
  TestEvent e;
  e.duration = 1ms, e.database = "db", e.tags = {{"k", "v"}};
  h.stats.Add(e);
  EXPECT_EQ(h.emit(1001).count("host.queries.tagged.k.v.tput"), 0u);
  // Drains the tags offered by the first Add, before the verdict arrived.
  h.DrainTags();
  h.stats.Add(e);
  EXPECT_FALSE(h.stats.tagging());
  // After the disabling verdict, Add offers no tags at all, not even the database one.
  EXPECT_TRUE(h.DrainTags().empty());
}

TEST(QueryStats, ScrubOriginTag) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.5:33456", "10_0_0_5"}, {"[fe80::1]:3306", "fe80_1"}, {"[fe80::1", "fe80_1"},
      {"Host-A", "host_a"},           {"", ""},                      {":1", ""}};
  // Covers the port cut, bracketed addresses with and without the closing ']', case and
  // punctuation scrubbing, and empty results.
  for (const auto& [in, want] : cases) EXPECT_EQ(ScrubOriginTag(in), want) << in;
}

}  // namespace
}  // namespace tw::dbagent
