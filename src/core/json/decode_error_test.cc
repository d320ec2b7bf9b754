#include "core/json/decode_error.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::json {
namespace {

// Broken documents whose token in error is (or starts with) a secret: the
// message keeps the position and the kind of error, never the secret.
TEST(DecodeErrorText, KeepsPositionAndKindButNotTheToken) {
  struct Case {
    std::string doc;
    const char* kind;  // a piece of the decoder's description that must stay
  };
  const Case cases[] = {
      {"{\"api-token\":\"MARKs3cr3t\n\"}", "control character U+000A"},
      {"{\"pass\":\"MARKs3cr3t", "missing closing quote"},
      {"{\"pass\":\"MARKs3cr3t\\q\"}", "after backslash"},
      {"{\"pass\":\"MARKs3cr3t\xff\"}", "UTF-8"},
      {"{\"pass\":\"MARKs3cr3t\\u12\"}", "\\u"},
      {"{\"pass\":\"MARKs3cr3t\\ud800\"}", "surrogate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string text;
    try {
      nlohmann::json parsed = nlohmann::json::parse(c.doc);
      (void)parsed;
      FAIL() << "parsed";
    } catch (const nlohmann::json::exception& e) {
      ASSERT_NE(std::string(e.what()).find("MARK"), std::string::npos)
          << "the case does not exercise an echoed token: " << e.what();
      text = DecodeErrorText(e);
    }
    EXPECT_EQ(text.find("MARK"), std::string::npos) << text;
    EXPECT_EQ(text.find("json.exception"), std::string::npos) << text;
    EXPECT_NE(text.find("parse error at line "), std::string::npos) << text;
    EXPECT_NE(text.find(c.kind), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tw::json
