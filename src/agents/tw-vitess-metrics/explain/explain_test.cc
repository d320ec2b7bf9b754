/*
 * Tests the vtctl and vtexplain runs against fake tools that replay recorded outputs and can be
 * told to fail, hang or flood output, and tests WrapPlan's encoding and refusals. PlannerFixture
 * bundles the fakes, a manual clock and a Planner with a 2000-slot failure sketch, so the
 * hour-long block can be stepped through second by second.
 */
#include "agents/tw-vitess-metrics/explain/explain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agents/tw-vitess-metrics/explain/testing/fake_tools.h"
#include "core/ident/ident.h"

namespace tw::vitessexplain {
namespace {

using ::testing::ElementsAre;
using testing::FakeTools;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::SourcePath;

// Topology arguments put in front of every vtctl call.
const std::vector<std::string> kTopo = {"-topo_implementation",        "etcd2",
                                        "-topo_global_server_address", "etcd:2379",
                                        "-topo_global_root",           "/vitess/global"};

// Returns a copy of base with the extra words appended.
std::vector<std::string> With(std::vector<std::string> base,
                              std::initializer_list<std::string> more) {
  base.insert(base.end(), more);
  return base;
}

TEST(SendCmdToVTClient, ReturnsStandardOutputOrTheErrorWithStandardError) {
  FakeTools tools;
  auto cells = sendCmdToVTClient(tools.vtctl(), With(kTopo, {"GetCellInfoNames"}));
  ASSERT_TRUE(cells.ok()) << cells.status().message();
  EXPECT_EQ(*cells, ReadFile(SourcePath("testdata/vitess/vtctl/GetCellInfoNames.txt")));

  // For an unknown tablet the fake exits with status 1, and its standard error, naming the missing
  // recording, follows " : ".
  auto missing = sendCmdToVTClient(tools.vtctl(), With(kTopo, {"GetSchema", "zone1-0000000999"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.status().message(),
              ::testing::MatchesRegex("Error executing vtctl: exit status 1 : node doesn't "
                                      "exist: .*/GetSchema_zone1-0000000999.json\n"));
}

TEST(SendCmdToVTClient, AHangingVtctlIsKilledAtItsLimit) {
  FakeTools tools;
  // The "hang" rule makes the fake never answer ListAllTablets, so the 300 ms limit kills it.
  tools.Configure({{"vtctl", {{"hang", {"ListAllTablets"}}}}});
  auto got = sendCmdToVTClient(tools.vtctl(), With(kTopo, {"ListAllTablets", "zone1"}),
                               std::chrono::milliseconds(300));
  ASSERT_FALSE(got.ok());
  // The message ends in " : " because the killed fake wrote nothing to standard error.
  EXPECT_EQ(got.status().message(),
            "Error executing vtctl: context deadline exceeded (signal: killed) : ");
  EXPECT_TRUE(got.status().is(ErrorKind::kTimeout));
}

struct PlannerFixture {
  FakeTools tools;
  sync::ManualClock clock;
  Planner planner;

  // Only the vtexplain path, VSchema and schema are set; these tests never run vtctl.
  static ExplainSetup Setup(const FakeTools& t) {
    ExplainSetup s;
    s.vtexplain = t.vtexplain();
    s.vschema = R"({"ks":{"tables":{"t":{}}}})";
    s.schema = "create table t (id int);\n";
    return s;
  }
  explicit PlannerFixture(std::chrono::milliseconds limit = kProgramTimeLimit)
      : planner(Setup(tools), *sketch::LastSeen32::New(2000), clock, limit) {}
};

TEST(ExplainQuery, TheSqlTextIsOneArgumentWordNeverInterpreted) {
  PlannerFixture f;
  // Shell separators, quotes, $(...), backquotes and a comment must all reach vtexplain as the one
  // -sql value.
  const std::string sql = "select * from t where a = ''; touch " + f.tools.File("pwned") +
                          "; '' and b = \"$(id)\"\n-- `x`";
  // "--help" checks that a value starting with dashes is still taken as the SQL and not as an
  // option.
  for (const std::string& text : {sql, std::string("--help")}) {
    auto got = f.planner.explainQuery(7, text, "ks");
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, ReadFile(SourcePath("testdata/vitess/vtexplain/select_equal_unique.json")));
  }
  EXPECT_THAT(
      f.tools.Calls("vtexplain"),
      ElementsAre(ElementsAre("-output-mode", "json", "-vschema", R"({"ks":{"tables":{"t":{}}}})",
                              "-schema", "create table t (id int);\n", "-sql", sql),
                  ElementsAre("-output-mode", "json", "-vschema", R"({"ks":{"tables":{"t":{}}}})",
                              "-schema", "create table t (id int);\n", "-sql", "--help")));
  // The file would exist only if some shell had run the embedded touch command.
  EXPECT_FALSE(std::filesystem::exists(f.tools.File("pwned")));
}

TEST(ExplainQuery, AFailedFamilyWaitsAnHourInItsDatabaseOnly) {
  PlannerFixture f;
  // The rule makes the fake fail for any SQL containing "cross".
  f.tools.Configure({{"vtexplain", {{"rules", {{"cross", "error"}}}}}});
  const std::string sql = "select count(*) from cross join other";
  auto first = f.planner.explainQuery(42, sql, "customer");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.status().message(), "exit status 1");
  // At 3599 seconds the failure is still within the hour: blocked, and vtexplain is not run.
  f.clock.Advance(std::chrono::seconds(3599));
  auto again = f.planner.explainQuery(42, sql, "customer");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.status().message(), kBlacklisted);
  EXPECT_EQ(f.tools.Calls("vtexplain").size(), 1u);  // not run again

  // The same family in another database is tried; so is another family.
  EXPECT_EQ(f.planner.explainQuery(42, sql, "commerce").status().message(), "exit status 1");
  EXPECT_EQ(f.planner.explainQuery(43, sql, "customer").status().message(), "exit status 1");
  EXPECT_EQ(f.tools.Calls("vtexplain").size(), 3u);

  // Now exactly 3600 seconds have passed; failed_at > now - 3600 is false, so the family is tried
  // again.
  f.clock.Advance(std::chrono::seconds(1));  // an hour after the failure
  EXPECT_EQ(f.planner.explainQuery(42, sql, "customer").status().message(), "exit status 1");
  EXPECT_EQ(f.tools.Calls("vtexplain").size(), 4u);
}

TEST(ExplainQuery, NullDatabaseKeysByTheFamilyAlone) {
  PlannerFixture f;
  f.tools.Configure({{"vtexplain", {{"rules", {{"cross", "error"}}}}}});
  // A family whose id equals another family's id XOR a database's id
  // shares its entry: the key is the XOR.
  const std::uint64_t db_id = ident::IDFromString("customer");
  ASSERT_FALSE(f.planner.explainQuery(42, "select cross", "null_database").ok());
  // (42 ^ db_id) ^ db_id is 42, the key already stored for null_database, so this call is blocked
  // without running.
  EXPECT_EQ(f.planner.explainQuery(42 ^ db_id, "select cross", "customer").status().message(),
            kBlacklisted);
}

TEST(ExplainQuery, AHangingPlannerIsKilledAndTheFamilyBlocked) {
  PlannerFixture f(std::chrono::milliseconds(300));
  f.tools.Configure({{"vtexplain", {{"rules", {{"slow", "hang"}}}}}});
  auto got = f.planner.explainQuery(5, "select slow from t", "ks");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "context deadline exceeded (signal: killed)");
  // A timeout counts as a failure like any other, so the second call is blocked.
  EXPECT_EQ(f.planner.explainQuery(5, "select slow from t", "ks").status().message(), kBlacklisted);
}

TEST(ExplainQuery, RunawayOutputFailsThePlan) {
  PlannerFixture f;
  // "huge" makes the fake write past kMaxPlanOutput.
  f.tools.Configure({{"vtexplain", {{"rules", {{"big", "huge"}}}}}});
  auto got = f.planner.explainQuery(5, "select big from t", "ks");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.status().message(), HasSubstr("output exceeds"));
}

TEST(WrapPlan, WrapsAListAndRefusesAnythingElse) {
  auto plan = WrapPlan(R"([{"SQL":"select a<b & c>d","n":1,"f":1.5,"big":1e21,"z":null}])");
  ASSERT_TRUE(plan.ok()) << plan.status().message();
  EXPECT_EQ(
      *plan,
      R"({"ExplainType":"vitess/json/1","query_block":[{"SQL":"select a\u003cb \u0026 c\u003ed","big":1e+21,"f":1.5,"n":1,"z":null}]})");

  // The recorded output of the real program keeps its content.
  const std::string real = ReadFile(SourcePath("testdata/vitess/vtexplain/update_equal.json"));
  auto wrapped = WrapPlan(real);
  ASSERT_TRUE(wrapped.ok());
  // Parsed values are compared because re-encoding changes the layout but not the content.
  EXPECT_EQ(nlohmann::json::parse(*wrapped)["query_block"], nlohmann::json::parse(real));

  struct Case {
    const char* name;
    std::string output;
    const char* want_prefix;
  };
  // Not JSON, a JSON value that is not a list, nothing at all, a second value after the first, and
  // 20000 levels of nesting (over the 10000 limit).
  const Case bad[] = {
      {"not json", "ERROR: vtexplain failed\n", "json.Unmarshal() error: parse error"},
      {"object", R"({"SQL":"x"})",
       "json.Unmarshal() error: json: cannot unmarshal object into Go value of type []interface "
       "{}"},
      {"empty", "", "json.Unmarshal() error: "},
      {"trailing", "[] []", "json.Unmarshal() error: parse error"},
      {"deep", std::string(20000, '[') + std::string(20000, ']'),
       "json.Unmarshal() error: exceeded max depth"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    auto got = WrapPlan(c.output);
    ASSERT_FALSE(got.ok());
    // rfind(prefix, 0) == 0 tests that the message starts with the prefix.
    EXPECT_EQ(got.status().message().rfind(c.want_prefix, 0), 0u) << got.status().message();
  }
}

}  // namespace
}  // namespace tw::vitessexplain
