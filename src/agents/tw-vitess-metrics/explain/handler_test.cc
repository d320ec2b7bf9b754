/*
 * Tests the per-family fitness verdict and the sample flow through the handler, run on its own
 * task between two queues over fake tools, a manual clock and a feature registry. Fitness tests
 * feed texts under family ids and check the verdict each family keeps. Flow tests send samples one
 * at a time and await each on the output queue, checking plans, database names, vtexplain call
 * counts, log lines and the feature state. Further tests hold the worker in its set-up to fill the
 * explain queue, and run explainSamples directly with the stop flag already set.
 */
#include "agents/tw-vitess-metrics/explain/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/tw-vitess-metrics/explain/testing/fake_tools.h"
#include "core/sync/signal.h"
#include "core/sync/task.h"
#include "log/testing/captured_log.h"

namespace tw::vitessexplain {
namespace {

using apiclient::QuerySample;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeTools;
using ::testing::Not;
using testing::ReadFile;
using testing::SourcePath;

// The expected Plan text for a vtexplain fixture, passed through the same WrapPlan the handler
// uses, so a planned sample can be compared by exact string.
std::string PlanOf(const std::string& fixture) {
  return *WrapPlan(ReadFile(SourcePath("testdata/vitess/vtexplain/" + fixture)));
}

// The id goes into Query, which is the family that verdicts and failed plans are kept under; User
// is fixed so that whole-sample equality checks have a known value there.
QuerySample Sample(std::uint64_t id, std::string db, std::optional<std::string> text) {
  QuerySample s;
  s.Query = id;
  s.Database = std::move(db);
  s.Text = std::move(text);
  s.User = "app";
  return s;
}

TEST(CanExplain, DataChangesSelectsFromTablesAndInsertSelectsAreFit) {
  auto fitness = Fitness::New(1000);
  ASSERT_TRUE(fitness.ok());
  struct Case {
    const char* text;
    bool fit;
  };
  const Case cases[] = {
      {"select * from customer where customer_id = 1", true},
      {"SELECT c.email FROM customer AS c JOIN corder AS o ON c.customer_id = o.customer_id", true},
      {"select 1", false},
      {"select now()", false},
      {"select fromage, `from` from t", true},
      {"select fromage from_x", false},  // "from" only inside words
      {"insert into t (a, b) values (1, 2)", false},
      {"insert into t (a) select a from u", true},
      {"insert into selection values (1)", false},
      {"update customer set email = 'x' where customer_id = 1", true},
      {"delete from corder where order_id = 7", true},
      {"select * from t; delete from u", false},
      {"show tables", false},
      {"set autocommit = 1", false},
      {"begin", false},
      {"", false},
  };
  // Each case gets a family of its own (101 to 116 after the pre-increment), because a family's
  // first verdict is kept and would otherwise decide every later case.
  std::uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fitness->canExplain(c.text, ++id), c.fit);
  }
  // Family 0 is refused even for a text that was fit under other ids.
  EXPECT_FALSE(fitness->canExplain("select * from t", 0));
}

TEST(CanExplain, TheVerdictIsTakenOncePerFamily) {
  auto fitness = Fitness::New(1000);
  ASSERT_TRUE(fitness.ok());
  // Family 7 is judged fit on its first text, so a later unfit text under 7 still passes; family 8
  // is judged unfit on "show tables" first, so even a delete under 8 is refused.
  EXPECT_TRUE(fitness->canExplain("delete from t", 7));
  EXPECT_TRUE(fitness->canExplain("show tables", 7));  // remembered
  EXPECT_FALSE(fitness->canExplain("show tables", 8));
  EXPECT_FALSE(fitness->canExplain("delete from t", 8));
}

TEST(CanExplain, LongTextsAreJudgedWhole) {
  auto fitness = Fitness::New(1000);
  ASSERT_TRUE(fitness.ok());
  // Past the digest's usual length limit the FROM still counts.
  const std::string text = "select " + std::string(5000, 'a') + " from t";
  EXPECT_TRUE(fitness->canExplain(text, 9));
}

// A handler running on its own task between two queues, over the fake
// tools. Samples are fed one at a time and their way out awaited, so the
// explain queue never fills unless a test wants it to.
struct Flow {
  FakeTools tools;
  sync::ManualClock clock;
  features::Registry registry{clock};
  std::shared_ptr<features::Feature> feature =
      registry.Register("Explain Query Samples", "Explain query samples");
  // Both queues hold 256, far more than any test sends, so Send never blocks while a test waits on
  // Recv.
  metricagent::QuerySampleQueue in{256}, out{256};
  HandlerConfig config;
  std::shared_ptr<sync::Signal> done;

  Flow() {
    config.max_sample_slots = 1000;
    config.clock = &clock;
    config.feature = feature;
    // The set-up needs no endpoint: the fake vtexplain, the rewritten VSchema fixture and a
    // one-table schema.
    config.init = [this]() -> Result<ExplainSetup> {
      ExplainSetup s;
      s.vtexplain = tools.vtexplain();
      s.vschema = ReadFile(SourcePath("testdata/vitess/vschema/rewritten_keyspaces.json"));
      s.schema = "create table customer (customer_id bigint);\n";
      return s;
    };
  }
  void Start() {
    done = sync::StartTask("handleSamples", [this] { handleSamples(config, in, out); });
  }
  // Closing `in` lets handleSamples drain and return; waiting on `done` keeps the task from
  // outliving the queues and tools it uses.
  ~Flow() {
    in.Close();
    if (done) done->Wait();
  }
  // Only usable when exactly this sample comes out; a dropped sample would leave Recv waiting for
  // the next one.
  QuerySample Through(QuerySample s) {
    in.Send(std::move(s));
    return *out.Recv();
  }
  // Formats a feature as State "/" StateExtra, so a feature that is Ok with no extra text reads
  // "Ok/".
  std::string FeatureState() {
    for (const auto& f : registry.List()) {
      if (f.Name == "Explain Query Samples") return f.State + "/" + f.StateExtra;
    }
    return {};
  }
};

TEST(HandleSamples, OnlyWholeSamplesOfPlainDatabasesArePlanned) {
  Flow f;
  f.Start();
  const std::string text = "select customer_id, email from customer where customer_id = 1001";
  struct Case {
    const char* name;
    QuerySample sample;
    std::string want_db;
    bool planned;
  };
  auto truncated = Sample(3, "customer", text);
  truncated.Truncated = true;
  auto with_error = Sample(4, "customer", text);
  with_error.SampleError = "too long";
  const Case cases[] = {
      {"plain", Sample(1, "customer", text), "customer", true},
      {"backquoted", Sample(2, "``customer`", text), "customer", true},
      {"truncated", truncated, "customer", false},
      {"sample error", with_error, "customer", false},
      {"empty text", Sample(5, "customer", ""), "customer", false},
      {"no text", Sample(6, "customer", std::nullopt), "customer", false},
      {"unknown database", Sample(7, "unknown_database", text), "unknown_database", false},
      {"blank in name", Sample(8, "cus tomer", text), "cus tomer", false},
      {"semicolon in name", Sample(9, "a;b", text), "a;b", false},
      {"backquote inside", Sample(10, "a`b", text), "a`b", false},
      {"empty name", Sample(11, "", text), "", false},
      {"only backquotes", Sample(12, "``", text), "", false},
      {"unfit family", Sample(13, "customer", "select 1"), "customer", false},
      {"update", Sample(14, "customer", "update customer set email = 'b' where customer_id = 1"),
       "customer", true},
  };
  int planned = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Database is compared against the name with backquotes removed even for unplanned samples,
    // e.g. "``" becomes "", so the stripping happens before any planning decision.
    QuerySample want = c.sample;
    want.Database = c.want_db;
    QuerySample got = f.Through(c.sample);
    if (c.planned) {
      ++planned;
      ASSERT_TRUE(got.Plan.has_value());
      // rfind with position 0 is a prefix test: texts starting with "update" expect the update
      // fixture, all others the select fixture.
      EXPECT_EQ(*got.Plan, PlanOf(got.Text->rfind("update", 0) == 0 ? "update_equal.json"
                                                                    : "select_equal_unique.json"));
      want.Plan = got.Plan;
    }
    // Whole-sample equality: apart from Database and Plan, nothing in a sample may change on its
    // way through.
    EXPECT_EQ(got, want);  // nothing else changes
  }
  // Rejected samples never reach vtexplain: the number of runs equals the number of planned cases.
  EXPECT_EQ(f.tools.Calls("vtexplain").size(), static_cast<std::size_t>(planned));
  EXPECT_EQ(f.FeatureState(), "Ok/");
}

TEST(HandleSamples, FailuresPassTheSampleOnWithoutPlanAndBlockTheFamily) {
  log::testing::CapturedLog log(log::DEBUG);
  Flow f;
  // The fake's rules map text fragments to behaviours: "cross" fails, "slowly" hangs past the
  // limit, "garbage" and "object" print output that is not a plan.
  f.tools.Configure({{"vtexplain",
                      {{"rules",
                        {{"cross", "error"},
                         {"slowly", "hang"},
                         {"garbage", "garbage"},
                         {"object", "object"}}}}}});
  // Ample for the fake to start, even on a loaded machine.
  f.config.limit = std::chrono::milliseconds(1500);
  f.Start();
  const QuerySample failing = Sample(42, "customer", "select count(*) from cross_shard");
  EXPECT_EQ(f.Through(failing), failing);
  // Family 42 failed once and is now blocked, so no second vtexplain run happens; the log shows
  // the refusal at DEBUG.
  EXPECT_EQ(f.Through(failing), failing);  // not tried again
  const QuerySample nulldb = Sample(43, "null_database", "select a from cross_shard");
  // A different family, so it is tried even though its text also fails; the three runs counted
  // below are 42, 43 and 44.
  EXPECT_EQ(f.Through(nulldb), nulldb);
  const QuerySample slow = Sample(44, "customer", "select slowly from t");
  EXPECT_EQ(f.Through(slow), slow);
  EXPECT_EQ(f.tools.Calls("vtexplain").size(), 3u);
  // Failures alone never set the feature Ok.
  EXPECT_EQ(f.FeatureState(), "Uninitialized/");  // no plan was made yet

  // Output that is not a plan: the sample is dropped. The next one shows
  // the dropped ones never came out.
  f.in.Send(Sample(45, "customer", "select garbage from t"));
  f.in.Send(Sample(46, "customer", "select object from t"));
  const QuerySample after = Sample(47, "customer", "delete from t where id = 1");
  // Since the worker handles samples in order, 47 arriving first proves 45 and 46 were dropped
  // rather than delayed.
  EXPECT_EQ(f.Through(after).Query, 47u);  // the worker takes samples in order
  while (auto extra = f.out.TryRecv()) ADD_FAILURE() << "came out: " << extra->Query;

  const auto lines = log.Lines();
  EXPECT_THAT(lines,
              Contains("[INFO] Can't EXPLAIN query customer / 000000000000002a: exit status 1"));
  EXPECT_THAT(lines, Contains("[DEBUG] Rejected by blacklist customer / 42"));
  EXPECT_THAT(
      lines,
      Contains("[DEBUG] Can't EXPLAIN query null_database / 000000000000002b: exit status 1"));
  // The hanging run is killed once config.limit runs out, and the sample still goes on unchanged.
  EXPECT_THAT(lines, Contains("[INFO] Can't EXPLAIN query customer / 000000000000002c: context "
                              "deadline exceeded (signal: killed)"));
  EXPECT_THAT(lines, Contains(::testing::StartsWith("[WARN] json.Unmarshal() error: parse error")));
  EXPECT_THAT(lines, Contains("[WARN] json.Unmarshal() error: json: cannot unmarshal object into "
                              "Go value of type []interface {}"));

  // An hour later the family is tried again.
  f.clock.Advance(std::chrono::hours(1));
  EXPECT_EQ(f.Through(failing), failing);
  EXPECT_EQ(f.tools.Calls("vtexplain").size(), 7u);
}

TEST(HandleSamples, AFailedSetUpLeavesEverySampleUnchanged) {
  log::testing::CapturedLog log(log::INFO);
  Flow f;
  f.config.init = [] {
    return Result<ExplainSetup>(Status::Error("initExplain: cell not found in cmdline"));
  };
  f.Start();
  const QuerySample s = Sample(1, "customer", "delete from customer where customer_id = 1");
  // With the set-up failed the worker passes every sample on unchanged and never runs vtexplain.
  EXPECT_EQ(f.Through(s), s);
  EXPECT_THAT(log.Lines(),
              Contains("[WARN] vtexplain failed init: initExplain: cell not found in cmdline"));
  EXPECT_EQ(f.FeatureState(), "Uninitialized/");  // never Ok
  EXPECT_TRUE(f.tools.Calls("vtexplain").empty());
}

TEST(HandleSamples, AFullExplainQueueLetsSamplesPassAtOnce) {
  // Declared before the Flow so that it is destroyed after the Flow's destructor has waited for
  // the worker blocked on it.
  sync::Signal release;  // outlives the worker that waits on it
  Flow f;
  auto init = f.config.init;
  // The worker is held in its set-up, so nothing leaves the explain queue.
  f.config.init = [&release, init] {
    release.Wait();
    return init();
  };
  f.Start();
  for (std::uint64_t id = 1; id <= kExplainQueueSize; ++id) {
    // The worker is still inside init and takes nothing from the queue, so these five fill the
    // explain queue exactly.
    f.in.Send(Sample(id, "customer", "delete from customer where customer_id = 1"));
  }
  // Queue full: the next candidate comes out first, without a plan.
  const QuerySample sixth = Sample(6, "customer", "delete from customer where customer_id = 1");
  // The sixth candidate comes out before the five queued ones, without a plan, instead of waiting
  // for room.
  EXPECT_EQ(f.Through(sixth), sixth);
  release.Raise();
  // Once released, the set-up completes and the five queued samples come out in order, each with a
  // plan.
  for (std::uint64_t id = 1; id <= kExplainQueueSize; ++id) {
    QuerySample got = *f.out.Recv();
    EXPECT_EQ(got.Query, id);
    EXPECT_TRUE(got.Plan.has_value());
  }
}

TEST(ExplainSamples, OnceStoppingQueuedSamplesGoOnWithoutPlans) {
  Flow f;  // not started: the worker runs here on its own
  ExplainQueue queue(kExplainQueueSize);
  for (std::uint64_t id = 1; id <= 3; ++id) {
    queue.Send(std::make_shared<QuerySample>(
        Sample(id, "customer", "delete from customer where customer_id = 1")));
  }
  queue.Close();
  const std::atomic<bool> stopping{true};
  // Runs on this thread and returns because the queue is closed; the stop flag is set from the
  // start, so all three samples come out unplanned and vtexplain never runs.
  explainSamples(f.config, queue, f.out, &stopping);
  for (std::uint64_t id = 1; id <= 3; ++id) {
    auto got = f.out.TryRecv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Query, id);
    EXPECT_FALSE(got->Plan.has_value());
  }
  EXPECT_TRUE(f.tools.Calls("vtexplain").empty());
}

}  // namespace
}  // namespace tw::vitessexplain
