#include "agents/tw-vitess-metrics/querylog/queryevent.h"

#include <gtest/gtest.h>

#include "core/digest/digest.h"
#include "core/digest/settings.h"
#include "core/ident/ident.h"

namespace tw::querylog {
namespace {

TEST(BuildSampleAndDigest, PlaceholdersAndBindVariables) {
  struct Case {
    const char* sql;
    const char* bind_vars;
    const char* joined;  // what the digest must be taken from
    const char* text;
    bool complete;
  };
  const Case cases[] = {
      {"select * from t where a = :vtg1 and b = :vtg2",
       R"(map[vtg1:type:INT64 value:"5"  vtg2:type:VARCHAR value:"x" ])",
       "select * from t where a = ? and b = ?", R"(select * from t where a = "5" and b = "x")",
       true},
      // Keys sort as text in the log (vtg10 before vtg2); order does not matter.
      {"values (:vtg1, :vtg2), (:vtg10)",
       R"(map[vtg1:type:INT64 value:"1"  vtg10:type:INT64 value:"10"  vtg2:type:INT64 value:"2" ])",
       "values (?, ?), (?)", R"(values ("1", "2"), ("10"))", true},
      // No placeholders: the text as it is, whatever the bind variables.
      {"select 1", "garbage", "select 1", "select 1", true},
      {"select :vtgx", "", "select :vtgx", "select :vtgx", true},
      // ":vtg" at the end, or twice in a row, is text.
      {"select a:vtg", "map[ ]", "select a:vtg", "select a:vtg", true},
      {"x = :vtg:vtg1", R"(map[vtg1:type:INT64 value:"7" ])", "x = :vtg?", R"(x = :vtg"7")", true},
      // IN lists keep their extra colon.
      {"where a in ::vtg1", R"(map[vtg1:type:VARCHAR value:"3 items" ])", "where a in :?",
       R"(where a in :"3 items")", true},
      // Values not given: the logged text, reported incomplete.
      {"select :vtg1", "", "select ?", "select :vtg1", false},
      {"select :vtg1", "map[]", "select ?", "select :vtg1", false},
      {"select :vtg1, :vtg2", R"(map[vtg1:type:INT64 value:"5" ])", "select ?, ?",
       "select :vtg1, :vtg2", false},
      // Elements that are not "vtgN:a:b:value" give no value.
      {"select :vtg1", R"(map[vtg1:type:INT64 ])", "select ?", "select :vtg1", false},
      {"select :vtg1", R"(map[#maxLimit:type:INT64 value:"10001" ])", "select ?", "select :vtg1",
       false},
      // The value keeps any further colons.
      {"select :vtg1", R"(map[vtg1:type:VARCHAR value:"a:b" ])", "select ?",
       R"(select "a:b")", true},
  };
  for (const Case& c : cases) {
    SampleAndDigest got = buildSampleAndDigest(c.sql, c.bind_vars);
    digest::DigestResult want = digest::Digest(c.joined, digest::ProcessFlags());
    EXPECT_EQ(got.digest, want.digest) << c.sql;
    EXPECT_EQ(got.verb, want.verb) << c.sql;
    EXPECT_EQ(got.text, c.text) << c.sql;
    EXPECT_EQ(got.complete, c.complete) << c.sql;
  }
}

// Later releases name arguments after their column (16), write the type
// after each (17) and log the values in other forms (11, 20).
TEST(BuildSampleAndDigest, ArgumentsAndValuesOfLaterReleases) {
  struct Case {
    const char* sql;
    const char* bind_vars;
    const char* joined;
    const char* text;
    bool complete;
  };
  const Case cases[] = {
      // JSON-like values: numbers bare, texts quoted; the type comments go.
      {"select * from t where a = :a /* INT64 */ and b = :b /* VARCHAR */",
       R"({"a": {"type": "INT64", "value": 5}, "b": {"type": "VARCHAR", "value": "x"}})",
       "select * from t where a = ? and b = ?", R"(select * from t where a = 5 and b = "x")",
       true},
      // A quoted value may hold the separators of the form.
      {"select :vtg1 /* VARCHAR */",
       R"({"vtg1": {"type": "VARCHAR", "value": "a\"}, {\"b"}})", "select ?",
       R"(select "a\"}, {\"b")", true},
      // Tuples are counted, never listed.
      {"where a in ::vtg1", R"({"vtg1": {"type": "TUPLE", "value": "3 items"}})",
       "where a in :?", R"(where a in :"3 items")", true},
      // Releases 11 to 19: one blank between entries, or more.
      {"select :vtg1, :vtg2",
       R"(map[vtg1:type:INT64 value:"5" vtg2:type:VARCHAR  value:"a  b"])", "select ?, ?",
       R"(select "5", "a  b")", true},
      {"select :_id_0, :vtg2",
       R"(map[_id_0:type:INT64 value:"1" vtg2:type:TUPLE values:{type:INT64 value:"2"} values:{type:INT64 value:"3"}])",
       "select ?, ?", "select :_id_0, :vtg2", false},
      // A name the bind variables do not carry, and no type comment after
      // it: text the router did not normalise.
      {"select a from t where b = :b and c = '10:30'", "{}",
       "select a from t where b = :b and c = '10:30'",
       "select a from t where b = :b and c = '10:30'", true},
      // Redacted or cut values: the family stays, the text is incomplete.
      {"select * from t where a = :a /* INT64 */", R"("[REDACTED]")",
       "select * from t where a = ?", "select * from t where a = :a /* INT64 */", false},
      {"select :a /* INT64 */, :b /* INT64 */",
       R"({"a": {"type": "INT64", "value": 1}, "b": {"type": "INT64", "val)", "select ?, ?",
       "select :a /* INT64 */, :b /* INT64 */", false},
      {"select :a /* INT64 */, :b /* INT64 */",
       R"({"a": {"type": "INT64", "value": 1}, "b": {"type"}})", "select ?, ?",
       "select :a /* INT64 */, :b /* INT64 */", false},
      // Arguments of a prepared statement stay as written.
      {"select a from t where b = :v1", R"({"v1": {"type": "INT64", "value": 5}})",
       "select a from t where b = :v1", "select a from t where b = :v1", true},
      // Only a type comment is dropped, not a comment of the application.
      {"select :vtg1 /* trace_id=4bf9 */", R"(map[vtg1:type:INT64 value:"2" ])",
       "select ? /* trace_id=4bf9 */", R"(select "2" /* trace_id=4bf9 */)", true},
  };
  for (const Case& c : cases) {
    SampleAndDigest got = buildSampleAndDigest(c.sql, c.bind_vars);
    digest::DigestResult want = digest::Digest(c.joined, digest::ProcessFlags());
    EXPECT_EQ(got.digest, want.digest) << c.sql;
    EXPECT_EQ(got.text, c.text) << c.sql;
    EXPECT_EQ(got.complete, c.complete) << c.sql;
  }
}

TEST(BuildSampleAndDigest, DigestVerbAndTagsOfALoggedStatement) {
  SampleAndDigest got = buildSampleAndDigest(
      "/* app=web */ select customer_id from customer where customer_id = :vtg1",
      R"(map[vtg1:type:INT64 value:"1001" ])");
  EXPECT_EQ(got.digest, "select customer_id from customer where customer_id=?");
  EXPECT_EQ(got.verb, "select");
  ASSERT_EQ(got.tags.size(), 1u);
  EXPECT_EQ(got.tags[0].Name, "app");
  EXPECT_EQ(got.tags[0].Value, "web");
  EXPECT_EQ(got.text,
            R"(/* app=web */ select customer_id from customer where customer_id = "1001")");
}

// Repeated statements are looked up rather than digested again: every
// answer must still read as a fresh digest under the flags of the moment,
// for more statements than are kept, for statements that push each other
// out, and for statements too long to keep.
TEST(BuildSampleAndDigest, RepeatedStatementsReadAsAFreshDigest) {
  std::vector<std::string> joined;
  for (int i = 0; i < 1500; ++i) {
    std::string word;
    for (int n = i; n > 0 || word.empty(); n /= 20) word += static_cast<char>('g' + n % 20);
    joined.push_back("/* app=" + word + " */ select col_" + word + " from t_00ff12 where id = ?");
  }
  joined.push_back("select " + std::string(3000, 'x') + " from t_00ff12 where id = ?");
  const digest::SqlDigestFlags saved = digest::ProcessFlags();
  for (digest::SqlDigestFlags flags : {digest::kMysql, digest::kMysql | digest::kSpareHex}) {
    digest::SetProcessFlags(flags);
    // A text is kept from its second sighting on: then looked up.
    for (std::size_t step : {1, 1, 1, 2}) {
      for (std::size_t i = 0; i < joined.size(); i += step) {
        std::string sql = joined[i];
        sql.replace(sql.rfind('?'), 1, ":vtg1");
        SampleAndDigest got = buildSampleAndDigest(sql, R"(map[vtg1:type:INT64 value:"7" ])");
        digest::DigestResult want = digest::Digest(joined[i], flags);
        ASSERT_EQ(got.digest, want.digest) << sql;
        ASSERT_EQ(got.verb, want.verb) << sql;
        ASSERT_EQ(got.tags, want.tags) << sql;
        ASSERT_EQ(got.id, ident::IDFromBytes(want.digest)) << sql;
        ASSERT_EQ(got.text, joined[i].substr(0, joined[i].size() - 1) + "\"7\"");
      }
    }
  }
  digest::SetProcessFlags(saved);
}

TEST(QueryEventRecord, AccessorsOfTheLogRecord) {
  EventFields f;
  f.id = 42;
  f.text = "select 1";
  f.duration = std::chrono::nanoseconds(999'999'999);
  QueryEvent fast(f);
  EXPECT_EQ(fast.Action(), "query");
  EXPECT_EQ(fast.Database(), "");
  EXPECT_FALSE(fast.SlowQueryFlag());
  EXPECT_FALSE(fast.TextIsEmpty());
  EXPECT_EQ(fast.QueryID(), 42u);
  EXPECT_EQ(fast.Warnings(), 0u);
  EXPECT_EQ(fast.LockTime().count(), 0);
  f.duration = std::chrono::seconds(1);
  f.text.clear();
  QueryEvent slow(f);
  EXPECT_TRUE(slow.SlowQueryFlag());
  EXPECT_TRUE(slow.TextIsEmpty());
}

}  // namespace
}  // namespace tw::querylog
