#include "agents/tw-vitess-metrics/debugvars/debug_vars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/health/testing/recorder.h"
#include "core/polytick/polytick.h"
#include "core/sync/task.h"
#include "core/ts/ts.h"

namespace tw::debugvars {
namespace {

using std::chrono::seconds;
using telemetry::Sample;

std::string ReadFile(const std::string& rel) {
  const char* root = std::getenv("TW_TEST_SOURCE_DIR");
  if (root == nullptr) throw std::runtime_error("TW_TEST_SOURCE_DIR is not set");
  std::ifstream in(std::string(root) + "/" + rel, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + rel);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

sync::TimePoint At(int64_t s) { return sync::TimePoint(seconds(s)); }

// Serves page bodies in order, one per request; a body that starts with
// "!" is a request error with the rest as its message.
struct FakeEndpoint {
  std::deque<std::string> bodies;
  std::vector<std::string> paths;

  JsonRequestFn Fn() {
    return [this](const std::string& path, Vars& out) -> Status {
      paths.push_back(path);
      if (bodies.empty()) return Status::Error("no more pages");
      std::string body = std::move(bodies.front());
      bodies.pop_front();
      if (!body.empty() && body[0] == '!') return Status::Error(body.substr(1));
      return DecodePage(body, out);
    };
  }
};

// Runs a loop over ticks at the given seconds on this thread.
struct LoopRun {
  FakeEndpoint endpoint;
  health::testing::Recorder checkin;
  std::vector<std::string> restarts;
  std::vector<std::string> logged;
  std::vector<Sample> samples;
  LoopEnd end = LoopEnd::kTicksClosed;
  bool follows_querylog = false;
  std::vector<std::string> drop_warnings;

  void Go(const payloadDesc& desc, const std::vector<int64_t>& tick_seconds) {
    sync::Chan<sync::TimePoint> ticks(tick_seconds.size() + 1);
    for (int64_t s : tick_seconds) ticks.Send(At(s));
    ticks.Close();
    sync::Chan<Sample> out(tick_seconds.size() + 1);
    VarsTask task;
    task.host_id = 42;
    task.json_request = endpoint.Fn();
    task.health = &checkin;
    task.significant_change = [this](const std::string& r) { restarts.push_back(r); };
    task.error_logger = [this](const std::string& p, const Status& e) {
      logged.push_back(p + " " + e.message());
    };
    task.follows_querylog = follows_querylog;
    task.drop_warning = [this](const std::string& w) { drop_warnings.push_back(w); };
    end = getDebugVars(task, desc, ticks, out);
    while (auto s = out.TryRecv()) samples.push_back(std::move(*s));
  }
};

// name -> "kind value" of a sample's points.
std::map<std::string, std::pair<char, double>> PointsOf(const Sample& s) {
  std::map<std::string, std::pair<char, double>> m;
  for (const auto& p : s.Points) m[p.Name] = {static_cast<char>(p.Type), p.Value};
  return m;
}

std::map<std::string, std::pair<char, double>> PageAlone(const std::string& body,
                                                         const payloadDesc& desc) {
  Vars vars;
  EXPECT_TRUE(DecodePage(body, vars).ok());
  PassState state;
  Sample s;
  SamplePage(vars, desc, state, s);
  return PointsOf(s);
}

using P = std::pair<char, double>;

// Two consecutive reads of each recorded page pair against the expected
// points written independently from the metric tables (see golden/).
TEST(DebugVarsGolden, RecordedPagePairsGiveExactlyTheExpectedPoints) {
  struct Case {
    const char* name;
    payloadDesc desc;
  };
  const Case cases[] = {{"vtgate", VtgateDesc()},
                        {"vttablet_master", VttabletDesc()},
                        {"vttablet_replica", VttabletDesc()}};
  const std::string dir = "testdata/vitess/debug_vars/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<int, std::map<std::string, P>> want;
    std::istringstream golden(ReadFile(dir + "golden/" + c.name + ".golden"));
    for (std::string line; std::getline(golden, line);) {
      std::istringstream ls(line);
      int pass;
      std::string name, kind, value;
      ls >> pass >> name >> kind >> value;
      want[pass][name] = {kind[0], std::strtod(value.c_str(), nullptr)};
    }
    ASSERT_EQ(want.size(), 2u);

    LoopRun run;
    run.endpoint.bodies = {ReadFile(dir + c.name + "_1.json"), ReadFile(dir + c.name + "_2.json")};
    run.Go(c.desc, {1700000001, 1700000006});
    EXPECT_EQ(run.end, LoopEnd::kTicksClosed);
    EXPECT_TRUE(run.restarts.empty());
    EXPECT_EQ(run.endpoint.paths, (std::vector<std::string>{"/debug/vars", "/debug/vars"}));
    ASSERT_EQ(run.samples.size(), 2u);
    for (int pass = 1; pass <= 2; ++pass) {
      const Sample& s = run.samples[pass - 1];
      EXPECT_EQ(s.Host, 42u);
      EXPECT_EQ(s.Timestamp, pass == 1 ? 1700000001u : 1700000006u);
      const auto got = PointsOf(s);
      for (const auto& [name, kv] : want[pass]) {
        auto it = got.find(name);
        if (it == got.end()) {
          ADD_FAILURE() << "pass " << pass << ": missing " << name;
          continue;
        }
        EXPECT_EQ(it->second.first, kv.first) << name;
        EXPECT_EQ(it->second.second, kv.second) << name;
      }
      for (const auto& [name, kv] : got) {
        EXPECT_TRUE(want[pass].count(name)) << "pass " << pass << ": unexpected " << name;
      }
    }
    EXPECT_EQ(run.checkin.reports(), (std::vector<std::string>{"ok", "ok"}));
  }
}

TEST(DebugVarsScaling, KindsAndScalesFollowTheMetricName) {
  struct Case {
    const char* what;
    std::string page;
    std::map<std::string, P> want;
  };
  const std::vector<Case> cases = {
      {"category milliseconds summed to microseconds, derive, star dropped",
       R"({"BufferFailoverDurationSumMs": {"a": 2, "b": 3, "c": 0, "d": -4, "e": "7"}})",
       {{"host.status.buffer_failover.time_us", {'d', 5000}}}},
      {"gauge in nanoseconds to microseconds",
       R"({"TopologyWatcherMaxRefreshLag": 2500000})",
       {{"host.status.topology_watcher_max_refresh_lag.time_us", {'g', 2500}}}},
      {"count and time",
       R"({"MysqlServerTimings": {"TotalCount": 10, "TotalTime": 5000000, "Histograms": {}}})",
       {{"host.status.mysql_server_timings.total_count.tput", {'d', 10}},
        {"host.status.mysql_server_timings.total_time.time_us", {'d', 5000}}}},
      {"count without time",
       R"({"VtgateApi": {"TotalCount": 7, "TotalTime": 0}})",
       {{"host.status.vtgate_api.total_count.tput", {'d', 7}}}},
      {"counter and gauge as read",
       R"({"ConnAccepted": 12, "BufferSize": 10.5, "QueriesRouted": {"x": 1, "y": 2}})",
       {{"host.status.conn_accepted.tput", {'d', 12}},
        {"host.status.buffer_size", {'g', 10.5}},
        {"host.status.queries_routed.tput", {'d', 3}}}},
      {"memstats members",
       R"({"memstats": {"Alloc": 100, "Mallocs": 7, "PauseNs": [1, 2]}})",
       {{"host.status.memstats.alloc", {'g', 100}},
        {"host.status.memstats.mallocs.tput", {'d', 7}}}},
      {"zero, negative, text, bool, null, list and object give nothing",
       R"({"ConnAccepted": 0, "ConnCount": -3, "MaxFds": "100", "BufferSize": true,
           "MysqlServerConnCount": null, "QueryPlanCacheSize": [5], "QueryPlanCacheLength": {"a": 1},
           "VtgateApi": 5, "QueriesRouted": 9, "BufferStarts": {"a": 0},
           "MysqlServerTimings": {"TotalCount": "10", "TotalTime": -1}, "memstats": 7})",
       {}},
      {"a sum that overflows gives nothing", R"({"QueriesRouted": {"a": 1e308, "b": 1e308}})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageAlone(c.page, VtgateDesc()), c.want) << c.what;
  }
  // The vttablet pool rule and its starred wait time.
  EXPECT_EQ(PageAlone(R"({"TxReadPoolWaitTime": 3000, "TxReadPoolWaitCount": 2,
                          "HeartbeatCumulativeLagNs": 1500, "TabletTypeCount": {"master": 1}})",
                      VttabletDesc()),
            (std::map<std::string, P>{{"host.status.txread_pool_wait.time_us", {'d', 3}},
                                      {"host.status.txread_pool_wait.tput", {'d', 2}},
                                      {"host.status.heartbeat_lag.time_us", {'d', 1.5}},
                                      {"host.status.tablet_type_count", {'g', 1}}}));
}

// A rates page with the given ErrorsByKeyspace and ErrorsByCode members.
std::string RatesPage(const std::string& keyspace, const std::string& code = "{}") {
  return R"({"ConnCount": 1, "ErrorsByKeyspace": )" + keyspace + R"(, "ErrorsByCode": )" + code +
         "}";
}

std::map<std::string, P> RatePoints(const Sample& s) {
  auto m = PointsOf(s);
  m.erase("host.status.conn_count");
  return m;
}

TEST(DebugVarsRates, NewCategoriesPrimeOnTheFirstPassAndOnlyChangedListsCount) {
  LoopRun run;
  run.endpoint.bodies = {
      // pass 1: everything is new, nothing is published
      RatesPage(R"({"ks": [0, 0.25], "": [0.1]})", R"({"OK": [0.3]})"),
      // pass 2: "ks" moved to 0.5; "" moved; "OK" unchanged; "new" first seen
      RatesPage(R"({"ks": [0.25, 0.5], "": [0.1, 0.2], "new": [0.1]})", R"({"OK": [0.3]})"),
      // pass 3: unchanged lists give nothing; a newest rate of 0 gives nothing
      RatesPage(R"({"ks": [0.25, 0.5], "": [0.2, 0], "new": [0.1]})", R"({"OK": [0.3]})"),
      // pass 4: one malformed category skips the whole variable
      RatesPage(R"({"ks": [0.5, 0.75], "bad": [1, "x"]})", R"({"OK": [0.3, 1]})"),
      // pass 5: the malformed pass stored nothing, so "ks" counts now
      RatesPage(R"({"ks": [0.5, 0.75]})", R"({"": [1], "OK": [0.3, 1]})"),
  };
  run.Go(VtgateDesc(), {1, 2, 3, 4, 5});
  ASSERT_EQ(run.samples.size(), 5u);
  EXPECT_EQ(RatePoints(run.samples[0]), (std::map<std::string, P>{}));
  EXPECT_EQ(
      RatePoints(run.samples[1]),
      (std::map<std::string, P>{{"host.status.errors_by_keyspace.ks", {'c', 30}},
                                {"host.status.errors_by_keyspace.null_database", {'c', 0.2 * 60}},
                                {"host.status.errors_by_keyspace.new", {'c', 0.1 * 60}}}));
  EXPECT_EQ(RatePoints(run.samples[2]), (std::map<std::string, P>{}));
  EXPECT_EQ(RatePoints(run.samples[3]),
            (std::map<std::string, P>{{"host.status.errors_by_code.ok", {'c', 60}}}));
  // An unnamed category is kept only for ErrorsByKeyspace.
  EXPECT_EQ(RatePoints(run.samples[4]),
            (std::map<std::string, P>{{"host.status.errors_by_keyspace.ks", {'c', 45}}}));
}

// Category names come from the watched process; those that left the page
// are forgotten, so the state stays as large as one page however many names
// pass by, and a category that comes back counts as new.
TEST(DebugVarsRates, CategoriesThatLeftThePageAreForgotten) {
  ErrorRate rates;
  struct Step {
    std::string keyspaces;  // the ErrorsByKeyspace member, or empty for none
    std::size_t want_stored;
    std::map<std::string, P> want_points;
  };
  std::vector<Step> steps = {
      {R"({"a": [1], "b": [2]})", 2, {}},
      {R"({"b": [2]})", 1, {}},
      {R"({"a": [1], "b": [2]})", 2, {{"host.status.errors_by_keyspace.a", {'c', 60}}}},
      {"", 0, {}},
      {R"({"b": [2]})", 1, {{"host.status.errors_by_keyspace.b", {'c', 120}}}},
  };
  for (int i = 0; i < 1000; ++i) {  // a new name every pass
    steps.push_back({"{\"k" + std::to_string(i) + "\": [1]}", 1,
                     {{"host.status.errors_by_keyspace.k" + std::to_string(i), {'c', 60}}}});
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    const Vars page = Vars::parse(s.keyspaces.empty() ? std::string("{}")
                                                      : R"({"ErrorsByKeyspace": )" + s.keyspaces + "}");
    Sample sample;
    sampleStatRatesMetrics("ErrorsByKeyspace", "host.status.errors_by_keyspace", page, sample,
                           rates, /*firstPass=*/i == 0);
    EXPECT_EQ(rates.size("ErrorsByKeyspace"), s.want_stored);
    EXPECT_EQ(PointsOf(sample), s.want_points);
  }
}

TEST(DebugVarsRates, EachVariableKeepsItsOwnListsForSharedCategoryNames) {
  // "x" appears under two variables with different lists; each must be
  // compared with its own previous list, or unchanged rates repeat.
  LoopRun run;
  const std::string page = RatesPage(R"({"x": [0.5]})", R"({"x": [1]})");
  run.endpoint.bodies = {RatesPage(R"({"x": [0.25]})", R"({"x": [0.75]})"), page, page};
  run.Go(VtgateDesc(), {1, 2, 3});
  ASSERT_EQ(run.samples.size(), 3u);
  EXPECT_EQ(RatePoints(run.samples[1]),
            (std::map<std::string, P>{{"host.status.errors_by_keyspace.x", {'c', 30}},
                                      {"host.status.errors_by_code.x", {'c', 60}}}));
  EXPECT_EQ(RatePoints(run.samples[2]), (std::map<std::string, P>{}));
}

TEST(DebugVarsRates, FirstPassIsTheFirstSuccessfulReadEvenWithoutPoints) {
  LoopRun run;
  run.endpoint.bodies = {"!connection refused", R"({"ErrorsByCode": {"A": [1]}})",
                         R"({"ErrorsByCode": {"A": [1, 2], "B": [3]}})"};
  run.Go(VtgateDesc(), {1, 2, 3});
  // Tick 1 failed (still the first pass after it); tick 2 read a page with
  // no point (primes "A"), which ends the first pass; tick 3 publishes both.
  ASSERT_EQ(run.samples.size(), 1u);
  EXPECT_EQ(PointsOf(run.samples[0]),
            (std::map<std::string, P>{{"host.status.errors_by_code.a", {'c', 120}},
                                      {"host.status.errors_by_code.b", {'c', 180}}}));
  EXPECT_EQ(run.checkin.reports(), (std::vector<std::string>{"error:", "error:", "ok"}));
}

std::string Timings(int count) {
  if (count == 0) return R"({"ConnCount": 1})";
  return R"({"ConnCount": 1, "MysqlServerTimings": {"TotalCount": )" + std::to_string(count) +
         R"(, "TotalTime": 1}})";
}

TEST(DebugVarsRestart, VtgateRestartsWhenTheWatchedCounterDecreases) {
  LoopRun run;
  // An absent counter (0) neither restarts nor lowers the watched value.
  run.endpoint.bodies = {Timings(5),    Timings(1000), Timings(0),
                         Timings(1000), Timings(3),    Timings(4000)};
  run.Go(VtgateDesc(), {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(run.end, LoopEnd::kSignificantChange);
  EXPECT_EQ(run.restarts, (std::vector<std::string>{
                              "host.status.mysql_server_timings.total_count.tput decreased from "
                              "1000 to 3"}));
  // The decreasing read is not sent, and no later tick is read.
  ASSERT_EQ(run.samples.size(), 4u);
  EXPECT_EQ(run.samples.back().Timestamp, 4u);
  EXPECT_EQ(run.endpoint.bodies.size(), 1u);
}

TEST(DebugVarsRestart, VttabletNeverChecks) {
  LoopRun run;
  run.endpoint.bodies = {Timings(1000), Timings(3), Timings(1)};
  run.Go(VttabletDesc(), {1, 2, 3});
  EXPECT_EQ(run.end, LoopEnd::kTicksClosed);
  EXPECT_TRUE(run.restarts.empty());
  ASSERT_EQ(run.samples.size(), 3u);
  EXPECT_EQ(PointsOf(run.samples[1])["host.status.mysql_server_timings.total_count.tput"],
            (P{'d', 3}));
}

TEST(DebugVarsLoop, FailedAndEmptyReadsReportErrorsAndSendNothing) {
  LoopRun run;
  run.endpoint.bodies = {"!dial tcp: connection refused",
                         "!dial tcp: connection refused",
                         R"({"ConnCount": 0, "Unknown": 5})",
                         "[1, 2]",
                         "{not json",
                         "null",
                         R"({"ConnCount": 2})"};
  run.Go(VttabletDesc(), {10, 11, 12, 13, 14, 15, 16});
  ASSERT_EQ(run.samples.size(), 1u);
  EXPECT_EQ(run.samples[0].Timestamp, 16u);
  EXPECT_EQ(
      run.checkin.reports(),
      (std::vector<std::string>{"error:", "error:", "error:", "error:", "error:", "error:", "ok"}));
  // Request and decoding failures go to the spaced-out logger: tick 10 is
  // logged, 11 is within the 2-second spacing; the empty read (12) is not
  // a failure and resets it, so 13 is logged, and 14 falls inside again.
  ASSERT_EQ(run.logged.size(), 2u);
  EXPECT_EQ(run.logged[0], "getDebugVars: dial tcp: connection refused");
  EXPECT_EQ(run.logged[1], "getDebugVars: debug vars page is a JSON array, not an object");
}

TEST(DebugVarsLoop, ClosedSampleQueueEndsTheLoop) {
  FakeEndpoint endpoint;
  endpoint.bodies = {R"({"ConnCount": 2})", R"({"ConnCount": 2})"};
  sync::Chan<sync::TimePoint> ticks(2);
  ticks.Send(At(1));
  ticks.Send(At(2));
  sync::Chan<Sample> out(1);
  out.Close();
  VarsTask task;
  task.json_request = endpoint.Fn();
  EXPECT_EQ(getDebugVarsVttablet(task, ticks, out), LoopEnd::kSamplesClosed);
  EXPECT_EQ(endpoint.bodies.size(), 1u);
}

// The task driven by the agent's ticker in simulated time, ending when the
// ticker stops.
TEST(DebugVarsLoop, RunsOnTickerTicksUntilTheTickerStops) {
  sync::ManualClock clock(At(1700000000));
  auto ticker = polytick::Ticker::New(seconds(1), seconds(1), clock);
  auto sub = ticker->Subscribe(std::string(kTaskName));
  auto& ticks = sub->C();
  FakeEndpoint endpoint;
  for (int i = 1; i <= 3; ++i)
    endpoint.bodies.push_back(R"({"ConnCount": )" + std::to_string(i) + "}");
  sync::Chan<Sample> out(4);
  VarsTask task;
  task.host_id = 7;
  task.json_request = endpoint.Fn();
  LoopEnd end = LoopEnd::kSamplesClosed;
  auto done = sync::StartTask("getDebugVars", [&] {
    end = getDebugVarsVttablet(task, ticks, out);
    sub->Unsubscribe();
  });
  for (uint32_t i = 1; i <= 3; ++i) {
    clock.BlockUntilSleepers(1);
    clock.Advance(seconds(1));
    auto s = out.Recv();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Timestamp, 1700000000u + i);
    EXPECT_EQ(s->Host, 7u);
    EXPECT_EQ(PointsOf(*s),
              (std::map<std::string, P>{{"host.status.conn_count", {'g', double(i)}}}));
  }
  ticker->Stop();
  done->Wait();
  ticker->FinishCh().Wait();
  // The driver uses the clock until it returns.
  ticker->DriverDone().Wait();
  EXPECT_EQ(end, LoopEnd::kTicksClosed);
}

// A dashboard survives an upgrade: what a v4 process published under the
// old names, a v23 process publishes under the new ones, and the agent
// sends both under the old metric names.
TEST(DebugVarsReleases, RenamedVariablesKeepTheirMetricNames) {
  struct Case {
    const char* old_page;
    const char* new_page;
    payloadDesc desc;
    // The variables' old and new names; zero values are set to 7 on both
    // pages, since a zero makes no point.
    std::vector<std::pair<std::string, std::string>> renamed;
  };
  const Case cases[] = {
      {"vtgate_1.json", "vtgate_v23.json", VtgateDesc(),
       {{"QueriesProcessed", "QueryExecutions"},
        {"QueriesRouted", "QueryRoutes"},
        {"ResilientSrvTopoServerCounts", "ResilientSrvTopoServer"}}},
      {"vttablet_master_1.json", "vttablet_primary_v23.json", VttabletDesc(),
       {{"QueryCacheCapacity", "QueryEnginePlanCacheCapacity"},
        {"QueryCacheEvictions", "QueryEnginePlanCacheEvictions"},
        {"QueryCacheLength", "QueryEnginePlanCacheLength"},
        {"QueryCacheSize", "QueryEnginePlanCacheSize"},
        {"VReplicationSecondsBehindMasterMax", "VReplicationLagSecondsMax"}}},
  };
  const std::string dir = "testdata/vitess/debug_vars/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.new_page);
    Vars old_vars, new_vars;
    ASSERT_TRUE(DecodePage(ReadFile(dir + c.old_page), old_vars).ok());
    ASSERT_TRUE(DecodePage(ReadFile(dir + c.new_page), new_vars).ok());
    auto points = [&](const Vars& v) {
      PassState state;
      Sample s;
      SamplePage(v, c.desc, state, s);
      return PointsOf(s);
    };
    for (const auto& [old_name, new_name] : c.renamed) {
      ASSERT_TRUE(old_vars.contains(old_name)) << old_name;
      ASSERT_TRUE(new_vars.contains(new_name)) << new_name;
      EXPECT_FALSE(new_vars.contains(old_name)) << old_name;  // gone in v23
      if (old_vars[old_name].is_number() && old_vars[old_name] == 0) old_vars[old_name] = 7;
      if (new_vars[new_name].is_number() && new_vars[new_name] == 0) new_vars[new_name] = 7;
    }
    const auto got_old = points(old_vars);
    const auto got_new = points(new_vars);
    for (const auto& [old_name, new_name] : c.renamed) {
      // The metric the description gives the old name.
      std::string metric;
      for (const NameMap* m : {&c.desc.rootDesc, &c.desc.literalCategoryTotalOps}) {
        for (const auto& [var, name] : *m) {
          if (var == old_name) metric = std::string(kMetricPrefix) + name;
        }
      }
      ASSERT_FALSE(metric.empty()) << old_name;
      if (metric.ends_with('*')) metric.pop_back();
      ASSERT_TRUE(got_old.contains(metric)) << metric;
      auto it = got_new.find(metric);
      ASSERT_NE(it, got_new.end()) << metric << " from " << new_name;
      EXPECT_EQ(it->second.first, got_old.at(metric).first) << metric;  // the same kind
    }
  }
}

// Releases 21 and 22 publish some variables under both names: they are
// read once, under the new name.
TEST(DebugVarsReleases, BothNamesOnOnePageCountOnce) {
  const auto gate = PageAlone(
      R"({"QueriesProcessed": {"Select": 40}, "QueryExecutions": {"SELECT.Passthrough.PRIMARY": 30, "INSERT.Passthrough.PRIMARY": 12}})",
      VtgateDesc());
  EXPECT_EQ(gate.at("host.status.queries_processed.tput"), (P{'d', 42}));
  const auto tablet = PageAlone(R"({"QueryCacheLength": 5, "QueryEnginePlanCacheLength": 6})",
                                VttabletDesc());
  EXPECT_EQ(tablet.at("host.status.query_cache_length"), (P{'g', 6}));
  // Only the new name: the old one is simply absent.
  EXPECT_EQ(PageAlone(R"({"QueryEnginePlanCacheLength": 9})", VttabletDesc())
                .at("host.status.query_cache_length"),
            (P{'g', 9}));
}

// While the agent reads the query log, lines the process dropped for its
// HTTP readers are published and warned about, at most once a minute,
// counting only drops after the agent's first pass.
TEST(DebugVarsReleases, QuerylogDropsArePublishedAndWarnedOnce) {
  auto page = [](int drops) {
    return R"({"Kills": {"a": 1}, "StreamlogDeliveryDroppedMessages": {"TabletServer.ServeLogs": )" +
           std::to_string(drops) + R"(, "TxLog.ServeLogs": 1000}})";
  };
  const std::vector<int> drops = {3625, 3630, 3640, 3640, 3641, 2};
  const std::vector<int64_t> at = {100, 101, 110, 171, 172, 240};
  LoopRun run;
  run.follows_querylog = true;
  for (int d : drops) run.endpoint.bodies.push_back(page(d));
  run.Go(VttabletDesc(), at);
  ASSERT_EQ(run.samples.size(), drops.size());
  for (std::size_t i = 0; i < drops.size(); ++i) {
    EXPECT_EQ(PointsOf(run.samples[i]).at("host.status.querylog_dropped_lines.tput"),
              (P{'d', static_cast<double>(drops[i])}));
  }
  // 5 at 101; 10 more by 171 (110 is within the minute); 1 more at 172 is
  // held; the restart at 240 adds its 2.
  ASSERT_EQ(run.drop_warnings.size(), 3u);
  EXPECT_NE(run.drop_warnings[0].find("dropped 5 lines"), std::string::npos) << run.drop_warnings[0];
  EXPECT_NE(run.drop_warnings[0].find("TabletServer.ServeLogs"), std::string::npos);
  EXPECT_NE(run.drop_warnings[1].find("dropped 10 lines"), std::string::npos) << run.drop_warnings[1];
  EXPECT_NE(run.drop_warnings[2].find("dropped 3 lines"), std::string::npos) << run.drop_warnings[2];

  // An agent that does not read the query log: the drops are not its own.
  LoopRun other;
  for (int d : drops) other.endpoint.bodies.push_back(page(d));
  other.Go(VttabletDesc(), at);
  EXPECT_TRUE(other.drop_warnings.empty());
  EXPECT_FALSE(PointsOf(other.samples.back()).contains("host.status.querylog_dropped_lines.tput"));
}

// The pass's own decode builds only the variables it reads: every recorded
// page, and the busy tablet page of mostly per-table counters, samples
// exactly as the whole page decoded does, over two passes (rates state).
TEST(DecodeReadVariables, SamplesEveryRecordedPageAsTheWholePageDoes) {
  const std::string dir = "testdata/vitess/debug_vars/";
  const std::pair<const char*, payloadDesc> pages[] = {
      {"vtgate_1.json", VtgateDesc()},
      {"vtgate_v23.json", VtgateDesc()},
      {"vttablet_master_1.json", VttabletDesc()},
      {"vttablet_replica_2.json", VttabletDesc()},
      {"vttablet_primary_v23.json", VttabletDesc()},
      {"vttablet_primary_v23_busy.json", VttabletDesc()},
  };
  for (const auto& [name, desc] : pages) {
    SCOPED_TRACE(name);
    const std::string body = ReadFile(dir + name);
    Vars whole, read;
    ASSERT_TRUE(DecodePage(body, whole).ok());
    ASSERT_TRUE(DecodeReadVariables(body, desc, read).ok());
    EXPECT_LT(read.size(), whole.size());
    PassState ws, rs;
    for (int pass = 0; pass < 2; ++pass) {
      Sample a, b;
      SamplePage(whole, desc, ws, a);
      SamplePage(read, desc, rs, b);
      EXPECT_FALSE(a.Points.empty());
      EXPECT_EQ(PointsOf(a), PointsOf(b));
      ws.first_pass = rs.first_pass = false;
    }
  }
}

TEST(DecodeReadVariables, EdgesOfThePageText) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::map<std::string, std::pair<char, double>> points;
  };
  const std::string conn = "host.status.conn_pool_active";
  const Case cases[] = {
      {"unread variables of every kind are skipped",
       R"({"A": {"x": [1, {"y": "}]\"{"}]}, "ConnPoolActive": 3, "B": "a,b}", "C": -1.5e3,)"
       R"( "D": [], "E": null, "F": true})",
       true, {{conn, {'g', 3}}}},
      {"a repeated name keeps its last value",
       R"({"ConnPoolActive": 3, "ConnPoolActive": 5})", true, {{conn, {'g', 5}}}},
      {"an escaped name is read as its text",
       R"({"Conn\u0050oolActive": 7})", true, {{conn, {'g', 7}}}},
      {"anything after the page is ignored",
       "{\"ConnPoolActive\": 2}\n{garbage", true, {{conn, {'g', 2}}}},
      {"null reads as an empty page", " null ", true, {}},
      {"an empty object", "{ }", true, {}},
      {"a broken unread variable still fails the page",
       R"({"Unread": [1, 2,], "ConnPoolActive": 3})", false, {}},
      {"a cut page fails", R"({"ConnPoolActive": 3, "Unread": {"a": )", false, {}},
      {"an array is not a page", "[1, 2]", false, {}},
      {"nothing at all", "  ", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vars vars;
    const Status st = DecodeReadVariables(c.body, VttabletDesc(), vars);
    EXPECT_EQ(st.ok(), c.ok) << st.message();
    ASSERT_TRUE(vars.is_object());
    PassState state;
    Sample s;
    SamplePage(vars, VttabletDesc(), state, s);
    EXPECT_EQ(PointsOf(s), c.points);
  }
}

}  // namespace
}  // namespace tw::debugvars
