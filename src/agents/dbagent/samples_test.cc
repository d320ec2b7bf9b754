/*
 * Drives SampleStatsWorker directly, or through QueryLogRow and ResultLogger, with fakes. The
 * fakes are a digest queue whose upload API accepts everything, a four-slot sample queue, a random
 * source that wins every draw and a manual clock. The tests check the record built from one event
 * and which edits to an event yield a sample, a digest or neither. They also check that a full
 * sample queue drops and logs, the CSV row format, and that the query log file gets one row per
 * newly queued digest.
 */
#include "agents/dbagent/samples.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/testing/captured_log.h"
#include "agents/dbagent/query_tags.h"
#include "agents/dbagent/testing/events.h"

namespace tw::dbagent {
namespace {

using testing::At;
using testing::TestEvent;

// Wins every draw: a family unseen for the whole interval is sampled.
class AlwaysRandom final : public filter::Random {
 public:
  double Float64() override { return 0; }
};

// Accepts every upload without keeping it, so the digest queue's state is seen only through its
// String() summary.
class NoApi final : public queries::QueriesApi {
 public:
  Status BulkCreate(const std::vector<apiclient::Query>&) override { return Status::Ok(); }
};

// Implements both optional capabilities, so its sample carries Plan and Internal; a plain
// TestEvent would leave them unset.
struct PlanEvent final : TestEvent, QueryEventWithPlan, QueryEventInternal {
  std::string Plan() const override { return "plan text"; }
  std::optional<std::map<std::string, std::string>> Internal() const override {
    return std::map<std::string, std::string>{{"k", "v"}};
  }
};

TestEvent Query(uint64_t id, std::string text = "select 1") {
  TestEvent e;
  e.action = "query";
  e.id = id;
  e.text = std::move(text);
  e.digest = "select ?";
  e.duration = std::chrono::milliseconds(1500);  // slower than the 1 s threshold: important
  e.database = "db1";
  e.user = "app";
  e.origin = "10.0.0.1";
  e.app_name = "svc";
  e.conn_id = "77";
  // The 250 below the second does not reach the sample: SampleRecordFromEvent expects Ts
  // 1'700'000'123.
  e.ts = At(1'700'000'123, 250);
  return e;
}

class SampleStatsTest : public ::testing::Test {
 protected:
  // Whatever the caller passes, the queues, random source, clock and host id are replaced by the
  // fixture's, so only fields such as chain, query_log and the length limits come from `c`; each
  // call destroys the previous worker.
  SampleStatsWorker& Worker(SampleStatsConfig c = {}) {
    c.digests = &digests_;
    c.samples = &samples_;
    c.random = &random_;
    c.clock = &clock_;
    c.host_id = 42;
    auto chain = filter::NewSamplingChain(c.chain, random_);
    worker_ = std::make_unique<SampleStatsWorker>(c, std::move(*chain));
    return *worker_;
  }

  NoApi api_;
  // String() reads "queue[10]:<queued> lru[100]:{<ids, newest first>}", which the tests compare
  // against.
  queries::DigestQueue digests_{{.queueSize = 10, .lru_size = 100}, api_};
  // Four slots, so FullSampleQueueDropsAndGoesOn overflows on its fifth event.
  QuerySampleQueue samples_{4};
  AlwaysRandom random_;
  sync::ManualClock clock_{At(1'700'000'200)};
  std::unique_ptr<SampleStatsWorker> worker_;
};

TEST_F(SampleStatsTest, SampleRecordFromEvent) {
  PlanEvent e;
  // Assigns only the TestEvent part, so the Plan and Internal overrides stay in effect.
  static_cast<TestEvent&>(e) = Query(9);
  e.duration = std::chrono::milliseconds(2500);
  e.error = "1146";
  e.warnings = 2;
  e.empty_reason = "";
  Worker().Handle(e);
  auto s = samples_.TryRecv();
  ASSERT_TRUE(s);
  apiclient::QuerySample want;
  want.Query = 9;
  want.Database = "db1";
  want.User = "app";
  want.Origin = "10.0.0.1";
  want.ApplicationName = "svc";
  want.Host = 42;
  want.Ts = 1'700'000'123;
  // 2500 ms becomes 2.5: latency is in seconds.
  want.Latency = 2.5;
  want.Text = "select 1";
  want.SampleError = "1146";
  want.SampleWarnings = 2;
  want.Plan = "plan text";
  want.ConnectionId = "77";
  want.Internal = {{"k", "v"}};
  EXPECT_EQ(*s, want);
  // One digest queued and family 9 remembered in the LRU.
  EXPECT_EQ(digests_.String(), "queue[10]:1 lru[100]:{9}");
}

TEST_F(SampleStatsTest, WhatBecomesASample) {
  struct Case {
    const char* name;
    std::function<void(TestEvent&)> edit;
    std::function<void(SampleStatsConfig&)> configure;
    bool sample, digest, truncated;
    std::size_t text_len;
  };
  const std::string long5000(5000, 'x');
  auto fast = [](TestEvent& e) { e.duration = std::chrono::milliseconds(5); };
  auto none = [](SampleStatsConfig&) {};
  // text_len 8 is the length of the default "select 1"; 4096 and 100 are the limits that apply,
  // and 16384 is above 5000, so important text stays whole.
  const Case cases[] = {
      {"important, long text stays whole",
       [&](TestEvent& e) { e.text = long5000; }, none, true, true, false, 5000},
      {"unimportant long text is cut",
       [&](TestEvent& e) {
         fast(e);
         e.text = long5000;
       },
       none, true, true, true, 4096},
      {"important text above its own limit is cut",
       [&](TestEvent& e) { e.text = long5000; }, [](SampleStatsConfig& c) { c.max_important_sample_length = 100; }, true, true,
       true, 100},
      {"dry run: no digest, still a sample", [](TestEvent&) {},
       [](SampleStatsConfig& c) { c.dry_run = true; }, true, false,
       false, 8},
      {"blacklisted: nothing", [](TestEvent& e) { e.blacklisted = true; }, none, false, false, false, 0},
      {"verdict without sample", [](TestEvent& e) { e.action = "Execute"; }, none, false, true, false,
       0},
      {"id 0 never sampled", [](TestEvent& e) { e.id = 0; }, none, false, false, false, 0},
      {"no digest text", [](TestEvent& e) { e.digest.clear(); }, none, true, false, false, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the sample queue so that a sample from an earlier case cannot be counted here.
    while (samples_.TryRecv()) {
    }
    // A new digest queue per case makes family 5 unseen every time, so each case starts with a
    // digest to report.
    queries::DigestQueue fresh({.queueSize = 10, .lru_size = 100}, api_);
    SampleStatsConfig config;
    c.configure(config);
    TestEvent e = Query(5);
    c.edit(e);
    // A worker and a digest queue per case.
    config.digests = &fresh;
    config.samples = &samples_;
    config.random = &random_;
    config.clock = &clock_;
    SampleStatsWorker w(config, filter::NewSamplingChain(config.chain, random_).value());
    w.Handle(e);
    auto s = samples_.TryRecv();
    EXPECT_EQ(s.has_value(), c.sample);
    if (s) {
      EXPECT_EQ(s->Truncated, c.truncated);
      EXPECT_EQ(s->Text->size(), c.text_len);
    }
    // A digest counts as reported once the LRU is no longer empty.
    EXPECT_EQ(fresh.String().find("lru[100]:{}") == std::string::npos, c.digest) << fresh.String();
  }
}

TEST_F(SampleStatsTest, FullSampleQueueDropsAndGoesOn) {
  log::testing::CapturedLog captured(log::DEBUG);
  auto& w = Worker();
  // Six distinct families into four slots: ids 5 and 6 find the queue full, and each is logged
  // instead of waited on.
  for (uint64_t id = 1; id <= 6; ++id) {
    TestEvent e = Query(id);
    w.Handle(e);
  }
  EXPECT_EQ(samples_.size(), 4u);
  int dropped = 0;
  for (const auto& line : captured.Lines()) {
    if (line.find("unable to send sample for 000000000000000") != std::string::npos) ++dropped;
  }
  EXPECT_EQ(dropped, 2);
  // Digest reports are unaffected by the lost samples: all six are queued.
  EXPECT_EQ(digests_.String(), "queue[10]:6 lru[100]:{6 5 4 3 2 1}");
}

TEST(QueryLog, Rows) {
  // Pins the zone so the formatted time is the same on any machine.
  setenv("TZ", "UTC", 1);
  tzset();
  TestEvent e;
  e.id = 18'446'744'073'709'551'615ull;
  e.ts = At(1'714'979'289, 123);
  e.digest = "select ?, ?";
  e.text = "select 'a \"b\"',\n1";
  // Fields holding a comma, quote or newline are quoted with inner quotes doubled; the id is the
  // largest uint64 in decimal.
  EXPECT_EQ(QueryLogRow(e),
            "2024-05-06 07:08:09.123 +0000 UTC,18446744073709551615,\"select ?, ?\","
            "\"select 'a \"\"b\"\"',\n1\"\n");
  e.ts = At(1'714'979'289);
  e.digest = "select ?";
  e.text = "select 1";
  // With no milliseconds the fraction is left out, and plain fields are not quoted.
  EXPECT_EQ(QueryLogRow(e), "2024-05-06 07:08:09 +0000 UTC,18446744073709551615,select ?,select 1\n");
}

TEST_F(SampleStatsTest, QueryLogHoldsNewlyQueuedDigests) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("samples_test_" + std::to_string(::getpid()) + ".csv");
  // Removes a leftover file from an earlier run so the row count starts at zero.
  std::filesystem::remove(path);
  {
    SampleStatsConfig config;
    config.query_log = path.string();
    auto& w = Worker(config);
    TestEvent a = Query(1), b = Query(2);
    w.Handle(a);
    w.Handle(a);  // known family: no row
    w.Handle(b);
    // Destroying the worker closes the log, so the rows are in the file before it is read.
    worker_.reset();
  }
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  std::filesystem::remove(path);
  const std::string text = got.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find(",1,select ?,select 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(",2,select ?,select 1\n"), std::string::npos) << text;
}

TEST(ResultLogger, Reports) {
  log::testing::CapturedLog captured(log::DEBUG);
  ResultLogger().Report(std::vector<apiclient::Query>(3));
  ASSERT_EQ(captured.Lines().size(), 1u);
  EXPECT_NE(captured.Lines()[0].find("Sent tags for 3 queries"), std::string::npos);
}

}  // namespace
}  // namespace tw::dbagent
