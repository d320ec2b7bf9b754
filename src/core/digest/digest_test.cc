/*
 * Checks Digest on fixed inputs (expected digest, verb and truncation flag per case), the length
 * limit and its setter, verb extraction, the work bounds on pathological texts, and that an
 * identifier is taken from the digest text.
 */
#include "core/digest/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ident/ident.h"

namespace tw::digest {
namespace {

class DigestTest : public ::testing::Test {
 protected:
  // Digest reads process-wide settings, so each test resets them before and after to keep a
  // changed maximum length from leaking into other tests.
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }
};

struct Case {
  const char* name;
  std::string in;
  std::string want;
  std::string verb;
  // Cases run with the MySQL dialect unless they set their own flags.
  SqlDigestFlags flags = kMysql;
  bool truncated = false;
};

// Runs every case through Digest and compares digest, verb and truncated; SCOPED_TRACE names the
// failing case.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DigestResult r = Digest(c.in, c.flags);
    EXPECT_EQ(r.digest, c.want) << "input: " << c.in;
    EXPECT_EQ(r.verb, c.verb);
    EXPECT_EQ(r.truncated, c.truncated);
  }
}

TEST_F(DigestTest, MysqlDialectExamples) {
  // Among the cases, "signs" shows when a sign stays: after a word or after "? " it is kept as a
  // binary minus, but after "x " it is dropped, giving "x ?". "in list words" copies words inside
  // an in list as they stand and lets the comma produce one "?", giving "(ab?)".
  Check({
      {"in list", "SELECT a, b FROM t WHERE x = 1 AND y IN (1,2,3)",
       "select a, b from t where x=? and y in (?)", "select"},
      {"hex number and name digits", "select * from t1 where id=0x1F and name='bob' limit 10",
       "select * from t? where id=? and name=? limit ?", "select"},
      {"multi-row values", "INSERT INTO t (a,b) VALUES (1,'x'),(2,'y')",
       "insert into t (a,b) values (?)", "insert"},
      {"= null and is null", "update t set a = null where b is null",
       "update t set a=? where b is null", "update"},
      {"<=> null kept", "select * from t where c = null or d <=> null",
       "select * from t where c=? or d<=>null", "select"},
      {"booleans", "select a from t where b = true or c = false",
       "select a from t where b=? or c=?", "select"},
      {"versioned comment", "SELECT /*!40001 SQL_NO_CACHE */ * FROM t",
       "select /*!? sql_no_cache */ * from t", "select"},
      {"dash comment", "select 1 -- note\nfrom dual", "select ? from dual", "select"},
      {"double dash without space", "select x--1 from t", "select x-? from t", "select"},
      {"doubled and adjacent quotes", "SELECT * FROM t WHERE s = 'it''s' AND u = 'a' 'b'",
       "select * from t where s=? and u=?", "select"},
      {"literal kinds", "select 1e10, .5, 1.5, 0xFF, b'01', x'AB', N'abc', _utf8'abc'",
       "select ?, ?, ?, ?, ?, ?, ?, ?", "select"},
      {"qualifier dot", "select a . b from t", "select a.b from t", "select"},
      {"comment between tokens", "select/*c*/1", "select?", "select"},
      {"tuple in list", "select * from t where (a,b) in ((1,2),(3,4))",
       "select * from t where (a,b) in ((?,?),(?,?))", "select"},
      {"empty in list", "select * from t where id in ()", "select * from t where id in ()",
       "select"},
      {"hex in names", "select cafe01, deadbeef, user2 from t",
       "select ?, deadbeef, user? from t", "select"},
      {"empty", "", "", ""},
      {"only white space", " \t\n\xA0 ", "", ""},
      {"backtick identifiers", "select `Col1`, `user_ab12` from `Tbl`",
       "select `col?`, `user_?` from `tbl`", "select"},
      {"spare hex", "select cafe01, deadbeef, user2, abc_def123 from t",
       "select cafe?, deadbeef, user?, abc_def? from t", "select", kMysql | kSpareHex},
      {"unterminated string", "select 'abc", "select ?", "select"},
      {"two statements", "select 1; select 2", "select ?; select ?", "select"},
      {"trailing separator", "select 1;", "select ?", "select"},
      {"trailing separator and space", "select 1; ", "select ?", "select"},
      {"subquery", "select x from (select y from t where z=1) as s",
       "select x from (select y from t where z=?) as s", "select"},
      {"in list words", "select * from t where c in (a, b)", "select * from t where c in (ab?)",
       "select"},
      {"in list strings", "select * from t where c in ('a','b')",
       "select * from t where c in (?)", "select"},
      {"on duplicate key", "insert into t values (1, now()) on duplicate key update c = values(c)",
       "insert into t values (?) on duplicate key update c=values(?)", "insert"},
      {"field list", "select * from t order by field(id, 3, 1, 2)",
       "select * from t order by field(?)", "select"},
      {"group repeat", "select * from t where x in (select 1) or y in (1),(1)",
       "select * from t where x in (select ?) or y in (?),(?)", "select"},
      {"repeated groups collapse", "select x,(1),(1) from t", "select x,(?) from t", "select"},
      {"!= operator", "select a from t where a != 1", "select a from t where a!=?", "select"},
      {"signs", "select a-1, ? -1, x -1 from t", "select a-?, ? -?, x ? from t", "select"},
      {"name with digits and letters", "select 1abc, 12_x from t", "select ?, ?_x from t",
       "select"},
      {"qualified dot kept", "select t.5 from t", "select t.? from t", "select"},
      {"untrue", "select untrue from t", "select un? from t", "select"},
      {"hash comment", "select 1 # note\n, 2", "select ? , ?", "select"},
      {"verb after parenthesis", "(SELECT 1) UNION (SELECT 2)", "(select ?) union (select ?)",
       "select"},
      {"digest starting with a literal", "'a' select", "? select", ""},
      // A backslash escapes a backtick inside a name: the quote after it is
      // part of the name, not a literal.
      {"escaped backtick leaves the name open", "`\\`'", "`\\`'", ""},
      {"escaped backtick inside a closed name", "select `a\\`'b` from t where c = 'x'",
       "select `a\\`'b` from t where c=?", "select"},
  });
}

TEST_F(DigestTest, GenericDialect) {
  // Without kMysql, double quotes, backticks and "#" are not strings, names or comments;
  // single-quoted text is still a literal.
  Check({
      {"double quote is punctuation", "select \"Name\" from t", "select \"name\" from t",
       "select", kNoFlags},
      {"backtick is punctuation", "select `T1` from t", "select `t?` from t", "select",
       kNoFlags},
      {"hash is ordinary", "select a # b", "select a # b", "select", kNoFlags},
      {"single quotes", "select 'a\\'b' from t", "select ? from t", "select", kNoFlags},
  });
}

TEST_F(DigestTest, LengthLimit) {
  // With a limit of 20, "select alpha, beta, " fills exactly 20 bytes; "gamma" overruns it, so the
  // word and then one more byte (the space) are taken back, leaving "select alpha, beta,".
  SetMaxDigestLength(20);
  Check({{"limit 20", "SELECT alpha, beta, gamma FROM tbl WHERE x = 12345",
          "select alpha, beta,", "select", kMysql, true}});
  // At 10, "select abc" is exactly 10 bytes and is not truncated, while the 11-byte "select abcd"
  // loses its last word; kNoLengthLimit ignores the limit altogether.
  SetMaxDigestLength(10);
  Check({{"limit 10", "SELECT alpha, beta, gamma FROM tbl WHERE x = 12345", "select", "select",
          kMysql, true},
         {"no length limit", "SELECT alpha, beta, gamma FROM tbl WHERE x = 12345",
          "select alpha, beta, gamma from tbl where x=?", "select", kMysql | kNoLengthLimit,
          false},
         {"exactly the limit", "select abc", "select abc", "select", kMysql, false},
         {"one past the limit", "select abcd", "select", "select", kMysql, true}});
}

TEST_F(DigestTest, SetterClamps) {
  // Out-of-range values (here -1 and 70000) end up as 65000, while a small positive value is kept.
  SetMaxDigestLength(-1);
  EXPECT_EQ(MaxDigestLength(), 65000);
  SetMaxDigestLength(70000);
  EXPECT_EQ(MaxDigestLength(), 65000);
  SetMaxDigestLength(1);
  EXPECT_EQ(MaxDigestLength(), 1);
}

TEST_F(DigestTest, VerbOfDigests) {
  // The verb skips a leading versioned comment and opening parentheses but needs a lowercase
  // letter first, and fails when a byte above '~' follows it; an unterminated versioned comment
  // gives no verb.
  EXPECT_EQ(GetVerb("select ?"), "select");
  EXPECT_EQ(GetVerb("(select ?)"), "select");
  EXPECT_EQ(GetVerb("/*!? sql_no_cache */ select ?"), "select");
  EXPECT_EQ(GetVerb("/*!? no end"), "");
  EXPECT_EQ(GetVerb("? select"), "");
  EXPECT_EQ(GetVerb("_x"), "");
  EXPECT_EQ(GetVerb("show_tables"), "show_tables");
  EXPECT_EQ(GetVerb("select\x80"), "");
  EXPECT_EQ(GetVerb("select\x7f"), "");
}

// Deep nesting, many statements and many distinct groups must neither
// exhaust the stack nor make the work grow faster than the text.
TEST_F(DigestTest, PathologicalTextsStayLinear) {
  std::string nested, statements, groups;
  // 5000 nested subqueries exceed the nesting cap, 50000 statements exercise the separator path,
  // and the groups mostly differ so the group-repeat walk meets its bound.
  for (int i = 0; i < 5000; ++i) nested += "(select ";
  for (int i = 0; i < 50000; ++i) statements += "select 1; ";
  for (int i = 0; i < 20000; ++i) groups += "(a" + std::to_string(i % 7 == 0 ? 1 : i) + "x)";
  for (const std::string* text : {&nested, &statements, &groups}) {
    internal::DigestStats stats;
    DigestResult r = internal::DigestWithStats(*text, kMysql | kNoLengthLimit, {}, &stats);
    EXPECT_LE(r.digest.size(), text->size());
    // At most 600 counted steps per input byte and no growth beyond the input; a dropped write
    // would mean the output ran out of room.
    EXPECT_LE(stats.work, 600 * text->size());
    EXPECT_EQ(stats.dropped, 0u);
  }
  // Even the long multi-statement text starts with properly separated digests.
  EXPECT_EQ(Digest(statements, kMysql | kNoLengthLimit).digest.substr(0, 20), "select ?; select ?; ");
}

TEST_F(DigestTest, IdentifierIsMd5PrefixOfDigest) {
  // The identifier computed from the digest bytes must equal the one computed from its expected
  // text.
  DigestResult r = Digest("SELECT a FROM t WHERE b = 1", kMysql);
  EXPECT_EQ(ident::IDFromBytes(r.digest), ident::IDFromString("select a from t where b=?"));
}

}  // namespace
}  // namespace tw::digest
