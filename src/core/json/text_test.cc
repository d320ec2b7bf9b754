/*
 * Compares float text, string literals and Base64 against golden files, one case per line, with
 * each input written in hex so any byte or bit pattern can be given.
 */
#include "core/json/text.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/json/golden_lines.h"

namespace tw::json {
namespace {

using testing::Fields;
using testing::FromHex;
using testing::ReadLines;

// Every line: 64-bit pattern in hex, then the encoder's text or "error".
TEST(JsonFloat, MatchesReferenceEncoder) {
  for (const std::string& line : ReadLines("tests/golden/json/floats.txt")) {
    SCOPED_TRACE(line);
    auto f = Fields(line, 1);
    ASSERT_EQ(f.size(), 2u);
    // The double is built from its exact 64-bit pattern with memcpy, so negative zero and each NaN
    // pattern reach FormatFloat unchanged.
    const std::uint64_t bits = std::stoull(f[0], nullptr, 16);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    auto got = FormatFloat(v);
    // An expected text that starts with "error" is "error " plus the message; AppendFloat must
    // then refuse too and leave the existing "x" untouched.
    if (f[1].rfind("error", 0) == 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().kind(), ErrorKind::kInvalid);
      EXPECT_EQ("error " + got.status().message(), f[1]);
      std::string out = "x";
      EXPECT_FALSE(AppendFloat(out, v));
      EXPECT_EQ(out, "x");
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, f[1]);
    }
  }
}

// Every line: input bytes in hex, then the quoted literal.
TEST(JsonString, MatchesReferenceEncoder) {
  for (const std::string& line : ReadLines("tests/golden/json/strings.txt")) {
    SCOPED_TRACE(line);
    auto f = Fields(line, 1);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(QuoteString(FromHex(f[0])), f[1]);
  }
}

TEST(JsonBase64, MatchesReferenceCodec) {
  for (const std::string& line : ReadLines("tests/golden/json/base64.txt")) {
    SCOPED_TRACE(line);
    auto f = Fields(line, 3);
    // "enc" lines give bytes and the quoted Base64; the other lines give encoded input, then "ok"
    // with the decoded bytes in hex, or the error message.
    if (f[0] == "enc") {
      std::string out = "\"";
      AppendBase64(out, FromHex(f[1]));
      out += "\"";
      EXPECT_EQ(out, f[2]);
      continue;
    }
    ASSERT_EQ(f.size(), 4u);
    auto got = DecodeBase64(FromHex(f[1]));
    if (f[2] == "ok") {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, FromHex(f[3]));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), f[3]);
    }
  }
}

}  // namespace
}  // namespace tw::json
