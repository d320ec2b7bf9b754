#include "agents/queryagent/filter/filters.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "agents/dbagent/testing/events.h"
#include "agents/queryagent/filter/pattern.h"
#include "core/ident/ident.h"

namespace tw::filter {
namespace {

using dbagent::testing::At;
using dbagent::testing::TestEvent;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr uint8_t kDrop = Result::kDrop, kSample = Result::kSample, kImp = Result::kImportant,
                  kAudit = Result::kAudit, kLimited = Result::kRateLimited,
                  kUnimp = Result::kUnimportant;

// Draws given by the test, then a fixed value.
class ScriptedRandom final : public Random {
 public:
  std::deque<double> next;
  double fallback = 0.5;
  double Float64() override {
    if (next.empty()) return fallback;
    double v = next.front();
    next.pop_front();
    return v;
  }
};

TestEvent Plain(uint64_t id = 1) {
  TestEvent e;
  e.action = "query";
  e.id = id;
  e.text = "select 1";
  e.duration = milliseconds(5);
  return e;
}

TEST(Result, String) {
  const std::pair<uint8_t, const char*> cases[] = {
      {0, "[PASSTHROUGH]"},
      {0x24, "[IMPORTANT]"},
      {0x20, "[UNIMPORTANT]"},
      {0x13, "[DROP|SAMPLE|RATELIMITED]"},
      {0x06, "[SAMPLE|IMPORTANT]"},
      {0x0C, "[IMPORTANT|AUDIT]"},
      {0x08, "[]"},  // Audit without Important is not audited
  };
  for (auto [bits, want] : cases) EXPECT_EQ(Result(bits).String(), want) << int(bits);
}

TEST(FilterChain, EmptyAndDummiesPassThrough) {
  TestEvent e = Plain();
  EXPECT_EQ(FilterChain().Check(At(100), e).String(), "[PASSTHROUGH]");
  auto dummies = NewFilterChain(std::make_unique<DummyFilter>(), std::make_unique<DummyFilter>());
  EXPECT_EQ(dummies.size(), 0u);
  EXPECT_EQ(dummies.Check(At(100), e), Result());
  auto unsampled = NewFilterChain(std::make_unique<DummyFilter>(),
                                  std::make_unique<DropUnsampledFilter>());
  EXPECT_EQ(unsampled.Check(At(100), e), Result(kDrop));
}

// The stateless filters and the default chain, one event at a time.
TEST(Filters, SingleEvents) {
  struct Case {
    const char* name;
    std::function<void(TestEvent&)> edit;
    uint8_t eligible, long_running, error, chain;
  };
  const uint64_t malformed = ident::IDFromString("malformed query");
  const Case cases[] = {
      {"plain", [](TestEvent&) {}, 0, 0, 0, kSample},  // new family: sampled by probability
      {"other action", [](TestEvent& e) { e.action = "Execute"; }, kDrop, 0, 0, kDrop},
      {"execute", [](TestEvent& e) { e.action = "execute"; }, 0, 0, 0, kSample},
      {"cursor", [](TestEvent& e) { e.cursor_op = true; }, kDrop, 0, 0, kDrop},
      {"2 s", [](TestEvent& e) { e.duration = seconds(2); }, 0, kSample | kImp, 0, kSample | kImp},
      {"exactly 1 s", [](TestEvent& e) { e.duration = seconds(1); }, 0, 0, 0, kSample},
      {"1 s + 1 ns", [](TestEvent& e) { e.duration = seconds(1) + nanoseconds(1); }, 0,
       kSample | kImp, 0, kSample | kImp},
      {"no timing 0", [](TestEvent& e) { e.duration = nanoseconds(0); }, 0, kUnimp, 0, kSample | kUnimp},
      {"no timing 1000 ns", [](TestEvent& e) { e.duration = nanoseconds(1000); }, 0, kUnimp, 0,
       kSample | kUnimp},
      {"empty text", [](TestEvent& e) { e.text_empty = true; }, kUnimp, 0, 0, kSample | kUnimp},
      {"error", [](TestEvent& e) { e.error = "1064"; }, 0, 0, kSample | kImp, kSample | kImp},
      {"one warning", [](TestEvent& e) { e.warnings = 1; }, 0, 0, kSample | kImp, kSample | kImp},
      {"malformed, empty text",
       [&](TestEvent& e) {
         e.id = malformed;
         e.text_empty = true;
       },
       kUnimp, 0, kDrop, kUnimp | kSample | kDrop},
      {"malformed with text", [&](TestEvent& e) { e.id = malformed; }, 0, 0, kSample | kImp,
       kSample | kImp},
      {"own plan statement text", [](TestEvent& e) { e.text = "explain /* sampleexplain */ x"; },
       0, 0, 0, kSample | kDrop},
      {"own plan statement tag", [](TestEvent& e) { e.tags = {{"twopts", "sampleexplain"}}; },
       kDrop, 0, 0, kDrop},
      {"other tag", [](TestEvent& e) { e.tags = {{"twopts", "other"}}; }, 0, 0, 0, kSample},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEvent e = Plain();
    c.edit(e);
    EXPECT_EQ(EligibleFilter().Check(At(100), e, Result()), Result(c.eligible));
    EXPECT_EQ(LongRunningFilter(1).Check(At(100), e, Result()), Result(c.long_running));
    EXPECT_EQ(ErrorFilter().Check(At(100), e, Result()), Result(c.error));
    ScriptedRandom random;
    auto chain = NewSamplingChain(ChainOptions{}, random);
    ASSERT_TRUE(chain.ok());
    // A family never seen before: the probability filter samples it.
    const Result got = chain->Check(At(1'700'000'000), e);
    EXPECT_EQ(got, Result(c.chain)) << got.String();
  }
}

TEST(Chain, OptionsLeaveFiltersOut) {
  struct Case {
    ChainOptions o;
    std::size_t size;
  };
  const Case cases[] = {
      {{}, 7},
      {{.sample_rate_limit = 0}, 6},
      {{.sample_min_family_time = 0}, 6},
      {{.sampleInterval = 0.5}, 6},
      {{.max_sample_slots = 0}, 6},
      {{0, 0, 0, 0}, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(NewSamplingChain(c.o)->size(), c.size);
  EXPECT_FALSE(NewSamplingChain({.max_sample_slots = 2'000'000}).ok());
}

TEST(ProbabilityFilter, FamiliesInSimulatedTime) {
  ScriptedRandom random;
  random.fallback = 0;  // 1 - 0 = 1: sampled only once the interval has passed
  auto f = ProbabilityFilter::New(360, 7500, random);
  ASSERT_TRUE(f.ok());
  auto check = [&](int64_t t, uint64_t id, Result r = Result()) {
    TestEvent e = Plain(id);
    return (*f)->Check(At(t, 400), e, r);
  };
  // Never seen: sampled at once; again in the same second: untouched.
  EXPECT_EQ(check(1000, 1), Result(kSample));
  EXPECT_EQ(check(1000, 1), Result());
  // Seen every minute: the gap is 60 s, a draw of 0 loses...
  EXPECT_EQ(check(1060, 1), Result());
  // ...a draw p with 1 - p <= 60/360 wins.
  random.next = {0.9};
  EXPECT_EQ(check(1120, 1), Result(kSample));
  // Unseen for the whole interval: certain.
  EXPECT_EQ(check(1480, 1), Result(kSample));
  // Five grants per second across all families, the sixth draw is lost.
  for (uint64_t id = 10; id < 15; ++id) EXPECT_EQ(check(2000, id), Result(kSample)) << id;
  EXPECT_EQ(check(2000, 15), Result());
  EXPECT_EQ(check(2001, 16), Result(kSample));
  // The lost family still counts as seen at 2000.
  EXPECT_EQ(check(2001, 15), Result());
}

TEST(ProbabilityFilter, UnimportantWaitsForTheInterval) {
  ScriptedRandom random;
  random.fallback = 0.999;  // wins whenever gap > 0.36 s
  auto f = ProbabilityFilter::New(360, 7500, random);
  const Result unimportant(kUnimp);
  TestEvent e = Plain(7);
  EXPECT_EQ((*f)->Check(At(1000), e, unimportant), Result(kSample | kUnimp));
  // Within the interval: ignored, and the last-seen time is not moved.
  EXPECT_EQ((*f)->Check(At(1200), e, unimportant), unimportant);
  EXPECT_EQ((*f)->Check(At(1359), e, unimportant), unimportant);
  EXPECT_EQ((*f)->Check(At(1360), e, unimportant), Result(kSample | kUnimp));
  // An important verdict is not held back.
  EXPECT_EQ((*f)->Check(At(1361), e, Result(kUnimp | kImp)), Result(kSample | kUnimp | kImp));
}

TEST(ProbabilityFilter, OneSamplePerIntervalOnAverage) {
  // A family seen every second for 100 intervals receives about 100 samples.
  SeededRandom random(42);
  auto f = ProbabilityFilter::New(360, 7500, random);
  TestEvent busy = Plain(99);
  int samples = 0;
  for (int64_t t = 0; t < 360 * 100; ++t) {
    if ((*f)->Check(At(1'000'000 + t), busy, Result()).Sample()) ++samples;
  }
  EXPECT_GT(samples, 75);
  EXPECT_LT(samples, 125);
}

TEST(LimitFilter, BudgetPerMinute) {
  auto made = NewLimit(120);
  ASSERT_TRUE(made.ok());
  Filter& f = **made;
  const Result important(kSample | kImp);
  const Result limited(kImp | kLimited);
  const int64_t minute = 1'700'000'040 / 60 * 60;
  // 120 families pass, the 121st is withdrawn.
  for (uint64_t id = 1; id <= 120; ++id) {
    TestEvent e = Plain(id);
    ASSERT_EQ(f.Check(At(minute + 1), e, important), important) << id;
  }
  TestEvent next = Plain(121);
  EXPECT_EQ(f.Check(At(minute + 30), next, important), limited);
  // Verdicts without Sample and Important are not counted.
  EXPECT_EQ(f.Check(At(minute + 30), next, Result(kSample)), Result(kSample));
  // Audited samples have their own budget.
  EXPECT_EQ(f.Check(At(minute + 31), next, Result(kSample | kImp | kAudit)),
            Result(kSample | kImp | kAudit));
  // A new minute refills; a family's second important sample in a minute is
  // withdrawn without spending the budget.
  TestEvent first = Plain(1);
  EXPECT_EQ(f.Check(At(minute + 60), first, important), important);
  EXPECT_EQ(f.Check(At(minute + 61), first, important), limited);
  for (uint64_t id = 2; id <= 120; ++id) {
    TestEvent e = Plain(id);
    ASSERT_EQ(f.Check(At(minute + 62), e, important), important) << id;
  }
  EXPECT_EQ(f.Check(At(minute + 62), next, important), limited);
}

TEST(LimitFilter, ZeroMeansNoLimit) {
  EXPECT_TRUE((*NewLimit(0))->IsDummy());
  EXPECT_TRUE((*NewLimit(-3))->IsDummy());
}

TEST(PatternFilter, CanSample) {
  struct Case {
    const char *white, *black, *text;
    bool want;
  };
  const Case cases[] = {
      {"", "", "anything", true},
      {"", "", "", true},
      {"^select", "", "select 1", true},
      {"^select", "", "update t", false},
      {"", "secret", "select secret from t", false},
      {"select", "secret", "select secret", false},  // blacklist wins
      {"users", "", "select * from users where 1", true},  // matches anywhere
  };
  for (const auto& c : cases) {
    auto f = PatternFilter::New(c.white, c.black);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ((*f)->CanSample(c.text), c.want) << c.white << " / " << c.black << " / " << c.text;
  }
  auto f = *PatternFilter::New("", "drop");
  TestEvent e = Plain();
  e.text = "drop table";
  EXPECT_EQ(const_cast<PatternFilter&>(*f).Check(At(1), e, Result(kSample)), Result(kSample | kDrop));
}

TEST(PatternFilter, InvalidOrBacktrackingPatternsRefused) {
  auto w = PatternFilter::New("(", "");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.status().message().rfind("Invalid whitelist pattern: ", 0), 0u)
      << w.status().message();
  auto b = PatternFilter::New("", "a[");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.status().message().rfind("Invalid blacklist pattern: ", 0), 0u);
  // Back-references need a backtracking engine: refused, never run.
  EXPECT_FALSE(PatternFilter::New("(a)\\1", "").ok());
  // A pattern that would explode a backtracking engine runs in linear time.
  auto slow = PatternFilter::New("^(a+)+$", "");
  ASSERT_TRUE(slow.ok());
  EXPECT_FALSE((*slow)->CanSample(std::string(5000, 'a') + "b"));
}

}  // namespace
}  // namespace tw::filter
