/*
 * Tests the sample-stream Decoder end to end. Streams come either from files under
 * testdata/sniffer or from the helpers in testing/encode.h, and DecodeAll feeds them through a
 * MemorySource, calling Next until it returns an error. Decoded samples are compared by rewriting
 * them in the JSON layout of the expected files, with byte fields in base64. The tests check
 * records and final status for whole and byte-by-byte reads, that optional fields keep their
 * presence, that malformed input ends with kInvalid and a telling message, that Limits are
 * enforced, and what a cut at every offset yields.
 */
#include "agents/metricagent/sniffer/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "agents/metricagent/sniffer/testing/encode.h"
#include "core/json/text.h"

namespace tw::sniffer {
namespace {

using testing::Message;
using testing::RecordDefinition;
using testing::SampleDefinitions;
using testing::SampleMessage;
using testing::Writer;

// The root is TW_TEST_SOURCE_DIR when set, else the current directory.
std::filesystem::path TestData() {
  const char* root = std::getenv("TW_TEST_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "testdata" / "sniffer";
}

// Opens in binary mode and reads the whole file. A file that cannot be opened gives an empty
// string rather than an error, so the failure shows up later, at parsing or decoding.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Byte fields are written as base64 so that arbitrary bytes compare as ordinary JSON strings.
std::string B64(std::string_view b) {
  std::string out;
  json::AppendBase64(out, b);
  return out;
}

// A decoded record in the layout of the expected files.
nlohmann::json AsExpected(const apiclient::QuerySample& s) {
  nlohmann::json j;
  j["Query"] = s.Query;
  j["Database"] = s.Database;
  j["User"] = s.User;
  j["Origin"] = s.Origin;
  j["ApplicationName"] = s.ApplicationName;
  j["Host"] = s.Host;
  j["Ts"] = s.Ts;
  j["Latency"] = s.Latency;
  // An absent Text and an empty one both become "", so the fixtures cannot tell them apart;
  // PresenceOfPlanAndExplainError checks Text's presence instead.
  j["Text"] = B64(s.Text.value_or(""));
  j["Truncated"] = s.Truncated;
  j["SampleError"] = s.SampleError;
  j["SampleWarnings"] = s.SampleWarnings;
  // Unlike Text, Plan keeps null apart from "".
  j["Plan"] = s.Plan ? nlohmann::json(*s.Plan) : nlohmann::json(nullptr);
  j["FailedRules"] = nlohmann::json::array();
  // An absent FailedRules and an empty list both give [].
  for (const auto& r : s.FailedRules.value_or(std::vector<apiclient::RuleResult>{})) {
    j["FailedRules"].push_back({{"Id", r.Id}, {"Message", r.Message}});
  }
  // Stays null unless the sample carries an ExplainError, even one whose fields are all zero.
  j["ExplainError"] = nullptr;
  if (s.ExplainError) {
    j["ExplainError"] = {{"Code", s.ExplainError->Code},
                         {"CodeStr", s.ExplainError->CodeStr},
                         {"Message", s.ExplainError->Message}};
  }
  j["ConnectionId"] = s.ConnectionId;
  j["Internal"] = nlohmann::json::object();
  // Internal values are bytes, so each is base64 like Text.
  for (const auto& [k, v] : s.Internal) j["Internal"][k] = B64(v);
  j["TextEmptyReason"] = s.TextEmptyReason;
  return j;
}

// The records decoded before the stream ended, and the status of the call that ended it.
struct Outcome {
  std::vector<apiclient::QuerySample> records;
  Status end;
};

// Keeps a sample only when Next returns OK, so the partial sample from the failing call is
// dropped. With chunk 1, MemorySource hands out one byte per Read.
Outcome DecodeAll(std::string_view stream, std::size_t chunk = SIZE_MAX, Limits limits = {}) {
  MemorySource source(stream, chunk);
  Decoder decoder(source, limits);
  Outcome out;
  for (;;) {
    apiclient::QuerySample s;
    out.end = decoder.Next(s);
    if (!out.end.ok()) return out;
    out.records.push_back(std::move(s));
  }
}

// Every stream Go's own encoder wrote decodes to its expected records and
// ends as expected, whether the bytes come at once or one at a time.
TEST(SampleStream, EveryFixtureDecodesToItsExpectedRecords) {
  int fixtures = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TestData())) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".expected.json")) continue;
    ++fixtures;
    const nlohmann::json expected = nlohmann::json::parse(ReadFile(entry.path()));
    const std::string stream = ReadFile(TestData() / expected.at("stream").get<std::string>());
    // SIZE_MAX delivers the stream in one Read; 1 makes every length and value arrive across many
    // Read calls.
    for (std::size_t chunk : {SIZE_MAX, std::size_t{1}}) {
      SCOPED_TRACE(name + " read " + (chunk == 1 ? "byte by byte" : "at once"));
      const Outcome got = DecodeAll(stream, chunk);
      const auto& want = expected.at("records");
      ASSERT_EQ(got.records.size(), want.size()) << got.end.message();
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(AsExpected(got.records[i]), want[i]) << "record " << i;
      }
      // An "end" of "eof" expects a clean end between messages; any other value expects a cut
      // inside one.
      if (expected.at("end") == "eof") {
        EXPECT_TRUE(got.end.is(ErrorKind::kClosed)) << got.end.message();
        EXPECT_EQ(got.end.message(), kEOF);
      } else {
        EXPECT_TRUE(got.end.is(ErrorKind::kInvalid)) << got.end.message();
        EXPECT_EQ(got.end.message(), kUnexpectedEOF);
      }
    }
  }
  // At least nine expected files must be found, so a wrong TW_TEST_SOURCE_DIR fails here instead
  // of passing with nothing checked.
  EXPECT_GE(fixtures, 9) << "fixtures missing under " << TestData();
}

// Text and bytes keep their presence apart where the stream can tell:
// a plan holding "" is present, an all-zero plan error is present.
TEST(SampleStream, PresenceOfPlanAndExplainError) {
  apiclient::QuerySample s;
  s.Query = 7;
  s.Plan = "";
  s.ExplainError = apiclient::ExplainError{};
  // A default sample follows the first, to show that presence set in one record does not carry
  // over into the next.
  const Outcome got = DecodeAll(testing::EncodeSamples({s, apiclient::QuerySample{}}));
  ASSERT_EQ(got.records.size(), 2u) << got.end.message();
  EXPECT_EQ(got.records[0].Plan, std::optional<std::string>(""));
  EXPECT_TRUE(got.records[0].ExplainError.has_value());
  EXPECT_FALSE(got.records[0].Text.has_value());
  EXPECT_FALSE(got.records[1].Plan.has_value());
  EXPECT_FALSE(got.records[1].ExplainError.has_value());
}

// A record that needs a nested type of arbitrary depth to skip.
std::string DeepStream(int depth) {
  // Type 66 is a record whose only field, Next, is of type 66 itself, so the value alone decides
  // how deep the nesting goes.
  std::string s = RecordDefinition(65, "QuerySample", {{"Query", 3}, {"Deep", 66}});
  s += RecordDefinition(66, "Node", {{"Next", 66}});
  Writer v;
  // Worked for depth 3: this Uint(1) opens the first Node through Deep, the loop opens two more,
  // three zeros close the Nodes, and the last zero closes the sample.
  v.Int(65).Uint(1).Uint(5).Uint(1);  // Query = 5, then field 1
  // Starts at 1 because the sample's Deep field already opened the first Node.
  for (int i = 1; i < depth; ++i) v.Uint(1);  // each Node's Next
  for (int i = 0; i < depth; ++i) v.Uint(0);  // each Node's end
  v.Uint(0);
  return s + Message(v.str());
}

// Broken or hostile input ends the stream with an error, never a crash,
// an endless loop or an allocation the input did not pay for.
TEST(SampleStream, BadInputEndsTheStream) {
  const std::string defs = SampleDefinitions();
  apiclient::QuerySample one;
  one.Query = 1;
  one.Text = "SELECT 1";
  // The "extra bytes" case drops this message's first byte, its one-byte length, and wraps the
  // rest again with a trailing zero, so the message holds one byte more than the record uses.
  const std::string good = SampleMessage(one);
  struct Case {
    const char* name;
    std::string stream;
    const char* error;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {"garbage", "\x05hello world", "unknown type id"},
      {"empty message", std::string("\x00", 1), "empty message"},
      {"length of gigabytes", std::string("\xfc\x40\x00\x00\x00", 5), "over the limit"},
      {"length of 9 bytes", std::string("\xf7\x01", 2), "bad message length"},
      {"value of an undefined type", defs + Message(Writer().Int(90).Uint(0).str()),
       "unknown type id 90"},
      {"field of an undefined type",
       RecordDefinition(65, "QuerySample", {{"Query", 3}, {"Odd", 77}}) +
           Message(Writer().Int(65).Uint(2).Uint(0).Uint(0).str()),
       "unknown type id 77"},
      {"known field of an undefined type",
       RecordDefinition(65, "QuerySample", {{"FailedRules", 70}}) +
           Message(Writer().Int(65).Uint(0).str()),
       "unknown type id 70"},
      {"field of the wrong type",
       RecordDefinition(65, "QuerySample", {{"Query", 6}}) + Message(Writer().Int(65).Uint(0).str()),
       "field \"Query\" has an unexpected type"},
      {"no field in common",
       RecordDefinition(65, "Other", {{"A", 3}}) + Message(Writer().Int(65).Uint(0).str()),
       "none of the sample's fields"},
      {"type defined twice", defs + SampleDefinitions(), "type 65 defined twice"},
      {"reserved type id", RecordDefinition(16, "X", {{"A", 3}}), "reserved type id 16"},
      {"field number past the record", defs + Message(Writer().Int(65).Uint(19).Uint(0).str()),
       "field number out of range"},
      {"string longer than its message", defs + Message(Writer().Int(65).Uint(2).Uint(100).str()),
       "unexpected EOF"},
      {"Ts over 32 bits",
       defs + Message(Writer().Int(65).Uint(7).Uint(1ull << 32).Uint(0).str()), "Ts out of range"},
      {"plan holding a record",
       defs + Message(Writer().Int(65).Uint(13).Bytes("main.Note").Int(66).Uint(1).Uint(0).Uint(0).str()),
       "plan holds a \"main.Note\""},
      {"extra bytes after a record", defs + Message(good.substr(1) + std::string(1, '\0')),
       "extra data after a record"},
      {"nesting without end", DeepStream(200), "nested too deep"},
      {"cut in the length", defs + "\xfe\x01", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = DecodeAll(c.stream);
    // Every case fails inside the first record or before it, so no record may come out.
    EXPECT_TRUE(got.records.empty());
    EXPECT_TRUE(got.end.is(ErrorKind::kInvalid)) << got.end.message();
    EXPECT_THAT(got.end.message(), ::testing::HasSubstr(c.error));
  }
  // Nesting within the bound is fine.
  const Outcome shallow = DecodeAll(DeepStream(50));
  ASSERT_EQ(shallow.records.size(), 1u) << shallow.end.message();
  EXPECT_EQ(shallow.records[0].Query, 5u);
}

// A stream cut anywhere yields the records before the cut, then one error;
// only a cut between messages is a clean end.
TEST(SampleStream, CutAnywhere) {
  // Fills a string, a list and a map, so the cuts fall inside each kind of value.
  apiclient::QuerySample s;
  s.Query = 99;
  s.Plan = "plan";
  s.FailedRules = std::vector<apiclient::RuleResult>{{"r", "m"}};
  s.Internal = {{"k", "v"}};
  const std::string defs = SampleDefinitions();
  const std::string record = SampleMessage(s);
  const std::string stream = defs + record + record;
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    const Outcome got = DecodeAll(std::string_view(stream).substr(0, cut));
    // A record counts only when its whole message is present. The first is complete once the cut
    // reaches the definitions plus one record. The second never is, since the cut stops before the
    // end of the stream.
    const std::size_t whole = cut < defs.size() + record.size() ? 0 : 1;
    ASSERT_EQ(got.records.size(), whole) << "cut at " << cut;
    // Cuts within the definitions are not checked for their end, since they may fall between two
    // definition messages or inside one.
    if (cut <= defs.size()) continue;  // the definitions are five messages
    // Past the definitions, only the cut right after the first record falls between messages.
    const bool boundary = cut == defs.size() + record.size();
    EXPECT_EQ(got.end.message(), boundary ? kEOF : kUnexpectedEOF) << "cut at " << cut;
  }
}

// The decoder's memory follows what arrives, whatever the counts claim;
// and the size and count limits hold.
TEST(SampleStream, Limits) {
  // 100 bytes of Text cannot fit in a 64-byte message.
  Limits small;
  small.max_message = 64;
  apiclient::QuerySample big;
  big.Text = std::string(100, 'x');
  EXPECT_THAT(DecodeAll(testing::EncodeSamples({big}), SIZE_MAX, small).end.message(),
              ::testing::HasSubstr("over the limit of 64"));

  // The sample's definitions hold more than three types, so they go over this limit.
  Limits few;
  few.max_types = 3;
  EXPECT_THAT(DecodeAll(SampleDefinitions(), SIZE_MAX, few).end.message(),
              ::testing::HasSubstr("too many type definitions"));

  // A list claiming 2^60 elements in a short message.
  std::string defs = SampleDefinitions();
  // The claimed count has nothing behind it, so decoding must run out of message and end with
  // unexpected EOF rather than reserve memory for the count.
  const Outcome lying =
      DecodeAll(defs + Message(Writer().Int(65).Uint(14).Uint(1ull << 60).Uint(0).str()));
  EXPECT_EQ(lying.end.message(), kUnexpectedEOF);
}

}  // namespace
}  // namespace tw::sniffer
