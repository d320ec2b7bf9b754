/*
 * Tests the path a query sample takes after capture. tryGetSample applies SampleRules to one
 * queued sample. preProcessSecGwSamples moves texts, plans and explain errors to a gateway and
 * leaves references behind. SendQuerySamplesToAPI posts the queued samples once per tick and logs
 * a periodic summary. FakeGateway and FakeSamplesApi record every call, so the tests can check
 * exactly what left the agent. The rules test is table-driven and resets the run-time flag before
 * each case.
 */
#include "agents/metricagent/samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "log/testing/captured_log.h"
#include "core/sync/task.h"

namespace tw::metricagent {
namespace {

// Sets Truncated so each case shows whether the rules cleared it: every kept case whose text is
// emptied or rewritten expects false.
apiclient::QuerySample Sample(uint64_t id, std::string text) {
  apiclient::QuerySample s;
  s.Query = id;
  s.Text = std::move(text);
  s.Truncated = true;
  return s;
}

// Runs one sample through the rules: nullopt when it was dropped.
std::optional<apiclient::QuerySample> Apply(const SampleRules& rules, apiclient::QuerySample s) {
  // The sample goes through a one-slot queue. Both expectations require open and more to be true
  // even when the rules drop the sample.
  QuerySampleQueue q(1);
  q.TrySend(std::move(s));
  TakenSample t = tryGetSample(q, rules);
  EXPECT_TRUE(t.open);
  EXPECT_TRUE(t.more);
  return t.sample;
}

TEST(TryGetSample, Rules) {
  std::atomic<bool> dyn{false};
  auto pattern = [](const char* w, const char* b) { return filter::PatternFilter::New(w, b).value(); };
  struct Case {
    const char* name;
    std::function<void(SampleRules&)> rules;
    apiclient::QuerySample in;
    bool kept;
    std::string text, reason;
    bool truncated;
  };
  // Puts a TextEmptyReason on the sample before the rules run, for the case that checks an earlier
  // reason survives an empty text.
  auto with = [](apiclient::QuerySample s, const char* reason) {
    s.TextEmptyReason = reason;
    return s;
  };
  const Case cases[] = {
      {"no rules: unchanged", [](SampleRules&) {}, Sample(1, "select 1"), true, "select 1", "", true},
      {"sampling disabled", [](SampleRules& r) { r.disable_sampling = true; }, Sample(1, "select 1"),
       false, "", "", false},
      {"sampling disabled, text enabled at run time",
       [&](SampleRules& r) {
         // Sampling is disabled here, but because the run-time flag is set the sample still passes
         // unchanged.
         r.disable_sampling = true;
         r.dyn_sample_text = &dyn;
         dyn = true;
       },
       Sample(1, "select 1"), true, "select 1", "", true},
      {"blacklisted text dropped before text rules",
       [&](SampleRules& r) {
         // A blacklist match drops the sample outright, even though disable_sampling_text alone
         // would keep it with an empty text.
         r.pattern = pattern("", "secret");
         r.disable_sampling_text = true;
       },
       Sample(1, "select secret"), false, "", "", false},
      {"not whitelisted", [&](SampleRules& r) { r.pattern = pattern("^update", ""); },
       Sample(1, "select 1"), false, "", "", false},
      {"text disabled", [](SampleRules& r) { r.disable_sampling_text = true; }, Sample(1, "select 1"),
       true, "", "text-disabled", false},
      {"text disabled, family whitelisted",
       [](SampleRules& r) {
         r.disable_sampling_text = true;
         // Only id 7 is whitelisted, so this sample keeps its text despite disable_sampling_text;
         // any other id would get "text-disabled".
         r.text_whitelisted = [](uint64_t id) { return id == 7; };
       },
       Sample(7, "select 7"), true, "select 7", "", true},
      {"text disabled, enabled at run time",
       [&](SampleRules& r) {
         r.disable_sampling_text = true;
         r.dyn_sample_text = &dyn;
         dyn = true;
       },
       Sample(1, "select 1"), true, "select 1", "", true},
      {"empty comment", [](SampleRules&) {}, Sample(1, "/**/"), true, "", "text-empty", false},
      {"empty keeps an earlier reason", [](SampleRules&) {}, with(Sample(1, ""), "too-long"), true,
       "", "too-long", false},
      {"every comment", [](SampleRules& r) { r.comments_only = true; },
       Sample(1, "select 1 /* app=a */"), true, "/*  app=a */", "", false},
      {"no comment", [](SampleRules& r) { r.comments_only = true; }, Sample(1, "select 1"), true, "",
       "comments-empty", false},
      {"comment pattern",
       [](SampleRules& r) {
         r.comments_only = true;
         // With comments_only and a pattern, only the matching part of each comment is kept:
         // "app=billing, id=4" becomes "app=billing".
         r.comment_pattern = std::make_shared<RE2>("app=[a-z]+");
       },
       Sample(1, "select 1 /* app=billing, id=4 */"), true, "/* app=billing */", "", false},
      {"comment pattern mismatch",
       [](SampleRules& r) {
         r.comments_only = true;
         r.comment_pattern = std::make_shared<RE2>("team=[a-z]+");
       },
       Sample(1, "select 1 /* app=billing */"), true, "", "comments-mismatch", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases set dyn to true, and without this reset it would carry over into the cases that
    // follow.
    dyn = false;
    SampleRules rules;
    c.rules(rules);
    auto got = Apply(rules, c.in);
    // When both sides agree a sample was dropped, there is nothing further to compare.
    ASSERT_EQ(got.has_value(), c.kept);
    if (!got) continue;
    EXPECT_EQ(got->Text.value_or("<null>"), c.text);
    EXPECT_EQ(got->TextEmptyReason, c.reason);
    EXPECT_EQ(got->Truncated, c.truncated);
  }
}

// On an empty open queue there is no sample and more is false. After Close, open turns false as
// well.
TEST(TryGetSample, EmptyAndClosedQueue) {
  QuerySampleQueue q(1);
  TakenSample t = tryGetSample(q, {});
  EXPECT_FALSE(t.sample);
  EXPECT_TRUE(t.open);
  EXPECT_FALSE(t.more);
  q.Close();
  t = tryGetSample(q, {});
  EXPECT_FALSE(t.open);
  EXPECT_FALSE(t.more);
}

class FakeGateway final : public GatewayQueries {
 public:
  std::vector<std::vector<GatewaySample>> calls;
  int short_by = 0;
  bool fail = false;
  Result<std::vector<std::string>> SaveSamples(const std::vector<GatewaySample>& s) override {
    calls.push_back(s);
    if (fail) return Status::Error("502 Bad Gateway");
    std::vector<std::string> out;
    // Returns s.size() - short_by handles named h0, h1 and so on. For example, two samples with
    // short_by 1 give only h0.
    for (std::size_t i = 0; i + short_by < s.size(); ++i) out.push_back("h" + std::to_string(i));
    return out;
  }
};

std::vector<apiclient::QuerySample> GatewayBatch() {
  // Sample 1 has a text and a plan, sample 2 has nothing to move, and sample 3 has only an explain
  // error.
  std::vector<apiclient::QuerySample> b{Sample(1, "select 1"), Sample(2, ""), Sample(3, "")};
  b[0].Plan = R"({"op":"Route"})";
  b[2].ExplainError = apiclient::ExplainError{1, "E", "no plan"};
  return b;
}

TEST(Gateway, TextsAndPlansBecomeReferences) {
  FakeGateway gw;
  auto batch = GatewayBatch();
  preProcessSecGwSamples(batch, &gw);
  ASSERT_EQ(gw.calls.size(), 1u);
  ASSERT_EQ(gw.calls[0].size(), 2u);  // the sample with nothing to move stays out
  EXPECT_EQ(gw.calls[0][0].text, "select 1");
  EXPECT_EQ(gw.calls[0][0].plan, R"({"op":"Route"})");
  EXPECT_EQ(gw.calls[0][1].planErrMsg, "no plan");
  // Handles go to the moved samples in their order: h0 to sample 1 and h1 to sample 3. Each text
  // becomes "TWSG:" followed by its handle.
  EXPECT_EQ(batch[0].Text, "TWSG:h0");
  EXPECT_FALSE(batch[0].Plan);
  EXPECT_EQ(batch[1], Sample(2, ""));
  EXPECT_EQ(batch[2].Text, "TWSG:h1");
  EXPECT_FALSE(batch[2].ExplainError);
}

TEST(Gateway, FailureOrShortAnswerLeaksNothing) {
  // Both a failed call and an answer one handle short must clear what was sent. The log bracket
  // shows 2 samples sent and 0 or 1 handles returned.
  for (bool fail : {true, false}) {
    log::testing::CapturedLog log(log::INFO);
    FakeGateway gw;
    gw.fail = fail;
    gw.short_by = 1;
    auto batch = GatewayBatch();
    preProcessSecGwSamples(batch, &gw);
    EXPECT_EQ(batch[0].Text, "");
    EXPECT_FALSE(batch[0].Plan);
    EXPECT_EQ(batch[2].Text, "");
    EXPECT_FALSE(batch[2].ExplainError);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0], fail ? "[WARN] SG SaveSamples failed [2/0]: 502 Bad Gateway"
                                   : "[WARN] SG SaveSamples failed [2/1]: <nil>");
  }
  auto batch = GatewayBatch();
  preProcessSecGwSamples(batch, nullptr);  // no gateway: untouched
  EXPECT_EQ(batch, GatewayBatch());
}

// Forwards each batch to calls, which has room for 1000 so the task never waits on the test, and
// fails while fail is set.
class FakeSamplesApi final : public SamplesApi {
 public:
  std::atomic<bool> fail{false};
  sync::Chan<std::vector<apiclient::QuerySample>> calls{1000};
  Status PostSamples(const std::vector<apiclient::QuerySample>& s) override {
    const bool failing = fail;  // fixed before the test can see the call
    calls.Send(s);
    return failing ? Status::Error("503 Service Unavailable") : Status::Ok();
  }
};

TEST(SendQuerySamplesToAPI, OneRequestPerTickAndASummary) {
  log::testing::CapturedLog log(log::INFO);
  QuerySampleQueue samples(256);
  sync::Chan<polytick::Tick> ticks(0);
  FakeSamplesApi api;
  const std::string secret = "select 'bind-marker-5b1f'";
  SampleRules rules;
  // Because disable_sampling_text is set, every text must reach the API empty, with the reason
  // "text-disabled".
  rules.disable_sampling_text = true;
  auto done = sync::StartTask("samples", [&] { SendQuerySamplesToAPI(samples, ticks, nullptr, rules, api); });
  samples.Send(Sample(1, secret));
  samples.Send(Sample(2, secret));
  // A single tick sends both queued samples as one request of two.
  ticks.Send({});
  auto first = api.calls.Recv();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  for (const auto& s : *first) {
    EXPECT_EQ(s.Text, "");
    EXPECT_EQ(s.TextEmptyReason, "text-disabled");
  }
  // Empty ticks send nothing; the 60th tick writes the summary.
  for (int i = 0; i < 59; ++i) ticks.Send({});
  // The next batch fails. The summary still counts only the 2 samples that were sent, and the
  // failure gets a warning of its own.
  api.fail = true;
  samples.Send(Sample(3, secret));
  ticks.Send({});
  ASSERT_TRUE(api.calls.Recv());
  // The failed batch may go out in the summary's cycle or the next one.
  samples.Close();
  ticks.Close();
  done->Wait();
  // No request follows the failed one, so that batch is not sent again before the task exits.
  EXPECT_EQ(api.calls.size(), 0u);
  auto lines = log.Lines();
  // The lines are sorted because the summary and the warning can arrive in either order.
  std::sort(lines.begin(), lines.end());
  const std::vector<std::string> want = {
      "[INFO] Samples channel closed, exiting SendQuerySamplesToAPI",
      "[INFO] sent 2 query samples (1 bundles) to API",
      "[WARN] error sending 1 samples to API: 503 Service Unavailable",
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace tw::metricagent
