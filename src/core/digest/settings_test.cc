/*
 * Exercises the shared digest settings through Digest and its helpers: tags taken from block
 * comments (blacklist and delimiters), comment collection, literal protection and column stripping
 * by regexp, the length limit, and the text form of flags. SettingsTest calls ResetSettings before
 * and after each test, so each test changes settings freely; ProcessFlags, for one, expects kMysql
 * as the starting value. Table-driven tests run each case under SCOPED_TRACE so a failure names
 * the case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest/digest.h"

namespace tw::digest {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }
};

// Runs Digest with kMysql and keeps only the tags. An empty `delimiters` leaves the choice to the
// SetTagDelimiters setting, as TagDelimiters shows.
std::vector<Tag> TagsOf(const std::string& sql, std::string_view delimiters = {}) {
  return Digest(sql, kMysql, delimiters).tags;
}

TEST_F(SettingsTest, TagsFromComments) {
  // Only "uuid" is blacklisted. The check runs on the scrubbed name, so "UUID" is dropped too
  // while "x" is kept.
  SetBlacklistedTags({"uuid"});
  // Each case pairs a statement with the tags wanted, in order. With the default "= " delimiters a
  // value runs to the next space, so "a=b,c=d" gives one value scrubbed to "b_c_d" and "a=1\tb=2"
  // gives "1_b_2". A value that scrubs to nothing, like "--", gives no tag.
  struct {
    const char* name;
    std::string sql;
    std::vector<Tag> want;
  } cases[] = {
      {"two pairs", "select 1 /* app=web user=Bob */", {{"app", "web"}, {"user", "bob"}}},
      {"bracketed", "select 1 /* [app=web] */", {{"app", "web"}}},
      {"doubled separator", "select 1 /* app==web */", {}},
      {"separators scrubbed", "select 1 /* a=b,c=d */", {{"a", "b_c_d"}}},
      {"single pair", "select 1 /* a=1 */", {{"a", "1"}}},
      {"no separator", "select 1 /* ab */", {}},
      {"empty comments", "select 1 /**/ /* */", {}},
      {"blacklisted name", "select 1 /* uuid=3f2a */", {}},
      {"blacklist uses the scrubbed name", "select 1 /* UUID=3f2a x=1 */", {{"x", "1"}}},
      {"value of separators only", "select 1 /* a=-- */", {}},
      {"value of high bytes only", "select 1 /* a=\xc3\xa9 */", {}},
      {"tab does not split pairs", "select 1 /* a=1\tb=2 */", {{"a", "1_b_2"}}},
      {"two spaces split pairs", "select 1 /* a=1  b=2 */", {{"a", "1"}, {"b", "2"}}},
      {"underscores kept", "select 1 /* v=x__y */", {{"v", "x__y"}}},
      {"separators collapse", "select 1 /* v=-x- */", {{"v", "x_"}}},
      {"subqueries and later statements append",
       "select (select 1 /* a=1 */) from t /* b=2 */; select 3 /* c=3 */",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"duplicates kept", "select 1 /* a=1 a=1 */", {{"a", "1"}, {"a", "1"}}},
      {"tags in a value list", "insert into t values (1 /* a=1 */)", {{"a", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TagsOf(c.sql), c.want);
  }
}

TEST_F(SettingsTest, TagDelimiters) {
  const std::vector<Tag> want = {{"app", "web"}, {"user", "bob"}};
  EXPECT_EQ(TagsOf("select 1 /* app:web,user:bob */", ":,"), want);
  ASSERT_TRUE(SetTagDelimiters(":,").ok());
  EXPECT_EQ(TagsOf("select 1 /* app:web,user:bob */"), want);
  // A two-byte text given to Digest wins over the setting.
  EXPECT_EQ(TagsOf("select 1 /* app=web user=bob */", "= "), want);

  // A default Delimiters holds "= ": the first byte separates a name from its value and the second
  // separates pairs. Set takes at most two bytes and fills each missing byte with a space, so ":"
  // gives ": " and "" gives two spaces.
  Delimiters d;
  EXPECT_EQ(d.String(), "= ");
  Status st = d.Set("abc");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "too many delimiters provided");
  ASSERT_TRUE(d.Set(":").ok());
  EXPECT_EQ(d.String(), ": ");
  ASSERT_TRUE(d.Set("").ok());
  EXPECT_EQ(d.String(), "  ");
}

TEST_F(SettingsTest, ScrubTagText) {
  EXPECT_EQ(ScrubTagText("Bob"), "bob");
  EXPECT_EQ(ScrubTagText("b,c=d"), "b_c_d");
  EXPECT_EQ(ScrubTagText("--"), "");
  EXPECT_EQ(ScrubTagText("-x-"), "x_");
}

TEST_F(SettingsTest, CommentCollection) {
  DigestResult r = Digest("select /* a=1 */ 1 /*b*/", kCollectComments);
  EXPECT_EQ(r.comments, "/*  a=1 b */");
  EXPECT_EQ(r.digest, "select ?");
  EXPECT_EQ(Digest("select /* open", kCollectComments).comments, "/*  open */");
  EXPECT_EQ(Digest("select /**/ 1", kCollectComments).comments, "");
  EXPECT_EQ(Digest("select /* a */ 1", kMysql).comments, "");
}

TEST_F(SettingsTest, ProtectAll) {
  // The pattern "*" keeps the digits in every name, though names are still lower-cased. The empty
  // pattern set at the end turns protection off, so t1 becomes t?.
  ASSERT_TRUE(SetPreserveLiteralRegexp("*").ok());
  EXPECT_EQ(Digest("select t1.c2 from T1", kMysql).digest, "select t1.c2 from t1");
  EXPECT_EQ(Digest("select `Col1` from t where a = 1", kMysql).digest,
            "select `col1` from t where a=?");
  // Literal keywords still become "?".
  EXPECT_EQ(Digest("select a from t where b = true", kMysql).digest,
            "select a from t where b=?");
  ASSERT_TRUE(SetPreserveLiteralRegexp("").ok());
  EXPECT_EQ(Digest("select t1.c2 from t1", kMysql).digest, "select t?.c? from t?");
}

TEST_F(SettingsTest, ProtectPattern) {
  // Only the part of a name that the pattern matches keeps its digits. In `shard_7x1` the match
  // "shard_7" stays and the later 1 becomes ?.
  ASSERT_TRUE(SetPreserveLiteralRegexp("shard_[0-9]+").ok());
  EXPECT_EQ(Digest("select a1 from shard_12.t2", kMysql).digest, "select a? from shard_12.t?");
  EXPECT_EQ(Digest("select `shard_7` from `shard_7x1`", kMysql).digest,
            "select `shard_7` from `shard_7x?`");
  // The pattern is case-sensitive, so this name gets no protection.
  EXPECT_EQ(Digest("select `Shard_7x1`", kMysql).digest, "select `shard_?x?`");
  // A rejected pattern leaves no protection in place, as the following digest of shard_12 shows.
  Status st = SetPreserveLiteralRegexp("(");
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(st.message().empty());
  EXPECT_EQ(Digest("select shard_12", kMysql).digest, "select shard_?");
}

TEST_F(SettingsTest, ColumnStripping) {
  // Three columns are replaced by <columns> while two are kept. A statement whose text does not
  // match "tbl" is left alone.
  ASSERT_TRUE(SetColumnStripRegexp("tbl").ok());
  struct {
    const char* name;
    std::string sql;
    std::string want;
  } cases[] = {
      {"select", "SELECT col_a, col_b, col_c FROM tbl WHERE x = 1",
       "select <columns> from tbl where x=?"},
      {"update", "UPDATE tbl SET col_a = 1, col_b = 2 WHERE id = 3",
       "update tbl set <columns> where id=?"},
      {"insert list", "INSERT INTO tbl (a, b, c) VALUES (1, 2, 3)", "insert into tbl (...)"},
      {"insert set", "INSERT INTO tbl SET a = 1, b = 2", "insert into tbl set <columns>"},
      {"short column list kept", "select a, b from tbl", "select a, b from tbl"},
      {"pattern not matching", "SELECT col_a, col_b, col_c FROM other",
       "select col_a, col_b, col_c from other"},
      {"subquery columns stripped on their own",
       "select x from (select col_a, col_b, col_c from tbl) as s",
       "select x from (select <columns> from tbl) as s"},
      {"unclosed subquery ended by -- at the limit", "x= (select tbl, xy--",
       "x=(select <columns>"},
      {"unclosed subquery ended by /* at the limit", "x= (select tbl, xy/*",
       "x=(select <columns>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Digest(c.sql, kMysql).digest, c.want);
  }
  // The INSERT column rule ends the digest untruncated.
  SetMaxDigestLength(21);
  // 21 is exactly the length of "insert into tbl (...)", so the whole rewritten text fits and
  // nothing counts as truncated.
  DigestResult r = Digest("INSERT INTO tbl (a, b, c) VALUES (1, 2, 3)", kMysql);
  EXPECT_EQ(r.digest, "insert into tbl (...)");
  EXPECT_FALSE(r.truncated);
  // Without 4 bytes left before the limit the marker is left out.
  SetMaxDigestLength(20);
  // At 20 the text has reached "insert into tbl (", which is 17 bytes. Adding the 4 bytes of
  // "...)" would make 21, over the limit, so the marker is dropped.
  EXPECT_EQ(Digest("INSERT INTO tbl (a, b, c) VALUES (1, 2, 3)", kMysql).digest,
            "insert into tbl (");
  // A statement cut before FROM keeps only the marker, when the pattern
  // matches what is left.
  ASSERT_TRUE(SetColumnStripRegexp("col_").ok());
  SetMaxDigestLength(30);
  // The 30-byte limit cuts the statement before FROM. What remains still contains "col_", so the
  // select list becomes <columns> and truncated is set.
  r = Digest("SELECT col_a, col_b, col_c, col_d, col_e FROM tbl", kMysql);
  EXPECT_EQ(r.digest, "select <columns>");
  EXPECT_TRUE(r.truncated);
}

TEST_F(SettingsTest, ColumnStripSetter) {
  Status st = SetColumnStripRegexp("x", {"select", "delete", "update"});
  EXPECT_EQ(st.message(), "unsupported verb: delete");
  // "select" kept its new pattern, "update" was never reached.
  EXPECT_EQ(Digest("select col_a, col_b, col_c from x", kMysql).digest,
            "select <columns> from x");
  EXPECT_EQ(Digest("update x set col_a = 1, col_b = 2 where id = 3", kMysql).digest,
            "update x set col_a=?, col_b=? where id=?");
  // An invalid pattern fails and leaves "select" with no stripping at all, not with the earlier
  // "x".
  st = SetColumnStripRegexp("(", {"select"});
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(Digest("select col_a, col_b, col_c from x", kMysql).digest,
            "select col_a, col_b, col_c from x");
  // Without a verb list the call covers the default verbs, update among them. The empty pattern
  // then turns stripping off.
  ASSERT_TRUE(SetColumnStripRegexp("x").ok());
  ASSERT_TRUE(SetColumnStripRegexp("").ok());
  EXPECT_EQ(Digest("update x set col_a = 1, col_b = 2 where id = 3", kMysql).digest,
            "update x set col_a=?, col_b=? where id=?");
}

TEST_F(SettingsTest, FlagsText) {
  // FlagsString joins flag names with " | ". kCollectComments and kNoLengthLimit print as nothing,
  // and raw bits are printed by name.
  EXPECT_EQ(FlagsString(kMysql | kSpareHex), "mysql | spare_hex");
  EXPECT_EQ(FlagsString(kNoFlags), "");
  EXPECT_EQ(FlagsString(kCollectComments | kNoLengthLimit), "");
  EXPECT_EQ(FlagsString(static_cast<SqlDigestFlags>(0x8 | 0x2 | 0x400000)),
            "mssql | mysql | strip_case_always");
  // ParseFlags takes the same " | " text or a plain hex or decimal number, and fails on any
  // unknown name.
  auto f = ParseFlags("mysql | spare_hex");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, kMysql | kSpareHex);
  EXPECT_EQ(*ParseFlags("0x8002"), kMysql | kSpareHex);
  EXPECT_EQ(*ParseFlags("2"), kMysql);
  EXPECT_EQ(*ParseFlags("collect_comments"), kCollectComments);
  EXPECT_FALSE(ParseFlags("mysql|bogus").ok());
}

TEST_F(SettingsTest, ProcessFlags) {
  EXPECT_EQ(ProcessFlags(), kMysql);
  SetProcessFlags(kMysql | kSpareHex);
  EXPECT_EQ(ProcessFlags(), kMysql | kSpareHex);
}

}  // namespace
}  // namespace tw::digest
