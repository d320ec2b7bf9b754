#include "core/text/trim.h"

#include <gtest/gtest.h>

namespace tw::text {
namespace {

TEST(TrimSpace, UnicodeBlanksAtBothEnds) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  orders  ", "orders"},
      {"\xC2\xA0orders\xE3\x80\x80", "orders"},        // no-break space, ideographic space
      {"\xE2\x80\x8A a b \xC2\x85", "a b"},             // hair space, next line
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},               // line and paragraph separators
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},               // zero-width space is not white space
      {"\xA0x\xC2", "\xA0x\xC2"},                       // broken UTF-8 stays
      {"\xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},      // letters kept
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tw::text
