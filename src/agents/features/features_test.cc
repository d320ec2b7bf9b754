/*
 * Tests the feature registry and its publishing schedule: state and severity names, the rules for
 * storing a state, values rejected as programming errors, the Ok replacement, check-in mirroring,
 * the features registered from agent options, and the Publisher driven one simulated second at a
 * time. Most checks read the list through List(), ordered by name, so they see what would be
 * published rather than handle internals. Time comes from a ManualClock, and a RecordingApi
 * records each publication with its path and body.
 */
#include "agents/features/features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/checkin/testing/checkin.h"
#include "agents/features/agent_features.h"
#include "agents/features/testing/recording_api.h"

namespace tw::features {
namespace {

using namespace std::chrono_literals;
using checkin::testing::LogCapture;
using ::testing::HasSubstr;
using testing::RecordingApi;
using S = ServiceState;
using Sev = ServiceStateSeverity;

// The ManualClock's starting second. StateRules expects a fresh feature's start time to equal it
// without moving the clock, and PublishTest sets the clock relative to it.
constexpr ts::Ts kT0 = 1'700'000'000;

// Each table includes the values one past both ends (0 and 10 for states, 0 and 4 for severities)
// to check the "?" fallback. For severities, 0 is kDefault, which also names as "?".
TEST(FeatureNames, StatesAndSeverities) {
  const std::vector<std::pair<int, std::string_view>> states = {{0, "?"},
                                                                {1, "Uninitialized"},
                                                                {2, "Unsupported"},
                                                                {3, "Disabled"},
                                                                {4, "Initializing"},
                                                                {5, "Cancelled"},
                                                                {6, "Ok"},
                                                                {7, "SetupRequired"},
                                                                {8, "TemporaryFailure"},
                                                                {9, "Failed"},
                                                                {10, "?"}};
  for (const auto& [v, name] : states) EXPECT_EQ(String(static_cast<S>(v)), name) << v;
  const std::vector<std::pair<int, std::string_view>> sevs = {
      {0, "?"}, {1, "info"}, {2, "warn"}, {3, "error"}, {4, "?"}};
  for (const auto& [v, name] : sevs) EXPECT_EQ(String(static_cast<Sev>(v)), name) << v;
}

// The three published fields a test compares; the defaulted == compares all three, and operator<<
// makes gtest failure messages show them as state/severity/extra.
struct Entry {
  std::string state, severity, extra;
  bool operator==(const Entry&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << e.state << "/" << e.severity << "/" << e.extra;
}

class FeatureTest : public ::testing::Test {
 protected:
  // Looks the feature up by name in the published list. A missing name records a failure but
  // returns an empty Entry, so the test goes on to its remaining checks.
  Entry Get(const std::string& name) {
    for (const auto& f : reg_.List()) {
      if (f.Name == name) return {f.State, f.Severity, f.StateExtra};
    }
    ADD_FAILURE() << "no feature " << name;
    return {};
  }
  sync::ManualClock clock_;
  Registry reg_{clock_};
};

TEST_F(FeatureTest, StateRules) {
  auto f = reg_.Register("f", "a feature");
  // A fresh feature publishes severity "?", the name String gives for a value outside 1..3.
  EXPECT_EQ(Get("f"), (Entry{"Uninitialized", "?", ""}));
  EXPECT_EQ(reg_.CountersOf("f").state_starting_ts, kT0);

  clock_.Advance(5s);
  // Trace: the first report at kT0+5 starts the state, and TemporaryFailure's default severity is
  // warn. The repeat at kT0+10 only moves state_last_ts and raises total_reports to 2, keeping
  // "first".
  f->SetStateExtra(S::kTemporaryFailure, Sev::kDefault, "first");
  clock_.Advance(5s);
  f->SetStateExtra(S::kTemporaryFailure, Sev::kDefault, "second");  // same state: message kept
  EXPECT_EQ(Get("f"), (Entry{"TemporaryFailure", "warn", "first"}));
  EXPECT_EQ(reg_.CountersOf("f").state_starting_ts, kT0 + 5);
  EXPECT_EQ(reg_.CountersOf("f").state_last_ts, kT0 + 10);
  EXPECT_EQ(reg_.CountersOf("f").total_reports, 2u);

  // Same state but a new severity counts as new, so the message "worse" is stored this time.
  f->SetStateExtra(S::kTemporaryFailure, Sev::kError, "worse");  // new severity: stored
  EXPECT_EQ(Get("f"), (Entry{"TemporaryFailure", "error", "worse"}));
  f->SetStateExtra(S::kOk, Sev::kDefault, "ignored for Ok");
  EXPECT_EQ(Get("f"), (Entry{"Ok", "info", ""}));
  f->SetState(S::kFailed);
  EXPECT_EQ(Get("f"), (Entry{"Failed", "error", ""}));

  // Skipped because the current state is Failed, not Ok; the next call matches Failed and applies.
  f->SetStateIf(S::kOk, S::kCancelled, Sev::kDefault, "");
  EXPECT_EQ(Get("f").state, "Failed");
  f->SetStateIf(S::kFailed, S::kSetupRequired, Sev::kDefault, "configure");
  EXPECT_EQ(Get("f"), (Entry{"SetupRequired", "warn", "configure"}));
  f->SetStateIfNot(S::kSetupRequired, S::kOk, Sev::kDefault, "");
  EXPECT_EQ(Get("f").state, "SetupRequired");
  f->SetStateIfNot(S::kOk, S::kDisabled, Sev::kDefault, "");
  EXPECT_EQ(Get("f").state, "Disabled");
}

TEST_F(FeatureTest, InvalidValuesAreProgrammingErrors) {
  auto f = reg_.Register("f", "");
  // Pairs of state/severity: state 1 (Uninitialized) is rejected by SetStateExtra, 0 and 10 are
  // out of range, and severity 4 is above 3. The final check shows none of them left the state
  // changed.
  const std::vector<std::pair<int, int>> bad = {{1, 0}, {0, 0}, {10, 0}, {6, 4}};
  for (const auto& [s, sev] : bad) {
    try {
      f->SetStateExtra(static_cast<S>(s), static_cast<Sev>(sev), "");
      ADD_FAILURE() << s << "/" << sev << " accepted";
    } catch (const Failure& e) {
      EXPECT_STREQ(e.what(), "invalid state");
    }
  }
  // OverrideOkState is stricter about the low end only for 0: state 1 is its removal value and is
  // accepted.
  EXPECT_THROW(f->OverrideOkState(static_cast<S>(0), Sev::kDefault, ""), Failure);
  EXPECT_THROW(f->OverrideOkState(S::kOk, static_cast<Sev>(4), ""), Failure);
  try {
    f->SetAttribute("", "x");
    ADD_FAILURE() << "blank attribute accepted";
  } catch (const Failure& e) {
    EXPECT_STREQ(e.what(), "blank attributes not allowed");
  }
  EXPECT_EQ(Get("f").state, "Uninitialized");
}

TEST_F(FeatureTest, OkReplacement) {
  auto f = reg_.Register("f", "");
  // With kDefault severity the stored replacement takes Initializing's default, info, as the next
  // check shows.
  f->OverrideOkState(S::kInitializing, Sev::kDefault, "waiting for text");
  f->SetState(S::kOk);
  EXPECT_EQ(Get("f"), (Entry{"Initializing", "info", "waiting for text"}));
  f->OverrideOkState(S::kUninitialized, Sev::kDefault, "");  // removes it
  f->SetState(S::kOk);
  EXPECT_EQ(Get("f"), (Entry{"Ok", "info", ""}));
}

// A check-in State that only hands its callback to the test.
class FakeState final : public checkin::State {
 public:
  void CondOk(bool) override {}
  void Error(std::string_view) override {}
  void Exit() override {}
  std::string Get() override { return ""; }
  const std::string& Name() const override { return name_; }
  void Ok() override {}
  // Keeps the callback so the test can call it with any status string, including one no real State
  // would produce. The other overrides do nothing.
  void Subscribe(checkin::Callback cb) override { callback = std::move(cb); }
  void Unfinished(std::string_view) override {}
  void Warn(std::string_view) override {}
  checkin::Callback callback;

 private:
  std::string name_ = "fake";
};

// Each case registers "f" again, and Register replaces the old feature, so no state carries over
// between cases. Error maps to warn severity, not error. Timeout and Unfinished carry fixed
// messages. An unknown status leaves the feature Uninitialized and logs exactly once.
TEST_F(FeatureTest, MirrorCheckinMapsEveryStatus) {
  struct Case {
    const char* status;
    Entry want;
  };
  const Case cases[] = {
      {"Started", {"Initializing", "info", ""}},
      {"OK", {"Ok", "info", ""}},
      {"Warn", {"TemporaryFailure", "warn", ""}},
      {"Error", {"TemporaryFailure", "warn", ""}},
      {"Timeout", {"TemporaryFailure", "warn", "timeout"}},
      {"Unfinished", {"TemporaryFailure", "warn", "incorrect or missing db credentials"}},
      {"ExitedOK", {"Cancelled", "info", ""}},
      {"ExitedWarn", {"Failed", "error", ""}},
      {"Exited", {"Failed", "error", ""}},
      {"Bogus", {"Uninitialized", "?", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LogCapture logs;
    auto f = reg_.Register("f", "");
    FakeState st;
    f->MirrorCheckin(st);
    ASSERT_TRUE(st.callback);
    st.callback(c.status);
    EXPECT_EQ(Get("f"), c.want);
    EXPECT_EQ(logs.Count("MirrorCheckin: unknown checkin state Bogus"),
              std::string(c.status) == "Bogus" ? 1 : 0);
  }
}

// Uses a real check-in module, so the subscription path is exercised end to end; Exit after Ok
// publishes Cancelled.
TEST_F(FeatureTest, MirrorFollowsARealTaskState) {
  checkin::Checkin module(clock_);
  auto st = module.Start("QueryLog");
  auto f = reg_.Register("Query Metrics", "");
  f->MirrorCheckin(*st);
  st->Warn("slow");
  EXPECT_EQ(Get("Query Metrics"), (Entry{"TemporaryFailure", "warn", ""}));
  st->Ok();
  EXPECT_EQ(Get("Query Metrics"), (Entry{"Ok", "info", ""}));
  st->Exit();
  EXPECT_EQ(Get("Query Metrics"), (Entry{"Cancelled", "info", ""}));
}

TEST(AgentFeatureRegistration, FromOptions) {
  struct Want {
    std::string samples_state;
    std::map<std::string, std::string> samples_attrs;
    std::string metrics_state, explain_state;
  };
  struct Case {
    const char* name;
    std::function<void(metricagent::Options&)> set;
    Want want;
  };
  // Each case changes some options from their defaults and states the expected Query Samples state
  // and attributes plus the Query Metrics and Explain states. Query Metrics is Initializing only
  // in the case that enables off-host, and Explain is Disabled only when enable_explains is false.
  const Case cases[] = {
      {"defaults",
       [](metricagent::Options&) {},
       {"Initializing",
        {{"default", "enabled"}, {"dyn", "forbidden"}, {"sdv", "off"}},
        "Disabled",
        "Initializing"}},
      {"sampling off",
       [](metricagent::Options& o) {
         o.disable_sampling = true;
         o.security_gateway = "https://gw";
         o.enable_explains = false;
       },
       {"Disabled",
        {{"default", "disabled"}, {"dyn", "forbidden"}, {"sdv", "off"}},
        "Disabled",
        "Disabled"}},
      {"sampling off, dynamic text",
       [](metricagent::Options& o) {
         o.disable_sampling = true;
         o.dyn_sample_text = true;
       },
       {"Initializing",
        {{"default", "disabled"}, {"dyn", "allowed"}, {"sdv", "off"}},
        "Disabled",
        "Initializing"}},
      {"metadata only",
       [](metricagent::Options& o) {
         o.disable_sampling_text = true;
         o.query_comment_pattern = "*";
       },
       {"Initializing",
        {{"default", "metadata"}, {"dyn", "forbidden"}, {"sdv", "off"}},
        "Disabled",
        "Initializing"}},
      {"comments, gateway, off-host",
       [](metricagent::Options& o) {
         o.query_comment_pattern = "app=(\\w+)";
         o.security_gateway = "https://gw";
         ASSERT_TRUE(o.enable_offhost.Set("query-log").ok());
       },
       {"Initializing",
        {{"default", "comments"}, {"dyn", "forbidden"}, {"sdv", "on"}},
        "Initializing",
        "Initializing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metricagent::Options o;
    c.set(o);
    sync::ManualClock clock;
    Registry reg(clock);
    std::vector<std::string> registered_before_publisher;
    // The callback records the list as it stands when it runs. The check below requires exactly DB
    // Connection and Query Samples by then, with the other two registered afterwards.
    auto fs = RegisterAgentFeatures(reg, AgentFeatureOptions::From(o), [&] {
      for (const auto& f : reg.List()) registered_before_publisher.push_back(f.Name);
    });
    EXPECT_EQ(registered_before_publisher,
              (std::vector<std::string>{kDBConnection, kQuerySamples}));
    std::map<std::string, apiclient::AgentFeature> by_name;
    for (auto& f : reg.List()) by_name[f.Name] = f;
    ASSERT_EQ(by_name.size(), 4u);
    EXPECT_EQ(by_name[kDBConnection].State, "Initializing");
    EXPECT_EQ(by_name[kDBConnection].Description, "DB Connection");
    EXPECT_EQ(by_name[kQuerySamples].State, c.want.samples_state);
    EXPECT_EQ(by_name[kQuerySamples].Description, "Query samples");
    EXPECT_EQ(by_name[kQuerySamples].Attributes, c.want.samples_attrs);
    EXPECT_EQ(by_name[kQueryMetrics].State, c.want.metrics_state);
    EXPECT_EQ(by_name[kQueryMetrics].Description, "Off-host query metrics");
    EXPECT_EQ(by_name[kExplainQuerySamples].State, c.want.explain_state);
    EXPECT_EQ(by_name[kExplainQuerySamples].Description, "Explain query samples");

    // With dynamic sample text, Ok on samples means "not yet full text".
    fs.query_samples->SetState(S::kOk);
    // List is ordered by name, so Query Samples is the last of the four.
    EXPECT_EQ(reg.List()[3].Name, kQuerySamples);
    // With dyn_sample_text set, registration installs an Ok replacement, so Ok is published as
    // Initializing.
    EXPECT_EQ(reg.List()[3].State, o.dyn_sample_text ? "Initializing" : "Ok");
  }
}

// The publication schedule, one simulated second at a time.
class PublishTest : public FeatureTest {
 protected:
  // Both features are registered at kT0. DB Connection is set to Initializing, while Query Samples
  // stays Uninitialized with one attribute, which matches the first published body.
  PublishTest() {
    db_ = reg_.Register("DB Connection", "DB Connection");
    db_->SetState(S::kInitializing);
    samples_ = reg_.Register("Query Samples", "Query samples");
    samples_->SetAttribute("default", "enabled");
  }
  // Ticks every second up to `to` (inclusive); returns the seconds (after
  // start) at which a publication was attempted.
  std::vector<int> RunUntil(int to) {
    // now_ persists across calls, so consecutive RunUntil calls continue from the next unticked
    // second. The clock is set before each tick so anything stamped during the tick carries that
    // second. A publication is detected by growth of the recorded calls.
    std::vector<int> at;
    for (; now_ <= to; ++now_) {
      clock_.Set(ts::Time(kT0 + now_));
      const auto before = api_.Calls().size();
      pub_.OnTick(kT0 + now_);
      if (api_.Calls().size() != before) at.push_back(now_);
    }
    return at;
  }
  // Moves the clock to `second` without ticking (for changes between ticks).
  void At(int second) { clock_.Set(ts::Time(kT0 + second)); }

  LogCapture logs_;
  RecordingApi api_;
  std::shared_ptr<Feature> db_, samples_;
  // Declared after api_, and reg_ lives in the base, so both exist before the Publisher is built;
  // it starts at kT0.
  Publisher pub_{reg_, "tw-vitess-metrics", 42, &api_, kT0};
  int now_ = 0;
};

TEST_F(PublishTest, FirstPublicationAfterFifteenSecondsWithTheWholeList) {
  // Nothing changes after the first publication at 15, so the later 15 s periods up to 60 send
  // nothing.
  EXPECT_EQ(RunUntil(60), std::vector<int>{15});
  auto calls = api_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/hosts/42/agents/tw-vitess-metrics/features");
  EXPECT_EQ(calls[0].body,
            "[{\"name\":\"DB Connection\",\"description\":\"DB Connection\","
            "\"state\":\"Initializing\",\"severity\":\"info\",\"extra\":\"\",\"ts\":1700000000},"
            "{\"name\":\"Query Samples\",\"description\":\"Query samples\","
            "\"state\":\"Uninitialized\",\"severity\":\"?\",\"extra\":\"\","
            "\"attributes\":{\"default\":\"enabled\"},\"ts\":1700000000}]");
  // Ts:0x6553f100 is kT0 (1700000000) as the Go-syntax dump prints a number in hex.
  EXPECT_THAT(logs_.Text(),
              HasSubstr("] features.SendLoop: []apiclient.AgentFeature{apiclient.AgentFeature{"
                        "Name:\"DB Connection\", Description:\"DB Connection\", "
                        "State:\"Initializing\", Severity:\"info\", StateExtra:\"\", "
                        "Attributes:map[string]string(nil), Ts:0x6553f100}, "
                        "apiclient.AgentFeature{Name:\"Query Samples\""));
}

TEST_F(PublishTest, ChangeAfterQuietSpellGoesOutThreeSecondsLaterTogether) {
  // Trace: published at 15, so the next look is at 30, which finds nothing changed. The change at
  // 35 is noticed by tick 35, so the list is due at 38. The DB change stamped 36 joins it in the
  // same publication.
  EXPECT_EQ(RunUntil(34), std::vector<int>{15});
  At(35);
  samples_->SetState(S::kOk);  // 20 s after the publication
  EXPECT_EQ(RunUntil(36), std::vector<int>{});
  db_->SetStateExtra(S::kFailed, Sev::kDefault, "no route");  // within the 3 s
  EXPECT_EQ(RunUntil(60), std::vector<int>{38});
  auto calls = api_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[1].body, HasSubstr("\"state\":\"Failed\",\"severity\":\"error\","
                                       "\"extra\":\"no route\",\"ts\":1700000036}"));
  EXPECT_THAT(calls[1].body, HasSubstr("\"name\":\"Query Samples\",\"description\":\"Query "
                                       "samples\",\"state\":\"Ok\""));
  // The "changed:" form lists only the differing features; when all of them differ, the plain form
  // with the whole list is logged instead, here for both publications.
  EXPECT_EQ(logs_.Count("features.SendLoop changed: "), 0);  // both differ: whole list logged
  EXPECT_EQ(logs_.Count("features.SendLoop: "), 2);
}

TEST_F(PublishTest, ChangesWhileBusyGoOutAtTheNextPeriod) {
  EXPECT_EQ(RunUntil(20), std::vector<int>{15});
  At(21);
  // No quiet tick has passed since 15, so the look at 30 publishes at once without the 3 s
  // gathering delay.
  samples_->SetState(S::kOk);  // before the next look at 30: no gathering delay
  EXPECT_EQ(RunUntil(50), std::vector<int>{30});
  EXPECT_EQ(logs_.Count("features.SendLoop changed: []apiclient.AgentFeature{apiclient."
                        "AgentFeature{Name:\"Query Samples\""),
            1);
}

TEST_F(PublishTest, FailedPublicationIsRetriedAfter37Seconds) {
  // Trace: the attempt at 15 fails, so the retry is due at 15+37=52. Running to 51 shows a single
  // attempt and one logged error, and the retry at 52 succeeds with the same body.
  api_.FailWith("HTTP Status Code: 503 Service Unavailable [sending 120 bytes]");
  EXPECT_EQ(RunUntil(51), std::vector<int>{15});
  EXPECT_EQ(logs_.Count("SendLoop error: HTTP Status Code: 503 Service Unavailable"), 1);
  api_.FailWith("");
  EXPECT_EQ(RunUntil(120), std::vector<int>{52});
  auto calls = api_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].body, calls[0].body);  // the whole list again, unchanged
}

TEST_F(PublishTest, ChangesThatAlterNothingPublishedAreNotSent) {
  EXPECT_EQ(RunUntil(20), std::vector<int>{15});
  // Neither line alters anything published: the attribute value is the same, and a repeated state
  // does not store its new message.
  samples_->SetAttribute("default", "enabled");  // same value: no change at all
  db_->SetStateExtra(S::kInitializing, Sev::kDefault, "other message");  // same state
  EXPECT_EQ(RunUntil(60), std::vector<int>{});
  // Going to Ok and back before the next tick leaves the list equal to the last publication. The
  // comparison with what was published, not the change flag, decides, so nothing is sent.
  db_->SetState(S::kOk);  // a change, then back before anyone looks
  db_->SetState(S::kInitializing);
  EXPECT_EQ(RunUntil(120), std::vector<int>{});
  EXPECT_EQ(api_.Calls().size(), 1u);
}

TEST_F(PublishTest, WithoutClientOnlyLogs) {
  // A null api still follows the schedule: the publication at 15 is only logged, and the next look
  // is due 15 s later, at 30.
  Publisher pub(reg_, "agent", 1, nullptr, kT0);
  for (int s = 0; s <= 15; ++s) pub.OnTick(kT0 + s);
  EXPECT_EQ(logs_.Count("features.SendLoop: "), 1);
  EXPECT_EQ(pub.due(), kT0 + 30);
}

}  // namespace
}  // namespace tw::features
