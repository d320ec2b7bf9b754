// Writes docs/metrics.md: every metric the agent can emit, with its kind
// and meaning.
//
// Names, kinds and scales are not written down here: they come from running
// the code that emits them. The status metrics come from the variables-page
// descriptions, each entry fed through the sampling functions on a page that
// holds only that variable; the query metrics from the statistics task fed
// one event that touches every family and counter; the self-metrics from
// their reporters. Only the meanings of the derived metrics are this
// program's own, and every emitted name must have one (and every meaning a
// name), so a metric added to the code without a line here stops the build
// of the document instead of going missing from it.
//
//   tw-metrics-doc                 prints the document
//   tw-metrics-doc --check FILE    exits 1 when FILE differs from it
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agents/dbagent/family.h"
#include "agents/dbagent/histogram.h"
#include "agents/dbagent/query_stats.h"
#include "agents/dbagent/query_tags.h"
#include "agents/common/missedticks/missed_ticks.h"
#include "agents/dbagent/testing/events.h"
#include "agents/tw-vitess-metrics/debugvars/debug_vars.h"
#include "api-client/traffic.h"
#include "core/aggregator/encode.h"
#include "core/sync/clock.h"
#include "core/telemetry/telemetry.h"

namespace {

using tw::debugvars::Vars;
using tw::telemetry::Sample;
using tw::telemetry::Specimen;

constexpr std::string_view kProgram = "tw-vitess-metrics";

[[noreturn]] void Die(const std::string& why) {
  std::cerr << "tw-metrics-doc: " << why << "\n";
  std::exit(2);
}

std::string KindName(uint8_t kind) {
  switch (kind) {
    case tw::telemetry::kCounter:
      return "c";
    case tw::telemetry::kDerive:
      return "d";
    case tw::telemetry::kGauge:
      return "g";
    case tw::telemetry::kTiming:
      return "t";
    default:
      Die(fmt::format("unknown kind {}", kind));
  }
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The only point of a sample built from one variable.
const Specimen& OnlyPoint(const Sample& s, std::string_view what) {
  if (s.Points.size() != 1) {
    Die(fmt::format("{} made {} points, not 1", what, s.Points.size()));
  }
  return *s.Points.begin();
}

// How the agent scales a value read as 1000.
std::string ScaleOf(double out, double in) {
  const double r = out / in;
  if (r == 1) return "as read";
  if (r == 0.001) return "ns to µs";
  if (r == 1000) return "ms to µs";
  if (r == 60) return "per-second rate × 60";
  Die(fmt::format("unexpected scale {}", r));
}

// ---- status metrics -------------------------------------------------------

struct StatusRow {
  std::string name;
  std::string kind;
  std::string value;                 // how the value is made
  std::vector<std::string> sources;  // the page's variables, oldest name first
};

class StatusTable {
 public:
  void Add(const Specimen& p, std::string source, std::string value) {
    auto it = std::find_if(rows_.begin(), rows_.end(),
                           [&](const StatusRow& r) { return r.name == p.Name; });
    if (it == rows_.end()) {
      rows_.push_back({p.Name, KindName(p.Type), std::move(value), {std::move(source)}});
      return;
    }
    if (it->kind != KindName(p.Type) || it->value != value) {
      Die(fmt::format("{} is made two ways", p.Name));
    }
    it->sources.push_back(std::move(source));
  }
  const std::vector<StatusRow>& rows() const { return rows_; }

 private:
  std::vector<StatusRow> rows_;
};

constexpr double kIn = 1000;

void DescribeStatus(const tw::debugvars::payloadDesc& d, StatusTable& main, StatusTable& mem) {
  const std::string prefix(tw::debugvars::kMetricPrefix);
  for (const auto& [var, metric] : d.rootDesc) {
    Sample s;
    tw::debugvars::sampleMetrics(Vars{{var, kIn}}, {{var, metric}}, prefix, s);
    const Specimen& p = OnlyPoint(s, var);
    main.Add(p, "`" + var + "`", ScaleOf(p.Value, kIn));
  }
  for (const auto& [var, metric] : d.countTimeOps) {
    for (const char* member : {"TotalCount", "TotalTime"}) {
      Sample s;
      tw::debugvars::sampleCountTimeMetrics(var, prefix + metric, Vars{{var, {{member, kIn}}}}, s);
      const Specimen& p = OnlyPoint(s, var);
      main.Add(p, fmt::format("`{}.{}`", var, member), ScaleOf(p.Value, kIn));
    }
  }
  for (const auto& [var, metric] : d.literalCategoryTotalOps) {
    Sample s;
    tw::debugvars::sampleCategorySummaryMetrics(var, prefix + metric,
                                                Vars{{var, {{"a", kIn / 2}, {"b", kIn / 2}}}}, s);
    const Specimen& p = OnlyPoint(s, var);
    main.Add(p, "`" + var + "`", "sum of its categories, " + ScaleOf(p.Value, kIn));
  }
  for (const auto& [var, metric] : d.stateRates) {
    Sample s;
    tw::debugvars::ErrorRate rates;
    tw::debugvars::sampleStatRatesMetrics(var, prefix + metric,
                                          Vars{{var, {{"CATEGORY", {1.0, kIn}}}}}, s, rates, false);
    Specimen p = OnlyPoint(s, var);
    p.Name = ReplaceAll(p.Name, ".category", ".<category>");
    main.Add(p, "`" + var + "`",
             "each category whose list of rates changed: its newest " + ScaleOf(p.Value, kIn));
  }
  for (const auto& [var, metric] : d.memstatsDesc) {
    Sample s;
    tw::debugvars::sampleMetrics(Vars{{var, kIn}}, {{var, metric}}, prefix + "memstats.", s);
    const Specimen& p = OnlyPoint(s, var);
    mem.Add(p, "`memstats." + var + "`", ScaleOf(p.Value, kIn));
  }
}

void PrintStatusTable(std::ostream& out, const StatusTable& t) {
  out << "| Metric | Kind | Variable | Value |\n|---|---|---|---|\n";
  for (const StatusRow& r : t.rows()) {
    std::string from = r.sources.front();
    for (std::size_t i = 1; i < r.sources.size(); ++i) from += ", later " + r.sources[i];
    out << fmt::format("| `{}` | {} | {} | {} |\n", r.name, r.kind, from, r.value);
  }
}

// ---- query metrics ---------------------------------------------------------

// Placeholders the driving event carries, as they come out of scrubbing,
// and what the document shows instead.
const std::pair<std::string_view, std::string_view> kPlaceholders[] = {
    {"abcdef0123456789", "<id>"},        {"somedatabase", "<database>"},
    {"someuser", "<user>"},              {"somecaller", "<caller>"},
    {"someverb", "<verb>"},              {"sometag.somevalue", "<name>.<value>"},
    {"someerror", "<code>"},
};

std::string TemplateOf(std::string name) {
  for (const auto& [from, to] : kPlaceholders) name = ReplaceAll(std::move(name), from, to);
  return name;
}

// The meaning of every family and of every point a family writes, and of
// the query path's other points. Keys are the emitted names with the
// placeholders above.
const std::vector<std::pair<std::string, std::string>> kFamilyMeaning = {
    {"host.queries.q.<id>",
     "one query: its digest's 64-bit identifier as 16 hexadecimal digits"},
    {"host.totals.queries", "every query"},
    {"host.dbs.<database>",
     "a database (keyspace); \"unknown_database\" when the log names none; with "
     "`--digest-metrics` (the default) every run of digits becomes `?`. Off with "
     "`--disable-db-metrics`"},
    {"host.users.<user>", "a user. Off with `--disable-user-metrics`"},
    {"host.callers.<caller>",
     "a caller host, its address without the port. Off with `--disable-caller-metrics`"},
    {"host.verbs.<verb>", "a statement verb (select, insert, ...)"},
    {"host.queries.tagged.<name>.<value>",
     "a name-value pair from the queries' comments; switched off for the rest of the run when "
     "new pairs keep appearing too fast (see `agents.tw_vitess_metrics.tags.avg_tput`), and by "
     "`--disable-tagging`"},
    {"host.totals.queries.tagged", "every query that carried a comment tag"},
};

const std::map<std::string, std::string, std::less<>> kSuffixMeaning = {
    {".tput", "executions with a duration (cursor operations excluded)"},
    {".time_us", "their total duration, µs"},
    {".lock_time_us", "their total lock time, µs"},
    {".p99_latency_us", "the 0.99 quantile of the durations, µs"},
    {".warnings.tput", "warnings"},
    {".affected_rows.tput", "rows affected"},
    {".rows_examined.tput", "rows examined"},
    {".rows_sent.tput", "rows sent"},
    {".no_index.tput", "executions that used no index"},
    {".no_good_index.tput", "executions that used no good index"},
    {".slow.tput", "executions flagged slow"},
    {".errors.tput", "executions that failed"},
    {".errors.<code>.tput", "executions that failed with one error (the error text, scrubbed)"},
    {".errors.vitess.tput", "the same as `.errors.tput` (queries and totals only)"},
    {".errors.vitess.<code>.tput", "the same as `.errors.<code>.tput` (queries and totals only)"},
};

const std::map<std::string, std::string, std::less<>> kOtherQueryMeaning = {
    {"host.totals.queries.latency.band_<lower>_<upper>.count",
     "queries whose duration fell in the band (bounds in µs, zero-padded)"},
    {"agents.tw_vitess_metrics.queries.tput", "query-log events processed since the start"},
    {"host.totals.queries.digest_truncated.tput",
     "queries whose digest was cut at `--max-digest-length`, since the start"},
    {"agents.tw_vitess_metrics.tags.avg_tput",
     "new comment-tag pairs per active second, averaged over 90 s; when it stays high the "
     "tag families are switched off and a \"High Distinct Tag Rate\" event is sent"},
};

template <typename Map>
const std::string& Meaning(const Map& m, const std::string& key) {
  auto it = std::find_if(m.begin(), m.end(), [&](const auto& kv) { return kv.first == key; });
  if (it == m.end()) Die(fmt::format("no meaning for \"{}\": add one to this program", key));
  return it->second;
}

struct QueryMetrics {
  std::vector<std::pair<std::string, std::string>> suffixes;  // (suffix, kind), code order
  std::vector<std::pair<std::string, bool>> families;         // (prefix, full), code order
  std::vector<std::string> bands;                             // histogram point names
  std::vector<std::pair<std::string, std::string>> others;    // (name, kind)
};

QueryMetrics DriveQueryStats() {
  QueryMetrics q;
  const tw::dbagent::MetricsConfig cfg;
  // The points one family writes, in the order it writes them.
  {
    tw::dbagent::familyStats f;
    f.Count = 1;
    f.Duration = std::chrono::milliseconds(2);
    f.LockTime = std::chrono::microseconds(2);
    f.Warnings = f.AffectedRows = f.ExaminedRows = f.SentRows = 1;
    f.NoIndexFlag = f.NoGoodIndexFlag = f.SlowFlag = 1;
    f.AddError("someerror");
    f.Quantiles.Insert(2e6);
    tw::telemetry::Points points;
    tw::dbagent::addSpecimens("P", true, cfg.db_kind, f, points);
    for (const Specimen& p : points) {
      q.suffixes.emplace_back(TemplateOf(p.Name.substr(1)), KindName(p.Type));
    }
  }
  // One event in every family.
  tw::dbagent::QueryStats stats(cfg, nullptr, nullptr, 1'700'000'000);
  auto e = std::make_shared<tw::dbagent::testing::TestEvent>();
  e->id = 0xabcdef0123456789;
  e->database = "somedatabase";
  e->user = "someuser";
  e->origin = "somecaller:3306";
  e->verb = "someverb";
  e->tags = {{"sometag", "somevalue"}};
  e->error = "someerror";
  e->duration = std::chrono::milliseconds(2);
  e->lockTime = std::chrono::microseconds(2);
  e->warnings = 1;
  e->affected = e->examined = e->sent = 1;
  e->slow = e->bad_index = e->no_index = e->truncated = true;
  stats.Add(*e);
  auto s = stats.Emit(tw::dbagent::testing::At(1'700'000'001));
  if (!s) Die("the statistics emitted nothing");

  std::vector<std::string> names;
  for (const Specimen& p : s->Points) names.push_back(p.Name);
  std::sort(names.begin(), names.end());
  std::map<std::string, std::set<std::string>> by_family;
  for (const std::string& raw : names) {
    const Specimen& p = *s->Points.Find(raw);
    const std::string name = TemplateOf(raw);
    std::string family;
    if (p.Type == tw::telemetry::kCounter) {
      for (const auto& [suffix, kind] : q.suffixes) {
        if (name.ends_with(suffix) && name.size() - suffix.size() > family.size() &&
            kOtherQueryMeaning.find(name) == kOtherQueryMeaning.end() &&
            name.find(".latency.band_") == std::string::npos) {
          // The longest prefix that is a family: ".errors.vitess.tput"
          // also ends with ".tput".
          const std::string prefix = name.substr(0, name.size() - suffix.size());
          if (std::any_of(kFamilyMeaning.begin(), kFamilyMeaning.end(),
                          [&](const auto& kv) { return kv.first == prefix; })) {
            family = prefix;
          }
        }
      }
    }
    if (!family.empty()) {
      by_family[family].insert(name.substr(family.size()));
    } else if (name.find(".latency.band_") != std::string::npos) {
      q.bands.push_back(name);
    } else {
      q.others.emplace_back(name, KindName(p.Type));
    }
  }
  for (const auto& [family, text] : kFamilyMeaning) {
    if (!by_family.contains(family)) Die(fmt::format("the code emits no family {}", family));
    const std::set<std::string>& suffixes = by_family[family];
    for (const auto& [suffix, kind] : q.suffixes) {
      const bool full_only = suffix.starts_with(".errors.vitess");
      if (!full_only && !suffixes.contains(suffix)) {
        Die(fmt::format("family {} lacks {}", family, suffix));
      }
    }
    q.families.emplace_back(family, suffixes.contains(".errors.vitess.tput"));
  }
  if (by_family.size() != kFamilyMeaning.size()) Die("a family has no meaning");
  if (q.suffixes.size() != kSuffixMeaning.size()) Die("a family point's meaning is not used");
  return q;
}

// ---- self-metrics ----------------------------------------------------------

struct SelfMetric {
  std::string name;
  std::string kind;
  std::string meaning;
};

class NoApi final : public tw::dbagent::QueryTagsApi {
 public:
  tw::apiclient::Reply BulkCreateTags(const std::vector<tw::apiclient::Query>&) override {
    return {};
  }
};

// The tag task's points, from a run that meets every case: a tag seen
// twice, an upload, a tick while it still runs, more tags than an interval
// takes, and a sketch small enough to be unsure.
std::vector<Specimen> DriveTagTask() {
  tw::sync::ManualClock clock;
  tw::sync::Chan<Sample> samples(100);
  std::vector<std::function<void()>> held;  // uploads never finished: the token stays taken
  tw::dbagent::TagsTask task;
  task.agent_name = std::string(kProgram);
  task.max_tag_slots = 64;
  task.api = std::make_shared<NoApi>();
  task.samples = &samples;
  task.clock = &clock;
  task.random = [] { return 0.0; };
  task.start_upload = [&held](std::function<void()> fn) { held.push_back(std::move(fn)); };
  auto made = tw::dbagent::TagProcessor::New(task);
  if (!made.ok()) Die("the tag task cannot start");
  tw::dbagent::TagProcessor& tags = **made;
  tags.OnTag({1, "db", "x"});
  tags.OnTag({1, "db", "x"});
  for (uint64_t i = 2; i < 1000; ++i) tags.OnTag({i, "db", "x"});
  tags.OnTick(clock.Now() + std::chrono::seconds(61));
  tags.OnTag({1, "db", "y"});
  tags.OnTick(clock.Now() + std::chrono::seconds(200));
  samples.Close();
  std::vector<Specimen> out;
  while (auto s = samples.Recv()) {
    for (const Specimen& p : s->Points) out.push_back(p);
  }
  return out;
}

// The dropped-ticks task's points, from a ticker whose one subscriber never
// takes its ticks.
std::vector<Specimen> DriveMissedTicks() {
  tw::sync::ManualClock clock;
  auto ticker = tw::polytick::Ticker::New(std::chrono::seconds(1), std::chrono::seconds(-1), clock);
  auto idle = ticker->Subscribe("getDebugVars");
  (void)idle->C();  // started: it is due ticks from now on, and never takes them
  tw::sync::Chan<Sample> samples(100);
  std::thread task([&] {
    tw::polytick::GetMissedMultiticks(samples, 1, kProgram, {ticker}, clock);
  });
  std::vector<Specimen> out;
  bool per_task = false;
  // Each second drops one more tick; the task sees a change in most of them.
  for (int second = 0; second < 60 && !per_task; ++second) {
    clock.BlockUntilSleepers(2);
    clock.Advance(std::chrono::seconds(1));
    std::optional<Sample> s = samples.Recv();
    if (!s) Die("the dropped-ticks task ended early");
    for (const Specimen& p : s->Points) {
      per_task = per_task || p.Name.ends_with(".getdebugvars.dropped_ticks");
      out.push_back(p);
    }
  }
  ticker->Stop();
  idle->Unsubscribe();
  clock.Advance(std::chrono::seconds(1));
  task.join();
  // The ticker's driver sleeps on `clock`, which dies with this frame.
  ticker->DriverDone().Wait();
  for (Specimen& p : out) p.Name = ReplaceAll(p.Name, ".getdebugvars.", ".<task>.");
  return out;
}

const std::map<std::string, std::string, std::less<>> kSelfMeaning = {
    {"agents.tw_vitess_metrics.metrics_sent.count",
     "points of each sample the aggregator sender passes on, not counting this one"},
    {"agents.tw_vitess_metrics.dropped_ticks",
     "ticks dropped since the start because a task was still busy with the one before, all "
     "tasks"},
    {"agents.tw_vitess_metrics.<task>.dropped_ticks",
     "the same for one task (its check-in name, scrubbed), in seconds when the total changed"},
    {"agents.tw_vitess_metrics.api.total.req_count", "API requests since the start"},
    {"agents.tw_vitess_metrics.api.total.bytes_sent", "API request-body bytes since the start"},
    {"agents.tw_vitess_metrics.api.<segment>.bytes_sent",
     "API request-body bytes since the start to paths under one first segment (\"queries\", "
     "\"hosts\", ...)"},
    {"agents.all.api.total.req_count", "API requests in the last second"},
    {"agents.all.api.total.bytes_sent", "API request-body bytes in the last second"},
    {"agents.tw_vitess_metrics.querytag.new.tput", "comment tags accepted for the upload just started"},
    {"agents.tw_vitess_metrics.querytag.send_wait.tput",
     "1 when an upload was due while the last one still ran"},
    {"agents.tw_vitess_metrics.querytag.sketch.definitely_seen.tput",
     "tags dropped in the last second as already sent"},
    {"agents.tw_vitess_metrics.querytag.sketch.perhaps_seen.tput",
     "tags kept in the last second that the seen-tags sketch was unsure of"},
    {"agents.tw_vitess_metrics.querytag.sketch.never_seen.tput",
     "new tags kept in the last second"},
    {"agents.tw_vitess_metrics.querytag.discarded.tput",
     "tags dropped in the last second because the interval's limit was reached"},
};

std::vector<SelfMetric> SelfMetrics() {
  std::vector<Specimen> points;
  {
    Sample s;
    s.Points.Set("x", 1, tw::telemetry::kGauge);
    tw::aggregator::AddSelfMetric(s, tw::aggregator::SelfMetricName(kProgram));
    points.push_back(*s.Points.Find(tw::aggregator::SelfMetricName(kProgram)));
  }
  {
    tw::apiclient::TrafficReporter traffic(1, std::string(kProgram));
    tw::apiclient::Stats st;
    st.requests = st.bytes_sent = 1;
    st.bytes_by_segment["somesegment"] = 1;
    for (const Specimen& p : traffic.Report(st, 1).Points) points.push_back(p);
  }
  for (const Specimen& p : DriveTagTask()) points.push_back(p);
  for (const Specimen& p : DriveMissedTicks()) points.push_back(p);

  std::vector<SelfMetric> out;
  std::set<std::string> seen;
  for (Specimen p : points) {
    p.Name = ReplaceAll(p.Name, "somesegment", "<segment>");
    if (!seen.insert(p.Name).second) continue;
    out.push_back({p.Name, KindName(p.Type), Meaning(kSelfMeaning, p.Name)});
  }
  for (const auto& [name, text] : kSelfMeaning) {
    if (!seen.contains(name)) Die(fmt::format("the code emits no {}", name));
  }
  return out;
}

// ---- the document ----------------------------------------------------------

std::string Document() {
  std::ostringstream out;
  out << R"(# Metrics reference

<!-- Generated by tools/metrics-doc from the agent's own tables; do not edit by hand.
     Regenerate: ninja -C build/release tw-metrics-doc &&
                 build/release/tools/metrics-doc/tw-metrics-doc > docs/metrics.md -->

Every metric goes to the local aggregator as a point: the host ID (`--host-id`), the second it
describes, a dotted name and a kind:

| Kind | Meaning |
|---|---|
| `g` | gauge: the value as it stands at that second |
| `d` | derive: a running total since its source started; the rate is the difference between seconds |
| `c` | counter: the count or total of the second just ended |

Names between `<` and `>` stand for a part that varies; every such part is scrubbed: `A`-`Z`
lowered, `a`-`z`, `0`-`9` and `?` kept, any other run of bytes one `_`.

## Status metrics

Every second the agent reads the watched process's variables page ("/debug/vars") and sends the
metrics of its kind below. A point is sent only when its variable is on the page and above 0.
Where a row names two variables, Vitess renamed it: the later name wins where a release publishes
both, so a dashboard keeps its metric across an upgrade.

### vtgate

)";
  StatusTable gate, tablet, gate_mem, tablet_mem;
  DescribeStatus(tw::debugvars::VtgateDesc(), gate, gate_mem);
  DescribeStatus(tw::debugvars::VttabletDesc(), tablet, tablet_mem);
  PrintStatusTable(out, gate);
  out << "\n### vttablet\n\n";
  PrintStatusTable(out, tablet);
  out << "\n### Go runtime memory\n\n";
  if (gate_mem.rows().size() != tablet_mem.rows().size()) Die("the memory tables differ");
  out << "Both kinds, from the page's `memstats` object.\n\n";
  PrintStatusTable(out, gate_mem);

  out << "\n### Query log\n\nOff-host only (`--enable-offhost=query-log`):\n\n"
         "| Metric | Kind | Variable | Value |\n|---|---|---|---|\n";
  for (const auto& [desc, name] : {std::pair{tw::debugvars::VtgateDesc(), "vtgate"},
                                   std::pair{tw::debugvars::VttabletDesc(), "vttablet"}}) {
    Sample s;
    tw::debugvars::PassState state;
    tw::debugvars::SampleQuerylogDrops(
        Vars{{tw::debugvars::kQuerylogDropsVar, {{desc.querylog_drops_key, kIn}}}},
        desc.querylog_drops_key, tw::sync::TimePoint{}, state, s, [](const std::string&) {});
    const Specimen& p = OnlyPoint(s, "query-log drops");
    out << fmt::format(
        "| `{}` | {} | `{}.{}` ({}) | lines the process dropped for its slow query-log readers |\n",
        p.Name, KindName(p.Type), tw::debugvars::kQuerylogDropsVar, desc.querylog_drops_key, name);
  }

  const QueryMetrics q = DriveQueryStats();
  out << R"(
## Query metrics

Off-host only (`--enable-offhost=query-log`). Every query-log line is folded into families: one
per query, database, user, caller, verb and comment tag, and two totals. At the end of each second
of the log's own time, each family that saw queries sends the points below (each a count or total
of that second, kind `c`); a family idle for a minute is forgotten.

### Families

| Prefix | One family per |
|---|---|
)";
  for (const auto& [family, full] : q.families) {
    out << fmt::format("| `{}` | {} |\n", family, Meaning(kFamilyMeaning, family));
  }
  out << "\n### Points of every family\n\nA point is sent only when it is not 0.\n\n"
         "| Suffix | Kind | Meaning |\n|---|---|---|\n";
  for (const auto& [suffix, kind] : q.suffixes) {
    out << fmt::format("| `{}` | {} | {} |\n", suffix, kind, Meaning(kSuffixMeaning, suffix));
  }
  out << "\n### Latency histogram and running totals\n\n| Metric | Kind | Meaning |\n|---|---|---|\n";
  const std::string bands = "host.totals.queries.latency.band_<lower>_<upper>.count";
  out << fmt::format("| `{}` | c | {} |\n", bands, Meaning(kOtherQueryMeaning, bands));
  for (const auto& [name, kind] : q.others) {
    out << fmt::format("| `{}` | {} | {} |\n", name, kind, Meaning(kOtherQueryMeaning, name));
  }

  out << "\nThe bands:";
  for (const std::string& band : q.bands) out << fmt::format(" `{}`", band.substr(bands.find("band_")));
  out << ".\n";
  out << R"(
## Self-metrics

What the agent reports about itself. The query-tag points come only off-host with
`--enable-query-tags` (on by default), and only in seconds where they are not 0.

| Metric | Kind | Meaning |
|---|---|---|
)";
  for (const SelfMetric& m : SelfMetrics()) {
    out << fmt::format("| `{}` | {} | {} |\n", m.name, m.kind, m.meaning);
  }
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string doc = Document();
  if (argc == 1) {
    std::cout << doc;
    return 0;
  }
  if (argc == 3 && std::string_view(argv[1]) == "--check") {
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream have;
    have << in.rdbuf();
    if (in && have.str() == doc) return 0;
    std::cerr << argv[2] << " does not match the agent's metric tables. Regenerate it:\n"
              << "  ninja -C build/release tw-metrics-doc && "
                 "build/release/tools/metrics-doc/tw-metrics-doc > docs/metrics.md\n";
    return 1;
  }
  std::cerr << "usage: tw-metrics-doc [--check FILE]\n";
  return 2;
}
