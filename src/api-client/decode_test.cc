/*
 * Checks the decoders against golden tables recorded from a reference decoder, then pins exact
 * error messages, the rule that a syntax error changes nothing, and list handling. Each table
 * row's input is decoded and then encoded again, so one comparison covers both which members were
 * taken and how they were stored.
 */
#include <gtest/gtest.h>

#include <functional>

#include "api-client/codec.h"
#include "core/json/golden_lines.h"

namespace tw::apiclient {
namespace {

using json::testing::Fields;
using json::testing::FromHex;
using json::testing::ReadLines;

// Decodes `in` into a fresh value, as the reference decoder did, and returns
// (ok, the value encoded again).
template <typename T>
std::pair<bool, std::string> RoundTrip(const std::string& in, T value = T{}) {
  // value arrives by copy, so each row starts from the given initial state. The status is returned
  // rather than asserted because rows also record failures.
  Status st = Decode(in, value);
  auto out = Encode(value);
  EXPECT_TRUE(out.ok()) << out.status().message();
  // An encode failure fails the test and yields an empty text for the comparison.
  return {st.ok(), out.ok() ? *out : ""};
}

// Each table line: the input in hex, whether the reference decoder reported
// an error, and what it decoded, encoded again.
TEST(RecordsDecode, MatchesReferenceDecoder) {
  const std::map<std::string, std::function<std::pair<bool, std::string>(const std::string&)>>
      kinds = {
          // The reference decodes the answers into an existing empty map.
          {"string_map",
           [](const std::string& in) {
             // Starting from a present empty map, a null body resets it to absent and encodes as
             // null, while {} stays a present empty map.
             return RoundTrip(in, std::optional<StringMap>(StringMap{}));
           }},
          {"int_map",
           [](const std::string& in) {
             std::optional<IntMap> m = IntMap{};
             Status st = Decode(in, m);
             // Integers are not a record member type; spell the map out here.
             std::string out = "null";
             // Entries come out in key order, with a comma before every entry but the first (out
             // holds only "{" before it), so {"b":2,"a":1} gives {"a":1,"b":2}. An absent map
             // gives null.
             if (m) {
               out = "{";
               for (const auto& [k, v] : *m)
                 out +=
                     (out.size() > 1 ? "," : "") + json::QuoteString(k) + ":" + std::to_string(v);
               out += "}";
             }
             return std::pair<bool, std::string>{st.ok(), out};
           }},
          {"query_sample", [](const std::string& in) { return RoundTrip<QuerySample>(in); }},
          {"agent_status", [](const std::string& in) { return RoundTrip<AgentStatus>(in); }},
          {"event", [](const std::string& in) { return RoundTrip<Event>(in); }},
          {"query", [](const std::string& in) { return RoundTrip<Query>(in); }},
          {"tags_payload", [](const std::string& in) { return RoundTrip<TagsPayload>(in); }},
          {"config_data", [](const std::string& in) { return RoundTrip<ConfigData>(in); }},
          {"agent_feature", [](const std::string& in) { return RoundTrip<AgentFeature>(in); }},
          {"assert", [](const std::string& in) { return RoundTrip<Assert>(in); }},
      };
  for (const auto& [kind, run] : kinds) {
    // Each kind reads its own table file, decode_<kind>.txt.
    for (const std::string& line : ReadLines("tests/golden/apirecords/decode_" + kind + ".txt")) {
      auto f = Fields(line, 2);
      // Every row must split into exactly three fields; otherwise the table is malformed and the
      // test stops.
      ASSERT_EQ(f.size(), 3u) << line;
      const std::string in = FromHex(f[0]);
      SCOPED_TRACE(kind + ": " + in);
      auto [ok, out] = run(in);
      // The expected text is compared even when decoding failed, since decoding goes on past a
      // wrong-kind member.
      EXPECT_EQ(ok, f[1] == "ok");
      EXPECT_EQ(out, f[2]);
    }
  }
}

TEST(RecordsDecode, ErrorsAndEmptyBodies) {
  StringMap m{{"kept", "1"}};
  Status st = Decode("", m);
  EXPECT_TRUE(st.is(ErrorKind::kClosed)) << "an empty body is told apart from a bad one";
  EXPECT_EQ(st.message(), "EOF");
  // Truncated and malformed bodies fail before any value is built, so the map's single entry
  // survives both.
  EXPECT_EQ(Decode("{\"a\":", m).message(), "unexpected EOF");
  EXPECT_EQ(Decode("{\"a\" 1}", m).message(), "invalid character '1' after object key");
  EXPECT_EQ(m, (StringMap{{"kept", "1"}})) << "a syntax error decodes nothing";

  EXPECT_EQ(Decode("{\"a\":1,\"b\":\"x\"}", m).message(),
            "json: cannot unmarshal number into map value of type string");
  // a's number is stored as the empty string, while b and the existing key are still kept.
  EXPECT_EQ(m, (StringMap{{"a", ""}, {"b", "x"}, {"kept", "1"}}));
  EXPECT_TRUE(Decode("null", m).ok());
  EXPECT_TRUE(m.empty());

  QuerySample s;
  // A bad quoted id still lets db be filled in.
  EXPECT_EQ(Decode(R"({"query":"12x","db":"d"})", s).message(),
            "json: invalid use of ,string struct tag, trying to unmarshal \"12x\" into "
            "QuerySample.query");
  EXPECT_EQ(s.Database, "d");
  EXPECT_EQ(Decode(R"({"text":"YQ="})", s).message(), "illegal base64 data at input byte 3");
  EXPECT_EQ(Decode(R"({"ts":-1})", s).message(),
            "json: cannot unmarshal number into QuerySample.ts of type uint32");
}

TEST(RecordsDecode, ListsOfRecords) {
  std::vector<QuerySample> samples;
  // The trailing space after the array is ignored.
  ASSERT_TRUE(Decode(R"([{"query":"1","text":"YWJj"},{"query":"2","plan":"p"}] )", samples).ok());
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].Query, 1u);
  EXPECT_EQ(samples[0].Text, "abc");
  EXPECT_EQ(samples[1].Plan, "p");
  // [] empties a list that held two samples.
  ASSERT_TRUE(Decode("[]", samples).ok());
  EXPECT_TRUE(samples.empty());
  std::vector<Query> queries;
  // An object is not a list, so this body fails.
  EXPECT_FALSE(Decode("{}", queries).ok());
}

}  // namespace
}  // namespace tw::apiclient
