/*
 * Checks the record encoders against golden JSON files. Each case encodes a value with Encode and
 * compares the text byte for byte with a file under tests/golden/apirecords. The cases probe edge
 * values: the largest 64-bit ids, absent versus present-but-empty optionals, characters that need
 * escaping, and zero or false fields that are left out. The last tests check that NaN, infinity
 * and invalid raw JSON make Encode fail with a message, and they cover QuerySample::CanExplain.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api-client/codec.h"
#include "core/json/golden_lines.h"

namespace tw::apiclient {
namespace {

using json::testing::ReadFile;

// Used both for fields written as text and for fields written as numbers, to show that neither
// loses digits.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

std::string Golden(const std::string& name) {
  return ReadFile("tests/golden/apirecords/" + name + ".json");
}

template <typename T>
void ExpectGolden(const std::string& name, const T& value) {
  // Names the golden file in any failure that follows.
  SCOPED_TRACE(name);
  auto got = Encode(value);
  // ASSERT stops the test before *got is read from a failed result.
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, Golden(name));
}

// The values below mirror, case by case, those of the reference generator
// in tests/golden/apirecords/gen.
TEST(RecordsEncode, AgentStatus) {
  // The second task's event holds <, & and quotes, so the golden file fixes how they are escaped.
  AgentStatus full{
      4242,
      "1.4.2",
      1700000000,
      "abc123",
      1700000060,
      std::vector<AgentTaskStatus>{{"getDebugVars", "Ok", "", 1700000059},
                                   {"QueryLog", "Error", "read <eof> & \"stopped\"", 1700000001}}};
  ExpectGolden("agent_status", full);
  // A negative pid, a ts at the uint32 maximum 4294967295, and absent tasks, which encode as null.
  ExpectGolden("agent_status_no_tasks", AgentStatus{-1, "", 0, "", 4294967295u, std::nullopt});
  AgentStatus empty;
  empty.Pid = 1;
  // emplace makes tasks present but empty, so the file shows [] rather than null.
  empty.tasks.emplace();
  ExpectGolden("agent_status_empty_tasks", empty);
}

TEST(RecordsEncode, AgentFeaturesOmitEmptyAttributes) {
  std::vector<AgentFeature> features(3);
  // Attributes is a std::map, so the keys are written sorted ("a", "m<", "z") whatever order they
  // are listed in here.
  features[0] = {"Explain Query Samples",
                 "plans",
                 "Ok",
                 "None",
                 "",
                 {{"z", "last"}, {"a", "first"}, {"m<", "&"}},
                 17};
  // Empty attributes: this entry's "attributes" key is left out.
  features[1] = {"Query Log", "", "Disabled", "Info", "off", {}, 18};
  // Every other field keeps its default, so empty strings and ts 0 are still written.
  features[2].Name = "Empty attrs";
  ExpectGolden("agent_features", features);
  ExpectGolden("agent_features_empty", std::vector<AgentFeature>{});
}

TEST(RecordsEncode, Event) {
  // Every conditional field is set, so category, action, alert, internal and resolved all appear.
  Event full{1700000000,
             "0123456789abcdef0123456789abcdef",
             kMax64,
             "Agent Startup",
             "agent",
             "system",
             "host.status.x",
             1.5,
             "warn",
             1e-7,
             kMax64,
             "line1\nline2\t<b>",
             "{\"k\":1}",
             "restart",
             3,
             true,
             true};
  ExpectGolden("event_full", full);
  Event minimal;
  minimal.Type = "Check-in";
  minimal.Group = "system";
  // Negative zero and 1e21 pin down how unusual floats are formatted.
  minimal.Score = -0.0;
  minimal.Duration = 1e21;
  ExpectGolden("event_minimal", minimal);
}

TEST(RecordsEncode, QueryIdAsTextAndTags) {
  ExpectGolden("query_max_id",
               Query{kMax64, 1700000000, "select", "select * from t where a = ?", std::nullopt});
  std::vector<Query> qs(2);
  qs[0] = {1, 2, "insert", "insert into t values (?)",
           std::map<std::string, std::vector<std::string>>{
               {"team", {"core", "db"}}, {"app", {"web"}}, {"empty", {}}}};
  // The id is above 2^53, and an empty present tags map encodes as {}.
  qs[1] = {1234567890123456789u, 0, "select", "",
           std::map<std::string, std::vector<std::string>>{}};
  ExpectGolden("query_tags", qs);
}

TEST(RecordsEncode, QuerySample) {
  QuerySample minimal;
  minimal.Query = 99;
  minimal.Database = "db";
  minimal.User = "u";
  minimal.Origin = "10.0.0.1";
  minimal.Host = 7;
  minimal.Ts = 1700000000;
  minimal.Latency = 0.001234;
  // Text is present, so "text" is Base64 rather than null.
  minimal.Text = "abc";
  ExpectGolden("query_sample_minimal", minimal);

  QuerySample full;
  full.Query = kMax64;
  full.Database = "commerce";
  // User holds U+2028 and Origin holds a lone 0xff byte; the golden file fixes how each is
  // written.
  full.User = "app\u2028user";
  full.Origin = "host\xffname";
  full.ApplicationName = "vtgate";
  // A host above 2^63, written as a number.
  full.Host = 12345678901234567890u;
  full.Ts = 4294967295u;
  full.Latency = 12.5;
  // The explicit length 26 keeps the embedded NUL and 0xff; building from a plain C string would
  // stop at the NUL.
  full.Text = std::string("select 1 /* a<b & c>d */\x00\xff", 26);
  full.Truncated = true;
  full.SampleError = "syntax error";
  full.SampleWarnings = 2;
  full.Plan = R"({"query_block":[],"ExplainType":"vitess/json/1"})";
  full.FailedRules = std::vector<RuleResult>{{"rule-1", "too slow"}, {"rule-2", ""}};
  full.ExplainError = ExplainError{1064, "ER_PARSE_ERROR", "near <x>"};
  full.ConnectionId = "42";
  // Internal is set only to show that it never reaches the output.
  full.Internal = {{"secret", "x"}};
  ExpectGolden("query_sample_full", full);

  // Each optional is present but empty, so the output has "text":"", "plan":"", "FailedRules":[]
  // and a default explainError object.
  QuerySample present_empty;
  present_empty.Text = "";
  present_empty.Plan = "";
  present_empty.FailedRules.emplace();
  present_empty.ExplainError.emplace();
  present_empty.TextEmptyReason = "comments-empty";
  present_empty.Latency = 1e-7;
  ExpectGolden("query_sample_present_empty", present_empty);

  std::vector<QuerySample> list(2);
  list[0].Query = 1;
  list[0].Database = "a";
  list[0].Latency = 100;
  list[0].Text = "ab";
  list[1].Query = 2;
  list[1].Database = "b";
  // 123456789.125 is exact in binary, so the golden file pins its printed digits.
  list[1].Latency = 123456789.125;
  list[1].Text = "TWSG:0f0e";
  list[1].ConnectionId = "9";
  ExpectGolden("query_samples", list);
}

TEST(RecordsEncode, TagsPayloadNullLists) {
  ExpectGolden("tags_payload_additions_only",
               TagsPayload{std::vector<Tag>{{"role", "primary"}, {"k", ""}}, std::nullopt});
  ExpectGolden("tags_payload_both",
               TagsPayload{std::vector<Tag>{}, std::vector<std::string>{"old", "a&b"}});
  ExpectGolden("tags_payload_absent", TagsPayload{});
}

TEST(RecordsEncode, ConfigData) {
  ConfigData data;
  data.Elems = std::map<std::string, ConfigElem>{
      {"api-token", {"secret", "env", true}},
      {"host-id", {"12", "cmdline", false}},
      {"query-log", {}},
      {"empty-value", {"", "", false}},
      {"binding-http", {"http://127.0.0.1:15000/?a=1&b=<2>", "file:/etc/x.conf", false}},
  };
  ExpectGolden("config_data", data);
  ExpectGolden("config_data_absent", ConfigData{});
  // A present empty Elems encodes as {}, against null for the absent case just above.
  ExpectGolden("config_data_empty", ConfigData{std::map<std::string, ConfigElem>{}});
  ExpectGolden("config_elem_absent", ConfigElem{});
}

TEST(RecordsEncode, AssertsWithRawObjects) {
  std::vector<Assert> asserts(2);
  // Suppressed 255 is the uint8_t maximum. The objects text has extra spaces, so the golden file
  // shows it checked and compacted.
  asserts[0] = {kMax64,
                5,
                3,
                1700000000,
                1699999999,
                true,
                255,
                7,
                "x > 1",
                "m",
                "high",
                77,
                " {\"list\" : [1, 2.50, \"<a>\"], \"n\": null} "};
  // ObjectsID 0 and empty Objects drop both keys.
  asserts[1].ID = 1;
  asserts[1].Host = 2;
  asserts[1].Condition = "c";
  ExpectGolden("asserts", asserts);
}

TEST(RecordsEncode, OtherBodies) {
  ExpectGolden(
      "string_map",
      StringMap{
          {"zeta", "1"}, {"alpha", "a<b>&c"}, {"Beta", ""}, {"", "empty key"}, {"\u00e9", "x"}});
  ExpectGolden("string_map_empty", StringMap{});
  ExpectGolden("cluster_name", ClusterName{"main-cluster"});
  // The explicit length keeps the leading NUL bytes and the trailing 0xff.
  EXPECT_EQ(EncodeBytes(std::string("\x00\x01\x02profile\xff", 11)), Golden("profile_bytes"));
}

// JSON has no NaN or infinity, and an assert's objects must be JSON: the
// body cannot be produced, and the caller gets the reason.
TEST(RecordsEncode, UnencodableValuesFail) {
  QuerySample s;
  s.Latency = std::numeric_limits<double>::infinity();
  // Only the second element is infinite, yet encoding the whole list fails.
  auto r = Encode(std::vector<QuerySample>{QuerySample{}, s});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "json: unsupported value: +Inf");

  Event e;
  e.Score = std::nan("");
  EXPECT_EQ(Encode(e).status().message(), "json: unsupported value: NaN");

  Assert a;
  // Truncated JSON in Objects is rejected.
  a.Objects = "{\"a\":";
  EXPECT_EQ(Encode(a).status().message(),
            "json: invalid raw JSON value: unexpected end of JSON input");
}

TEST(QuerySampleTest, CanExplain) {
  QuerySample s;
  // Each step flips one condition: no text, empty text, then whole text, then truncated, then with
  // a sample error.
  EXPECT_FALSE(s.CanExplain());
  s.Text = "";
  EXPECT_FALSE(s.CanExplain());
  s.Text = "select 1";
  EXPECT_TRUE(s.CanExplain());
  s.Truncated = true;
  EXPECT_FALSE(s.CanExplain());
  s.Truncated = false;
  s.SampleError = "boom";
  EXPECT_FALSE(s.CanExplain());
}

}  // namespace
}  // namespace tw::apiclient
