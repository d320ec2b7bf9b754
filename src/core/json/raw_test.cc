/*
 * Checks raw-value compaction and first-value measuring against golden lines and fixed error
 * texts, then drives a Writer through nested containers, keys, numbers, Base64 and raw values, and
 * one NaN to see its separators, escaping and first-error rule.
 */
#include "core/json/raw.h"

#include <gtest/gtest.h>

#include "core/json/golden_lines.h"
#include "core/json/writer.h"

namespace tw::json {
namespace {

using testing::Fields;
using testing::FromHex;
using testing::ReadLines;

// Every line: raw input in hex, then "ok" and the encoder's output, or "err".
TEST(JsonCompact, MatchesReferenceEncoder) {
  for (const std::string& line : ReadLines("tests/golden/json/compact.txt")) {
    SCOPED_TRACE(line);
    auto f = Fields(line, 2);
    // The non-empty prefix shows that AppendCompact appends after existing text rather than
    // replacing it, and that a failed call leaves that text as it was.
    std::string out = "prefix";
    Status st = AppendCompact(out, FromHex(f[0]));
    if (f[1] == "ok") {
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(out, "prefix" + f[2]);
    } else {
      EXPECT_FALSE(st.ok());
      EXPECT_EQ(st.kind(), ErrorKind::kInvalid);
      EXPECT_EQ(out, "prefix") << "nothing is appended on error";
    }
  }
}

// Each message names the offending character and where the scanner was; a control byte is shown in
// escaped form, so byte 0x01 reads '\x01'.
TEST(JsonCompact, ErrorTexts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(AppendCompact(out, c.in).message(), c.want) << c.in;
  }
}

// Twenty thousand open brackets must end in the depth error rather than deep recursion, while five
// thousand balanced levels must still pass, so the limit lies between those two depths.
TEST(JsonCompact, DeepNestingIsRefusedNotOverflowed) {
  std::string deep(20000, '[');
  std::string out;
  EXPECT_EQ(AppendCompact(out, deep).message(), "exceeded max depth");
  // The same out string is reused here; only the status of this second call is checked.
  deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(AppendCompact(out, deep).ok());
}

// A stream reader takes the first value and leaves what follows.
TEST(JsonFirstValue, Lengths) {
  // The expected lengths count one white-space byte after the value when one follows: two spaces
  // plus seven bytes plus one space give 10, and "[1]" plus its newline gives 4.
  struct Case {
    const char* in;
    long want;  // -1: error
    const char* error;
  } cases[] = {
      {"{\"a\":1}", 7, ""},
      {"  {\"a\":1} trailing", 10, ""},
      {"[1]\n[2]", 4, ""},
      {"", -1, "EOF"},
      {" \n\t", -1, "EOF"},
      {"{\"a\":", -1, "unexpected EOF"},
      {"{\"a\" 1}", -1, "invalid character '1' after object key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = FirstValueLength(c.in);
    if (c.want < 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(static_cast<long>(*got), c.want);
    }
  }
  // Only input of nothing but white space yields kClosed; a value cut short or malformed yields
  // kInvalid, so a stream reader can tell a clean end from a broken one.
  EXPECT_TRUE(FirstValueLength("").status().is(ErrorKind::kClosed));
}

TEST(JsonWriter, PlacesSeparatorsAndKeepsFirstError) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Uint(1);
  w.Int(-2);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("b<");
  w.UintText(18446744073709551615u);
  w.Key("c");
  w.Bytes("abc");
  w.Key("d");
  w.Raw(" [ 1 , \"<\" ] ");
  w.EndObject();
  EXPECT_EQ(w.text(),
            R"({"a":[1,-2,{},[]],"b\u003c":"18446744073709551615","c":"YWJj","d":[1,"\u003c"]})");
  EXPECT_TRUE(w.status().ok());

  // The NaN is the first failure, so the later invalid raw "{" does not replace it, and Take
  // reports only the float error.
  Writer bad;
  bad.BeginArray();
  bad.Float(0.0 / 0.0);
  bad.Raw("{");
  bad.EndArray();
  auto r = std::move(bad).Take();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace tw::json
