// The query-log lines of every Vitess release the agent knows, from v4 to
// v23: layouts told apart by their field count, bind variables in all
// three forms, and the same statement giving the same family whichever
// release logged it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/tw-vitess-metrics/querylog/querylog.h"
#include "agents/tw-vitess-metrics/querylog/testing/fixtures.h"
#include "core/digest/digest.h"
#include "core/digest/settings.h"
#include "core/ident/ident.h"
#include "core/sync/task.h"
#include "log/log.h"
#include "log/testing/capture_sink.h"

namespace tw::querylog {
namespace {

using testing::FixtureLines;
using testing::UtcZone;

struct Split {
  explicit Split(const std::string& line) { SplitLine(line, fields); }
  Args args() const { return Args(fields.data() + 1, fields.size() - 1); }
  std::vector<std::string_view> fields;
};

query::QueryEventPtr Decode(bool tablet, const std::string& line) {
  Split s(line);
  return tablet ? decodeExecuteActionVttablet(s.args()) : decodeExecuteActionVtgate(s.args());
}

// The lines Vitess's own tests expect its loggers to write: one record
// (no user, no error, one second and a microsecond, no rows) in each
// release's layout and bind-variable form.
TEST_F(UtcZone, EveryReleaseLayoutDecodesTheSameRecord) {
  struct Case {
    const char* file;
    bool tablet;
    const char* layout;
  };
  const Case cases[] = {
      {"vtgate_v4.0.0.txt", false, "v3-v6"},         {"vtgate_v8.0.0.txt", false, "v7-v14"},
      {"vtgate_v11.0.0-rc1.txt", false, "v7-v14"},   {"vtgate_v19.0.0.txt", false, "v16-v20"},
      {"vtgate_v20.0.0.txt", false, "v16-v20"},      {"vtgate_v23.0.0.txt", false, "v23+"},
      {"vttablet_v4.0.0.txt", true, "v3-v10"},       {"vttablet_v11.0.0-rc1.txt", true, "v11-v22"},
      {"vttablet_v19.0.0.txt", true, "v11-v22"},     {"vttablet_v23.0.0.txt", true, "v23+"},
  };
  const sync::TimePoint end(std::chrono::seconds(1483232524) + std::chrono::microseconds(1));
  for (const Case& c : cases) {
    for (const std::string& line : FixtureLines(std::string("from_vitess_tests/") + c.file)) {
      SCOPED_TRACE(std::string(c.file) + ": " + line);
      Split s(line);
      EXPECT_EQ(LayoutOf(c.tablet, s.args().size()), c.layout);
      query::QueryEventPtr e = Decode(c.tablet, line);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Error(), "");  // a vttablet error read from the wrong field was "VT_UNKNOWN"
      EXPECT_EQ(e->User(), "blank_user");
      EXPECT_EQ(e->Timestamp(), end);
      EXPECT_EQ(e->Duration(), std::chrono::nanoseconds(1'000'001'000));
      EXPECT_EQ(e->AffectedRows(), 0u);
      EXPECT_FALSE(e->DigestIsTruncated());  // no placeholders in these statements
      EXPECT_TRUE(e->Text().starts_with("sql")) << e->Text();
    }
  }
}

// A capture of a real v21-v22 router's log file: normalised statements
// with column-named arguments, type comments and JSON-like values.
TEST_F(UtcZone, RealCaptureOfAModernRouter) {
  const std::vector<std::string> lines =
      FixtureLines("real_captures/vtgate_v21-22_full_excerpt.txt");
  ASSERT_EQ(lines.size(), 6u);
  struct Case {
    int line;  // 1-based
    const char* joined;  // what the digest is taken from
    const char* text;    // empty: not checked
    bool truncated;
  };
  const Case cases[] = {
      {3,
       "select customer_id, customer_pincode from customers where customer_name = ?",
       R"(select customer_id, customer_pincode from customers where customer_name = "Alice")",
       false},
      {4,
       "select c.customer_id, p.area_name from customers as c join pincode_areas as p on "
       "c.customer_pincode = p.pincode",
       "select c.customer_id, p.area_name from customers as c join pincode_areas as p on "
       "c.customer_pincode = p.pincode",
       false},
      {5,
       "select c.customer_id, c.customer_name, sum(o.order_amount) as total_amount from "
       "customers as c join orders as o on c.customer_id = o.customer_id group by "
       "c.customer_id, c.customer_name order by total_amount desc limit ?",
       "", false},
      {6,
       "select DATE_FORMAT(order_date, ?) as `month`, count(distinct customer_id) as "
       "unique_customers, count(*) as total_orders, sum(order_amount) as total_sales from "
       "orders group by `month` order by `month` asc",
       R"(select DATE_FORMAT(order_date, "%Y-%m") as `month`, count(distinct customer_id) as unique_customers, count(*) as total_orders, sum(order_amount) as total_sales from orders group by `month` order by `month` asc)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Split s(lines[c.line - 1]);
    EXPECT_EQ(LayoutOf(false, s.args().size()), "v21-v22");
    query::QueryEventPtr e = decodeExecuteActionVtgate(s.args());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Digest(), digest::Digest(c.joined, digest::ProcessFlags()).digest);
    if (*c.text != 0) {
      EXPECT_EQ(e->Text(), c.text);
    }
    EXPECT_EQ(e->DigestIsTruncated(), c.truncated);
    EXPECT_EQ(e->Origin(), "127.0.0.1:60335");
    EXPECT_EQ(e->Error(), "");
  }
  // The bulk insert keeps every argument's value.
  query::QueryEventPtr insert = Decode(false, lines[1]);
  ASSERT_NE(insert, nullptr);
  EXPECT_FALSE(insert->DigestIsTruncated());
  EXPECT_EQ(insert->Text().find("/* INT64 */"), std::string::npos);
  // Redacted values leave the text with its placeholders, marked so; the
  // family is the same as with the values.
  for (const std::string& line : FixtureLines("real_captures/vtgate_v21-22_redacted.txt")) {
    query::QueryEventPtr e = Decode(false, line);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->DigestIsTruncated());
  }
  query::QueryEventPtr redacted =
      Decode(false, FixtureLines("real_captures/vtgate_v21-22_redacted.txt")[1]);
  EXPECT_EQ(redacted->Digest(),
            digest::Digest("select * from corder where sku != ? and order_id = ?",
                           digest::ProcessFlags())
                .digest);
}

// The same workload logged by a v4, a v19 and a v23 router (and a v19 and
// a v23 tablet): each statement gets one digest, query id, verb and tags.
TEST_F(UtcZone, SameStatementSameFamilyWhicheverReleaseLoggedIt) {
  struct Pair {
    const char* a_file;
    int a_line;
    const char* b_file;
    int b_line;
    bool tablet;
  };
  const Pair pairs[] = {
      // ":vtg1" then, ":customer_id /* INT64 */" now
      {"vtgate.txt", 1, "vtgate_v23.txt", 1, false},
      {"vtgate.txt", 1, "vtgate_v19.txt", 1, false},
      {"vtgate.txt", 2, "vtgate_v23.txt", 2, false},
      // a bulk insert with a type comment after every argument
      {"vtgate.txt", 5, "vtgate_v23.txt", 4, false},
      {"vtgate_v19.txt", 3, "vtgate_v23_full.txt", 4, false},
      {"vttablet_v19.txt", 1, "vttablet_v23.txt", 1, true},
      {"vttablet_v19.txt", 2, "vttablet_v23_full.txt", 3, true},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string(p.a_file) + ":" + std::to_string(p.a_line) + " vs " + p.b_file +
                 ":" + std::to_string(p.b_line));
    query::QueryEventPtr a = Decode(p.tablet, FixtureLines(p.a_file)[p.a_line - 1]);
    query::QueryEventPtr b = Decode(p.tablet, FixtureLines(p.b_file)[p.b_line - 1]);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->Digest(), b->Digest());
    EXPECT_EQ(a->QueryID(), b->QueryID());
    EXPECT_EQ(a->Verb(), b->Verb());
    ASSERT_EQ(a->Tags().size(), b->Tags().size());
    for (std::size_t i = 0; i < a->Tags().size(); ++i) {
      EXPECT_EQ(a->Tags()[i].Name, b->Tags()[i].Name);
      EXPECT_EQ(a->Tags()[i].Value, b->Tags()[i].Value);
    }
    EXPECT_FALSE(b->DigestIsTruncated());
  }
  // Sample texts carry the values as each release wrote them.
  EXPECT_EQ(Decode(false, FixtureLines("vtgate_v23.txt")[0])->Text(),
            "/* app=web,user=bob */ select customer_id, email from customer where customer_id = "
            "1001");
  EXPECT_EQ(Decode(false, FixtureLines("vtgate_v19.txt")[0])->Text(),
            "/* app=web,user=bob */ select customer_id, email from customer where customer_id = "
            "\"1001\"");
}

// The error text moved one field on in vttablet release 11 and the layouts
// end differently; every release's line with an error is read as one.
TEST_F(UtcZone, TabletErrorsInEveryLayout) {
  for (const char* file : {"vttablet_v23.txt", "vttablet_v23_full.txt"}) {
    SCOPED_TRACE(file);
    int errors = 0, events = 0;
    for (const std::string& line : FixtureLines(file)) {
      if (!line.starts_with("Execute")) continue;
      query::QueryEventPtr e = Decode(true, line);
      ASSERT_NE(e, nullptr) << line;
      ++events;
      if (!e->Error().empty()) {
        ++errors;
        EXPECT_NE(line.find("Duplicate entry"), std::string::npos) << line;
      }
    }
    EXPECT_GT(events, 3);
    EXPECT_EQ(errors, 1);
  }
}

class Captured {
 public:
  Captured() : out_(std::make_shared<std::string>()) {
    log::SetSink(std::make_unique<log::testing::CaptureSink>(out_));
  }
  ~Captured() { log::SetSink(nullptr); }
  std::size_t Count(std::string_view what) const {
    std::size_t n = 0;
    for (std::size_t p = out_->find(what); p != std::string::npos; p = out_->find(what, p + 1)) ++n;
    return n;
  }

 private:
  std::shared_ptr<std::string> out_;
};

std::vector<query::QueryEventPtr> Parse(bool tablet, std::vector<std::string> lines,
                                        std::vector<std::string>& layouts) {
  LinesQueue in(kLinesQueueCapacity);
  query::QueryEventQueue out(0);
  auto done = sync::StartTask("parser", [&] {
    parseQuerylogLines(tablet, in, out, [&](const std::string& l) { layouts.push_back(l); });
  });
  auto feeder = sync::StartTask("feeder", [&] {
    in.Send(std::move(lines));
    in.Close();
  });
  std::vector<query::QueryEventPtr> events;
  while (auto batch = out.Recv()) events.insert(events.end(), batch->begin(), batch->end());
  feeder->Wait();
  done->Wait();
  return events;
}

// An upgrade in the middle of the stream is reported once; a layout no
// release wrote is decoded from the shared fields, warned about once and
// reported, and a line too short for any stays an error of its own.
TEST_F(UtcZone, LayoutChangesAndUnknownLayouts) {
  const std::string v4 = FixtureLines("vtgate.txt")[0];
  const std::string v23 = FixtureLines("vtgate_v23.txt")[0];
  std::string future = v23;
  future.insert(future.size() - 1, "\t\"new\"\t7");  // two fields more than v23
  {
    Captured log;
    std::vector<std::string> layouts;
    auto events = Parse(false, {v4, v4, v23, v23, future, future, future, v23}, layouts);
    EXPECT_EQ(events.size(), 8u);
    EXPECT_EQ(layouts,
              (std::vector<std::string>{"v3-v6", "v23+", "unknown (28 fields)", "v23+"}));
    EXPECT_EQ(log.Count("match no vtgate release"), 1u);
    EXPECT_EQ(events[4]->Digest(), events[3]->Digest());
  }
  // A vttablet layout of the future: the error is the quoted field where
  // either layout has had it.
  std::string tablet_future = FixtureLines("vttablet_v23.txt")[6];  // the duplicate-key error
  ASSERT_NE(tablet_future.find("Duplicate entry"), std::string::npos);
  tablet_future.insert(tablet_future.size() - 1, "x\t");
  {
    Captured log;
    std::vector<std::string> layouts;
    auto events = Parse(true, {tablet_future, FixtureLines("vttablet_v23.txt")[0]}, layouts);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->Error(), "VT_UNKNOWN");
    EXPECT_EQ(events[1]->Error(), "");
    EXPECT_EQ(layouts, (std::vector<std::string>{"unknown (23 fields)", "v23+"}));
    EXPECT_EQ(log.Count("match no vttablet release"), 1u);
  }
}

// A process started with --querylog-format=json writes one object a line:
// each gives the event of the same record in the text format.
TEST_F(UtcZone, JsonLinesGiveTheEventsOfTextLines) {
  struct Case {
    const char* json;
    const char* text;
    bool tablet;
  };
  const Case cases[] = {{"vtgate_v23_json.txt", "vtgate_v23.txt", false},
                        {"vttablet_v23_json.txt", "vttablet_v23.txt", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::vector<std::string> layouts;
    const auto from_json = Parse(c.tablet, FixtureLines(c.json), layouts);
    const auto from_text = Parse(c.tablet, FixtureLines(c.text), layouts);
    EXPECT_EQ(layouts.front(), "json");
    ASSERT_EQ(from_json.size(), from_text.size());
    ASSERT_GT(from_json.size(), 3u);
    for (std::size_t i = 0; i < from_json.size(); ++i) {
      const auto& j = *from_json[i];
      const auto& t = *from_text[i];
      SCOPED_TRACE(t.Text());
      EXPECT_EQ(j.Digest(), t.Digest());
      EXPECT_EQ(j.QueryID(), t.QueryID());
      EXPECT_EQ(j.Text(), t.Text());
      EXPECT_EQ(j.User(), t.User());
      EXPECT_EQ(j.Origin(), t.Origin());
      EXPECT_EQ(j.Timestamp(), t.Timestamp());
      EXPECT_EQ(j.Duration(), t.Duration());
      EXPECT_EQ(j.AffectedRows(), t.AffectedRows());
      EXPECT_EQ(j.Error(), t.Error());
    }
  }
  // v19 wrote some durations with an exponent.
  std::vector<std::string> layouts;
  const auto v19 = Parse(false, FixtureLines("vtgate_v19_json.txt"), layouts);
  ASSERT_EQ(v19.size(), 2u);
  EXPECT_EQ(v19[0]->Duration(), std::chrono::microseconds(1183));
  EXPECT_EQ(v19[0]->Digest(), Decode(false, FixtureLines("vtgate_v19.txt")[0])->Digest());
  // A line that is no JSON object (the process escapes some bytes in a way
  // JSON has not) is dropped with one warning.
  Captured log;
  const std::string broken = "{\"Method\": \"Execute\", \"SQL\": \"select \\x00\"}\n";
  EXPECT_EQ(
      Parse(false, {broken, broken, FixtureLines("vtgate_v23_json.txt")[0]}, layouts).size(),
      1u);
  EXPECT_EQ(log.Count("no JSON object"), 1u);
}

}  // namespace
}  // namespace tw::querylog
