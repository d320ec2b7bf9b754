/*
 * Exercises the query-log code from the bottom up: the tab splitter and the field readers against
 * tables, the two line decoders against fixture logs, the parser task over queues, the reader
 * against a local HTTP server, and finally a simulator stream through reader and parser together.
 * Tests that depend on local time use the UtcZone fixture, which fixes the zone so that end times
 * read as UTC unless a test sets another. CapturedLog swaps the global log sink and level for one
 * test, so warning and debug lines can be compared exactly. Queue tests run the producer and
 * consumer as separate tasks and drain the output until it is closed before waiting on them.
 */
#include "agents/tw-vitess-metrics/querylog/querylog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agents/tw-vitess-metrics/querylog/testing/fixtures.h"
#include "agents/tw-vitess-metrics/vitess/connect.h"
#include "core/ident/ident.h"
#include "core/sync/task.h"
#include "core/text/text.h"
#include "log/log.h"
#include "log/testing/capture_sink.h"
#include "xnet/testing/child.h"
#include "xnet/testing/servers.h"

namespace tw::querylog {
namespace {

using testing::FixtureLines;
using testing::UtcZone;
using xnet::testing::HttpServer;

// A time point as UTC text with nine fraction digits, independent of the
// zone and of the agent's own formatting.
std::string Utc(sync::TimePoint t) {
  // The count is nanoseconds since the epoch; seconds are taken with floor division so a time
  // before 1970 keeps a positive fraction, e.g. -500'000'000 ns gives secs = -1 and frac =
  // 500'000'000, printed as 1969-12-31 23:59:59.500000000.
  const auto ns = t.time_since_epoch().count();
  std::time_t secs = static_cast<std::time_t>(ns >= 0 ? ns / 1'000'000'000
                                                      : (ns - 999'999'999) / 1'000'000'000);
  const long frac = static_cast<long>(ns - static_cast<int64_t>(secs) * 1'000'000'000);
  std::tm tm{};
  // gmtime_r rather than localtime_r, so the text does not change with the zone a test sets.
  gmtime_r(&secs, &tm);
  char buf[64];
  // struct tm counts years from 1900 and months from 0, hence the two corrections.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%09ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

// Captures the log at debug level for one test.
class CapturedLog {
 public:
  // The buffer is shared with the capture sink, which appends every record to it; the level in
  // force before the test is kept so the destructor can put it back.
  CapturedLog() : out_(std::make_shared<std::string>()), level_(log::Level()) {
    log::SetSink(std::make_unique<log::testing::CaptureSink>(out_));
    log::SetLevel(log::DEBUG);
  }
  // The level is restored before the sink is removed, so records emitted between the two steps are
  // still filtered by the test's debug level.
  ~CapturedLog() {
    log::SetLevel(level_);
    log::SetSink(nullptr);
  }
  const std::string& text() const { return *out_; }
  // Every record of level `tag` as "TAG message\n", without the header.
  std::string Messages(std::string_view tag) const {
    std::string out;
    // Records are matched by the bracketed level tag and a space, e.g. "[WARN] ".
    const std::string want = "[" + std::string(tag) + "] ";
    std::size_t p = 0;
    // Walks the captured text line by line; a last line without a newline is still examined.
    while (p < out_->size()) {
      std::size_t nl = out_->find('\n', p);
      if (nl == std::string::npos) nl = out_->size();
      std::string_view line(out_->data() + p, nl - p);
      p = nl + 1;
      std::size_t at = line.find(want);
      if (at == std::string_view::npos) continue;
      line.remove_prefix(at + want.size());
      // A "pid[...] " part after the tag belongs to the header and is dropped, so the expected
      // strings hold only the message.
      if (line.starts_with("pid[")) line.remove_prefix(line.find("] ") + 2);
      out.append(tag).append(" ").append(line).append("\n");
    }
    return out;
  }

 private:
  std::shared_ptr<std::string> out_;
  int level_;
};

// fields[0] is the action and is skipped without being checked: the decoder is picked from
// `tablet` alone.
query::QueryEventPtr Decode(bool tablet, const std::string& line) {
  std::vector<std::string_view> fields;
  SplitLine(line, fields);
  Args args(fields.data() + 1, fields.size() - 1);
  return tablet ? decodeExecuteActionVttablet(args) : decodeExecuteActionVtgate(args);
}

// Tabs on both sides of the 16-byte steps the search takes, runs of tabs,
// no tab, with and without the terminator: always the line cut at each tab.
TEST(SplitLine, CutsAtEveryTab) {
  // A byte-at-a-time splitter to compare against; it always yields at least one field, as
  // SplitLine does for an empty line.
  auto reference = [](std::string_view s) {
    if (s.ends_with('\n')) s.remove_suffix(1);
    std::vector<std::string> out(1);
    for (char c : s) {
      if (c == '\t') {
        out.emplace_back();
      } else {
        out.back() += c;
      }
    }
    return out;
  };
  std::vector<std::string> lines;
  // Lengths up to 50 put tabs inside, at the edges of and after several 16-byte blocks, so both
  // the vector loop and the byte loop that finishes the tail are covered.
  for (std::size_t len = 0; len <= 50; ++len) {
    std::string plain;
    for (std::size_t i = 0; i < len; ++i) plain += static_cast<char>('a' + i % 26);
    lines.push_back(plain);
    for (std::size_t at = 0; at < len; ++at) {
      std::string one = plain;
      one[at] = '\t';
      lines.push_back(one);
    }
    std::string every_third = plain, all = std::string(len, '\t');
    for (std::size_t i = 0; i < len; i += 3) every_third[i] = '\t';
    lines.push_back(every_third);
    lines.push_back(all);
  }
  std::vector<std::string_view> fields;
  for (const std::string& base : lines) {
    // Only one newline is removed, so "\t\n" must yield an empty last field and a line ending in a
    // tab keeps that empty field.
    for (const std::string& line : {base, base + "\n", base + "\t\n"}) {
      SplitLine(line, fields);
      const std::vector<std::string> want = reference(line);
      ASSERT_EQ(std::vector<std::string>(fields.begin(), fields.end()), want)
          << text::QuoteASCII(line);
    }
  }
}

TEST(TrimQuotesAndSpaces, Table) {
  struct Case {
    const char* in;
    char q;
    const char* want;
  };
  // {"\"\"\n"} shows that a newline is not a blank: the opening quote is removed, the text then
  // ends in '\n' rather than a quote, so "\"\n" is left. A lone quote gives empty text, and "'x\""
  // is returned unchanged because it starts with another character than the quote.
  const Case cases[] = {
      {R"( "select 1" )", '"', "select 1"}, {"\t'app'\t", '\'', "app"},
      {R"("")", '"', ""},                   {R"(")", '"', ""},
      {R"("  a  ")", '"', "a"},             {R"("a)", '"', "a"},
      {"plain", '"', "plain"},              {R"('x")", '"', "'x\""},
      {"\"\"\n", '"', "\"\n"},            {"", '"', ""},
      {"\"a\n\"", '"', "a\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimQuotesAndSpaces(c.in, c.q), c.want) << text::Quote(c.in);
  }
}

// The fixture fixes the zone to UTC, so every wall time maps to the same UTC text; an empty `want`
// means parsing must fail.
TEST_F(UtcZone, EndTimeTable) {
  struct Case {
    const char* in;
    const char* want;  // empty: invalid
  };
  // The 1677 and 2262 rows sit just inside the range a 64-bit nanosecond time point holds, while
  // 8230 and 1000 fall outside it; a bare point (length 20) and ten fraction digits are rejected
  // by their length.
  const Case cases[] = {
      {"2020-01-15 09:42:12.103417", "2020-01-15 09:42:12.103417000"},
      {"2020-01-15 09:42:12", "2020-01-15 09:42:12.000000000"},
      {"2020-01-15 09:42:12.1", "2020-01-15 09:42:12.100000000"},
      {"2020-01-15 09:42:12.123456789", "2020-01-15 09:42:12.123456789"},
      {"2020-02-29 23:59:59", "2020-02-29 23:59:59.000000000"},
      {"1969-12-31 23:59:59.5", "1969-12-31 23:59:59.500000000"},
      {"2262-04-11 23:47:15", "2262-04-11 23:47:15.000000000"},
      {"1677-09-21 00:12:45", "1677-09-21 00:12:45.000000000"},
      {"8230-01-15 09:42:12", ""},  // beyond what a time point holds
      {"1000-01-01 00:00:00", ""},
      {"2020-01-15 09:42:12.", ""},
      {"2020-01-15 09:42:12.1234567890", ""},
      {"2020-01-15T09:42:12", ""},
      {"2020-01-15 09:42:12Z", ""},
      {" 2020-01-15 09:42:12", ""},
      {"2020-1-15 09:42:12", ""},
      {"2019-02-29 00:00:00", ""},
      {"2020-13-01 00:00:00", ""},
      {"2020-00-01 00:00:00", ""},
      {"2020-04-31 00:00:00", ""},
      {"2020-01-15 24:00:00", ""},
      {"2020-01-15 23:60:00", ""},
      {"2020-01-15 23:59:60", ""},
      {"2020-01-15 09:42:12.1a", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    sync::TimePoint t;
    bool ok = internal::ParseEndTime(c.in, t);
    // A non-empty expected text means the parse must succeed.
    EXPECT_EQ(ok, *c.want != '\0') << c.in;
    if (ok) {
      EXPECT_EQ(Utc(t), c.want) << c.in;
    }
  }
}

// Berlin is one hour ahead of UTC in winter and two in summer; on 2020-10-25 02:30 local existed
// under both offsets, and the earlier instant, 00:30 UTC, must win, while 03:00 already falls
// after the change and maps to 02:00 UTC.
TEST_F(UtcZone, EndTimeIsLocalAndTakesTheEarlierOfTwoInstants) {
  SetZone("Europe/Berlin");
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"2020-01-15 10:42:12.5", "2020-01-15 09:42:12.500000000"},
      {"2020-07-01 12:00:00", "2020-07-01 10:00:00.000000000"},
      // The clock went from 03:00 back to 02:00: 02:30 happened twice.
      {"2020-10-25 02:30:00", "2020-10-25 00:30:00.000000000"},
      {"2020-10-25 03:00:00", "2020-10-25 02:00:00.000000000"},
      {"2020-10-25 01:59:59", "2020-10-24 23:59:59.000000000"},
  };
  for (const Case& c : cases) {
    sync::TimePoint t;
    ASSERT_TRUE(internal::ParseEndTime(c.in, t)) << c.in;
    EXPECT_EQ(Utc(t), c.want) << c.in;
  }
}

// Worked traces: "0.0000000019" keeps the digits "19" with 10 after the point, shift = 0 - 10 + 9
// = -1, one digit is cut and 1 ns remains; "1.5E+2" keeps "15" with shift 2 - 1 + 9 = 10, giving
// 150'000'000'000 ns.
TEST(Duration, ExactDecimalToWholeNanoseconds) {
  struct Case {
    const char* in;
    int64_t want;  // -1: invalid
  };
  const Case cases[] = {
      {"0.004127", 4'127'000},
      {"1.5", 1'500'000'000},
      {"0.000000000", 0},
      {"10.000614", 10'000'614'000},
      {"0.0000000019", 1},  // the rest of a nanosecond is cut
      {"1.9999999999", 1'999'999'999},
      {"1e-3", 1'000'000},
      {"1.5E+2", 150'000'000'000},
      {"+2", 2'000'000'000},
      {".5", 500'000'000},
      {"5.", 5'000'000'000},
      {"9223372036.854775807", 9'223'372'036'854'775'807},
      {"0e999999999999", 0},
      {"1.000000000000000000000000000000000000000000000000000000000000000000001", 1'000'000'000},
      {"0.000000000000000000000000000000000000000000000000000000000000000000001e60", 1},
      {"1e-999999999999", 0},
      {"-0", 0},
      {"9223372036.854775808", -1},
      {"1e300", -1},
      {"-0.5", -1},
      {"inf", -1},
      {"NaN", -1},
      {"0x1p-2", -1},
      {"1_000", -1},
      {"", -1},
      {".", -1},
      {"1e", -1},
      {"1.2.3", -1},
      {" 1", -1},
  };
  for (const Case& c : cases) {
    // Starting from -7 means a success that leaves `d` unwritten cannot match any expected count.
    sync::Duration d{-7};
    bool ok = internal::ParseDuration(c.in, d);
    EXPECT_EQ(ok, c.want >= 0) << c.in;
    if (ok) {
      EXPECT_EQ(d.count(), c.want) << c.in;
    }
  }
}

TEST(RowsAndErrors, Table) {
  struct Rows {
    const char* in;
    int64_t want;  // -1: invalid
  };
  // Leading zeros are accepted because the bound is checked on the value, not the length; "١" is a
  // digit outside ASCII and fails.
  const Rows rows[] = {{"0", 0},          {"18237", 18237}, {"4294967295", 4294967295},
                       {"004294967295", 4294967295},        {"4294967296", -1},
                       {"99999999999999999999999", -1},     {"-1", -1},
                       {"+1", -1},        {"", -1},         {"1 ", -1},
                       {"١", -1}};
  for (const Rows& r : rows) {
    uint64_t v = 0;
    bool ok = internal::ParseRowsAffected(r.in, v);
    EXPECT_EQ(ok, r.want >= 0) << r.in;
    if (ok) {
      EXPECT_EQ(v, static_cast<uint64_t>(r.want)) << r.in;
    }
  }
  struct Err {
    const char* in;
    const char* want;
  };
  // Quotes and blanks around an empty error give "", the match ignores ASCII case, and
  // "unsupporte" is one letter short of the word, so it is only VT_UNKNOWN.
  const Err errs[] = {
      {R"("")", ""},
      {" \"\" ", ""},
      {"", ""},
      {R"("unsupported: cross-shard query with aggregates")", "VT_UNSUPPORTED"},
      {R"("Feature UNSUPPORTED here")", "VT_UNSUPPORTED"},
      {R"("syntax error at position 14")", "VT_UNKNOWN"},
      {R"("unsupporte")", "VT_UNKNOWN"},
  };
  for (const Err& e : errs) EXPECT_EQ(internal::ClassifyError(e.in), e.want) << e.in;
}

TEST(User, UnicodeWhiteSpaceIsTrimmed) {
  // No-break, ideographic and thin spaces are trimmed at the ends, a no-break space inside the
  // name stays, and an incomplete UTF-8 sequence is left as it is.
  EXPECT_EQ(internal::TrimSpace("\u00a0\u3000 app \t\u2009"), "app");
  EXPECT_EQ(internal::TrimSpace("a\u00a0b"), "a\u00a0b");
  EXPECT_EQ(internal::TrimSpace("\xe2\x80"), "\xe2\x80");  // a cut sequence stays
}

// Case lines are 1-based positions in the fixture; text and truncation are checked against what
// the digest builder makes of each line's statement.
TEST_F(UtcZone, VtgateLinesOfTheLog) {
  const std::vector<std::string> lines = FixtureLines("vtgate.txt");
  struct Case {
    int line;  // 1-based
    const char* origin;
    const char* user;
    const char* error;
    uint64_t rows;
    int64_t duration_ns;
    const char* end;
    const char* text;  // empty: not checked
    bool truncated;
  };
  const Case cases[] = {
      {1, "10.20.5.11:49322", "app_user", "", 1, 1'183'000, "2020-01-15 09:42:12.103417000",
       R"(/* app=web,user=bob */ select customer_id, email from customer where customer_id = "1001")",
       false},
      {5, "10.20.5.11:49410", "app_user", "", 2, 4'127'000, "2020-01-15 09:42:12.161563000",
       "", false},
      {14, "10.20.5.12:38816", "app_user", "VT_UNSUPPORTED", 0, 409'000,
       "2020-01-15 09:42:12.318335000", "", false},
      {15, "10.20.5.11:49322", "app_user", "VT_UNKNOWN", 0, 118'000,
       "2020-01-15 09:42:12.333927000", "select * form product where sku = 'SKU-1001'",
       false},
      // A gRPC client: the user as logged, not the effective caller.
      {25, "10.20.6.7:41822", "gRPC", "", 1, 2'962'000, "2020-01-15 09:42:12.494884000", "",
       false},
      // Placeholders of a prepared statement are not the log's own.
      {24, "10.20.5.12:38816", "app_user", "", 1, 688'000, "2020-01-15 09:42:12.477218000",
       "select customer_id, email from customer where customer_id = :v1", false},
      {33, "10.20.5.13:60112", "reporting", "VT_UNKNOWN", 0, 10'000'614'000,
       "2020-01-15 09:42:13.223857000", "", false},
      // No user and no caller.
      {52, "10.20.5.14:45120", "blank_user", "VT_UNKNOWN", 0, 71'000,
       "2020-01-15 09:42:13.943497000", "explain select * from product", false},
  };
  for (const Case& c : cases) {
    query::QueryEventPtr e = Decode(false, lines[c.line - 1]);
    ASSERT_NE(e, nullptr) << c.line;
    EXPECT_EQ(e->Origin(), c.origin) << c.line;
    EXPECT_EQ(e->User(), c.user) << c.line;
    EXPECT_EQ(e->Error(), c.error) << c.line;
    EXPECT_EQ(e->AffectedRows(), c.rows) << c.line;
    EXPECT_EQ(e->Duration().count(), c.duration_ns) << c.line;
    EXPECT_EQ(Utc(e->Timestamp()), c.end) << c.line;
    if (*c.text) {
      EXPECT_EQ(e->Text(), c.text) << c.line;
    }
    EXPECT_EQ(e->DigestIsTruncated(), c.truncated) << c.line;
    // The query id must be derived from the digest bytes and never be 0, since DecodeLine drops
    // events whose id is 0.
    EXPECT_EQ(e->QueryID(), ident::IDFromBytes(e->Digest())) << c.line;
    EXPECT_NE(e->QueryID(), 0u) << c.line;
  }
}

TEST_F(UtcZone, VtgateUserFallsBackToTheEffectiveCaller) {
  const std::string base = FixtureLines("vtgate.txt")[0];
  std::vector<std::string_view> f;
  SplitLine(base, f);
  struct Case {
    const char* user;
    const char* caller;
    const char* want;
  };
  // g[2] and g[4] are args[1] (user) and args[3] (effective caller), because g still holds the
  // action at 0; a user of only Unicode space trims to empty, and a caller of "''" does too, which
  // leaves "blank_user".
  const Case cases[] = {{"", "'svc'", "svc"},
                        {" \t", " 'svc' ", "svc"},
                        {"\u00a0", "''", "blank_user"},
                        {"", "", "blank_user"},
                        {" bob ", "'svc'", "bob"}};
  for (const Case& c : cases) {
    std::vector<std::string_view> g(f.begin(), f.end());
    g[2] = c.user;
    g[4] = c.caller;
    query::QueryEventPtr e = decodeExecuteActionVtgate(Args(g.data() + 1, g.size() - 1));
    ASSERT_NE(e, nullptr) << c.want;
    EXPECT_EQ(e->User(), c.want);
  }
}

TEST_F(UtcZone, VttabletLinesOfTheLog) {
  const std::vector<std::string> lines = FixtureLines("vttablet.txt");
  struct Case {
    int line;
    const char* origin;
    const char* user;
    const char* error;
    uint64_t rows;
    int64_t duration_ns;
  };
  const Case cases[] = {
      {1, "10.20.0.15:52114", "app_user", "", 0, 512'000},
      {5, "", "blank_user", "", 0, 412'000},  // a health check: no call info, no caller
      {10, "10.20.0.15:52114", "app_user", "VT_UNKNOWN", 0, 5'611'000},
      {17, "10.20.0.15:52133", "reporting", "", 0, 2'804'229'000},  // StreamExecute
      {32, "10.20.0.15:52121", "app_user", "VT_UNSUPPORTED", 0, 102'000},
      {39, "10.20.0.15:52162", "app_user", "", 1, 1'122'000},
  };
  for (const Case& c : cases) {
    query::QueryEventPtr e = Decode(true, lines[c.line - 1]);
    ASSERT_NE(e, nullptr) << c.line;
    EXPECT_EQ(e->Origin(), c.origin) << c.line;
    EXPECT_EQ(e->User(), c.user) << c.line;
    EXPECT_EQ(e->Error(), c.error) << c.line;
    EXPECT_EQ(e->AffectedRows(), c.rows) << c.line;
    EXPECT_EQ(e->Duration().count(), c.duration_ns) << c.line;
  }
  // Call information without ":/" is the origin as a whole.
  std::vector<std::string_view> f;
  SplitLine(lines[0], f);
  // f[1] is args[0], the call info; with no ":/" find returns npos and the substring keeps the
  // whole text.
  f[1] = "10.0.0.1:999";
  EXPECT_EQ(decodeExecuteActionVttablet(Args(f.data() + 1, f.size() - 1))->Origin(),
            "10.0.0.1:999");
}

// Lines cut right after the error field: the newline must not become part
// of the error text.
TEST_F(UtcZone, ShortestLinesKeepNoTerminatorInTheirError) {
  // The vtgate fixture's second line and the vttablet fixture's first end with an empty quoted
  // error followed by a tab.
  for (bool tablet : {false, true}) {
    std::string line =
        FixtureLines(tablet ? "vttablet.txt" : "vtgate.txt")[tablet ? 0 : 1];
    ASSERT_TRUE(line.ends_with("\"\"\t\n"));
    // Removing the last two characters drops "\t\n", so the error becomes the last field, and the
    // newline is then put back.
    line.erase(line.size() - 2);  // drop the trailing tab and newline
    line += "\n";
    std::vector<std::string_view> f;
    SplitLine(line, f);
    // 17 and 19 fields are the action plus 16 or 18 arguments: the shortest lines each decoder
    // accepts.
    EXPECT_EQ(f.size(), tablet ? 19u : 17u);
    query::QueryEventPtr e = Decode(tablet, line);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Error(), "") << tablet;
  }
}

TEST_F(UtcZone, BadFieldsLogTheirDebugLine) {
  const std::string base = FixtureLines("vtgate.txt")[0];
  std::vector<std::string_view> f;
  SplitLine(base, f);
  struct Case {
    // The index counts the action, so 6, 7 and 15 are args[5] (end time), args[6] (duration) and
    // args[14] (rows affected).
    int field;  // index among all fields (action = 0)
    const char* value;
    const char* log;
  };
  const Case cases[] = {
      {6, "2020-02-30 00:00:00", R"(invalid tsEnd "2020-02-30 00:00:00")"},
      {6, "caf\u00e9", R"(invalid tsEnd "caf\u00e9")"},
      {7, "-1", R"(invalid duration "-1")"},
      {7, "1e30", R"(invalid duration "1e30")"},
      {15, "4294967296", R"(invalid rowsAffected "4294967296")"},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    std::vector<std::string_view> g(f.begin(), f.end());
    g[c.field] = c.value;
    EXPECT_EQ(decodeExecuteActionVtgate(Args(g.data() + 1, g.size() - 1)), nullptr) << c.log;
    // Exactly one debug record is expected: the one for the first field that fails, quoted as
    // QuoteASCII writes it.
    EXPECT_EQ(log.Messages("DEBUG"), std::string("DEBUG ") + c.log + "\n") << log.text();
  }
}

// Runs the parser over `lines` (one batch) and collects every event.
std::vector<query::QueryEventPtr> Parse(bool tablet, std::vector<std::string> lines) {
  // The parser runs as its own task so that its sends can proceed while this thread receives; it
  // closes `out` once `in` is closed and drained, which ends the receive loop.
  LinesQueue in(kLinesQueueCapacity);
  query::QueryEventQueue out(0);
  auto done = sync::StartTask("parser", [&] { parseQuerylogLines(tablet, in, out); });
  auto feeder = sync::StartTask("feeder", [&] {
    in.Send(std::move(lines));
    in.Close();
  });
  std::vector<query::QueryEventPtr> events;
  while (auto batch = out.Recv()) {
    EXPECT_FALSE(batch->empty());
    EXPECT_LE(batch->size(), kEventBatchSize);
    events.insert(events.end(), batch->begin(), batch->end());
  }
  // Both tasks are waited on only after the output is drained, so neither can be left blocked on a
  // queue.
  feeder->Wait();
  done->Wait();
  return events;
}

TEST_F(UtcZone, ParserKeepsLogOrderAndDecodesOnlyQueries) {
  CapturedLog log;  // the logs' unknown actions warn
  for (bool tablet : {false, true}) {
    std::vector<std::string> lines = FixtureLines(tablet ? "vttablet.txt" : "vtgate.txt");
    // Many copies, so that several batches go out.
    std::vector<std::string> many;
    for (int i = 0; i < 12; ++i) many.insert(many.end(), lines.begin(), lines.end());
    std::vector<query::QueryEventPtr> events = Parse(tablet, many);
    std::size_t want = 0;
    std::vector<std::string_view> f;
    for (const std::string& l : many) {
      SplitLine(l, f);
      // Only Execute lines, and StreamExecute on a tablet, produce events; Begin, Commit and the
      // other known actions produce none.
      want += f[0] == "Execute" || (tablet && f[0] == "StreamExecute");
    }
    EXPECT_EQ(events.size(), want);
    ASSERT_FALSE(events.empty());
    // Order: every copy of the log yields the same sequence.
    const std::size_t per_copy = want / 12;
    // Each event is compared with the one at the same position in the previous copy, which fails
    // if batching reorders or loses events.
    for (std::size_t i = per_copy; i < events.size(); ++i) {
      EXPECT_EQ(events[i]->Timestamp(), events[i - per_copy]->Timestamp());
      EXPECT_EQ(events[i]->Digest(), events[i - per_copy]->Digest());
    }
  }
}

TEST_F(UtcZone, ParserWarningsForUnknownAndUndecodableActions) {
  const std::string execute = FixtureLines("vtgate.txt")[0];
  std::vector<std::string_view> f;
  SplitLine(execute, f);
  std::string fifteen;
  // Sixteen fields, the action and 15 arguments, one fewer than the vtgate decoder needs.
  for (int i = 0; i < 16; ++i) fifteen += std::string(f[i]) + (i < 15 ? "\t" : "\n");

  std::string many_shown;  // a warning shows the first 64 fields
  for (int i = 0; i < 64; ++i) many_shown += "\"\", ";
  struct Case {
    bool tablet;
    std::string line;
    std::string log;  // the expected warning lines, in order; empty: none
    std::size_t events;
  };
  // StreamExecute is unknown on a vtgate; "\xff" is shown escaped; 100 tabs make 100 empty
  // arguments of which the warning shows 64, each followed by ", ", and then "...".
  const Case cases[] = {
      {false, "Begin\t1\t2\n", "", 0},
      {false, "Show\ta\tcaf\xc3\xa9\n",
       "WARN ignoring unknown action \"Show\", 2 args: []string{\"a\", \"caf\xc3\xa9\"}\n", 0},
      {false, "StreamExecute\tx\n",
       "WARN ignoring unknown action \"StreamExecute\", 1 args: []string{\"x\"}\n", 0},
      {false, "\xff\n", "WARN ignoring unknown action \"\\xff\", 0 args: []string{}\n", 0},
      {false, fifteen,
       "WARN decodeExecuteActionVtgate: 15 < 16 args : " +
           internal::FormatArgs(Args(f.data() + 1, 15)) + "\n" +
           "WARN unable to decode action \"Execute\", 15 args: " +
           internal::FormatArgs(Args(f.data() + 1, 15)) + "\n",
       0},
      {true, "Execute\ta\tb\n",
       "WARN decodeExecuteActionVttablet: 2 < 18 args : []string{\"a\", \"b\"}\n"
       "WARN unable to decode action \"Execute\", 2 args: []string{\"a\", \"b\"}\n",
       0},
      {false, execute, "", 1},
      {false, "Show" + std::string(100, '\t') + "\n",
       "WARN ignoring unknown action \"Show\", 100 args: []string{" + many_shown + "...}\n", 0},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    // A fresh capture per case, and a fresh parser per Parse call, so no warning state carries
    // over between cases.
    EXPECT_EQ(Parse(c.tablet, {c.line}).size(), c.events) << c.line;
    EXPECT_EQ(log.Messages("WARN"), c.log) << c.line;
  }
}

// A query-log server: each connection gets the next body of `bodies`, sent
// without a length, so that the body ends when the connection closes. With
// `hold_open` every body but the last is followed by silence until the
// client gives up. Connections beyond the bodies get a 500.
class LogServer {
 public:
  // tcp_ is built last, so its connection threads start only after the bodies and counter exist.
  LogServer(std::vector<std::string> bodies, bool hold_open)
      : bodies_(std::move(bodies)), hold_open_(hold_open), tcp_([this](int fd) { Serve(fd); }) {}
  std::string address() const { return tcp_.address(); }
  int accepted() const { return tcp_.accepted(); }
  std::string first_target() const {
    std::lock_guard<std::mutex> lk(mu_);
    return first_target_;
  }

 private:
  void Serve(int fd) {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
    // The atomic counter hands the bodies out in the order connections are served.
    const std::size_t i = next_.fetch_add(1);
    if (i == 0) {
      std::lock_guard<std::mutex> lk(mu_);
      // The head begins with "GET ", so the target runs from position 4 to the next space.
      first_target_ = head.substr(4, head.find(' ', 4) - 4);
    }
    // Once every body has been served, each further connection gets a 500.
    if (i >= bodies_.size()) {
      xnet::testing::WriteAll(fd, HttpServer::Reply(500, "done"));
      return;
    }
    xnet::testing::WriteAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + bodies_[i]);
    if (hold_open_ && i + 1 < bodies_.size()) {
      // Blocks until the client closes its end, which is how the client's time-out shows here.
      while (::recv(fd, &c, 1, 0) > 0) {
      }
    }
  }

  const std::vector<std::string> bodies_;
  const bool hold_open_;
  std::atomic<std::size_t> next_{0};
  mutable std::mutex mu_;
  std::string first_target_;
  xnet::testing::TcpServer tcp_;  // last: its threads use the members above
};

// Reads every batch until the queue is closed, checking that no batch is empty or over the line
// limit.
std::vector<std::string> Drain(LinesQueue& q) {
  std::vector<std::string> out;
  while (auto b = q.Recv()) {
    EXPECT_FALSE(b->empty());
    EXPECT_LE(b->size(), kLineBatchLines);
    out.insert(out.end(), b->begin(), b->end());
  }
  return out;
}

TEST(FetchQuerylogLines, WholeLinesOnlyAndTheEndIsAnError) {
  // "part" has no newline, so it must not be delivered; the stream's end becomes the "EOF" error.
  LogServer srv({"one\ttwo\t\nthree\t\npart"}, false);
  auto db = vitess::NewVitessDB(srv.address());
  ASSERT_TRUE(db.ok());
  LinesQueue lines(kLinesQueueCapacity);
  Status st;
  auto task = sync::StartTask("reader", [&] {
    st = fetchQuerylogLines(**db, lines);
    lines.Close();
  });
  EXPECT_EQ(Drain(lines), (std::vector<std::string>{"one\ttwo\t\n", "three\t\n"}));
  task->Wait();
  EXPECT_EQ(st.message(), "EOF");
  EXPECT_EQ(srv.first_target(), "/debug/querylog");
}

TEST(FetchQuerylogLines, ReopensWhenTheClientTimeOutCutsTheStream) {
  // The first stream stays open after a line and a half; the short
  // time-out cuts it and the reader opens a second one, which ends.
  LogServer srv({"first\nhal", "second\n"}, true);
  auto db = vitess::NewVitessDB(srv.address());
  ASSERT_TRUE(db.ok());
  LinesQueue lines(kLinesQueueCapacity);
  Status st;
  auto task = sync::StartTask("reader", [&] {
    // The 300 ms time-out cuts the held-open first stream; the reader must reopen instead of
    // returning.
    st = fetchQuerylogLines(**db, lines, std::chrono::milliseconds(300));
    lines.Close();
  });
  EXPECT_EQ(Drain(lines), (std::vector<std::string>{"first\n", "second\n"}));
  task->Wait();
  EXPECT_EQ(st.message(), "EOF");
  // Two connections: the cut stream and the second, which ends with EOF.
  EXPECT_EQ(srv.accepted(), 2);
}

TEST(FetchQuerylogLines, OverlongLinesAreDroppedWhole) {
  // The long line is only 10 bytes over the limit; the lines on either side of it must still
  // arrive.
  std::string body = "a\n" + std::string(kMaxLineBytes + 10, 'x') + "\nb\n";
  LogServer srv({body}, false);
  auto db = vitess::NewVitessDB(srv.address());
  ASSERT_TRUE(db.ok());
  LinesQueue lines(kLinesQueueCapacity);
  Status st;
  auto task = sync::StartTask("reader", [&] {
    st = fetchQuerylogLines(**db, lines);
    lines.Close();
  });
  EXPECT_EQ(Drain(lines), (std::vector<std::string>{"a\n", "b\n"}));
  task->Wait();
  EXPECT_FALSE(st.ok());
}

TEST(FetchQuerylogLines, FailureToOpenIsReturned) {
  LogServer srv({}, false);
  auto db = vitess::NewVitessDB(srv.address());
  ASSERT_TRUE(db.ok());
  LinesQueue lines(kLinesQueueCapacity);
  // With no bodies the first connection gets a 500, which is returned at once and queues nothing.
  EXPECT_EQ(fetchQuerylogLines(**db, lines).message(), "HTTP 500");
  EXPECT_FALSE(lines.TryRecv());
}

}  // namespace
}  // namespace tw::querylog

namespace tw::querylog {
namespace {

// The simulator's generated stream, read and parsed by the agent's own
// reader and parser: every class of line the mix holds comes through.
TEST_F(UtcZone, SimulatorFirehoseThroughReaderAndParser) {
  for (const char* kind : {"vtgate", "vttablet-master"}) {
    const int port = xnet::testing::FreePort();
    // The simulator script is found under the test source root, or the working directory when it
    // is unset.
    const char* root = std::getenv("TW_TEST_SOURCE_DIR");
    xnet::testing::Child sim(std::vector<std::string>{
        "/usr/bin/python3", std::string(root ? root : ".") + "/tools/vitess-sim/vitess_sim.py",
        "--kind", kind, "--port", std::to_string(port), "--querylog-rate", "20000",
        "--querylog-mode", "firehose"});
    ASSERT_TRUE(sim.WaitListening(port));
    auto db = vitess::NewVitessDB("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(db.ok());
    CapturedLog log;
    LinesQueue lines(kLinesQueueCapacity);
    query::QueryEventQueue events(0);
    auto reader = sync::StartTask("reader", [&] {
      // Closing the client below is how this test ends the stream, so the
      // error the reader returns then says nothing about the lines read.
      static_cast<void>(fetchQuerylogLines(**db, lines));
      lines.Close();
    });
    const bool tablet = std::string_view(kind) != "vtgate";
    auto parser = sync::StartTask("parser", [&] { parseQuerylogLines(tablet, lines, events); });

    std::size_t n = 0, unsupported = 0, unknown = 0, blank = 0, truncated = 0, tagged = 0;
    // 3000 events are enough for the mix to contain every class of line counted below.
    while (n < 3000) {
      std::optional<query::QueryEventBatch> b = events.Recv();
      // A closed queue before 3000 events means the reader or parser stopped early.
      ASSERT_TRUE(b);
      for (const query::QueryEventPtr& e : *b) {
        ++n;
        unsupported += e->Error() == "VT_UNSUPPORTED";
        unknown += e->Error() == "VT_UNKNOWN";
        blank += e->User() == "blank_user";
        truncated += e->DigestIsTruncated();
        tagged += !e->Tags().empty();
        EXPECT_NE(e->Timestamp(), sync::TimePoint{});
      }
    }
    (*db)->Close();  // ends the stream: the reader returns, the parser drains
    // The remaining events are drained so the parser can finish its last sends and close the
    // queue.
    while (events.Recv()) {
    }
    reader->Wait();
    parser->Wait();
    EXPECT_GT(unsupported, 0u) << kind;
    EXPECT_GT(unknown, 0u) << kind;
    EXPECT_GT(blank, 0u) << kind;
    EXPECT_GT(truncated, 0u) << kind;
    EXPECT_GT(tagged, 0u) << kind;
    // No warning means every simulated line had a known action and a layout this agent knows.
    EXPECT_EQ(log.Messages("WARN"), "") << kind;
  }
}

}  // namespace
}  // namespace tw::querylog
