/*
 * Checks that IDs are the first eight MD5 bytes read big-endian, and that Rand returns distinct
 * lower-case hex text twice as long as its byte count.
 */
#include "core/ident/ident.h"

#include <gtest/gtest.h>

namespace tw::ident {
namespace {

TEST(Ident, FirstEightBytesOfMd5BigEndian) {
  // md5("") = d41d8cd98f00b204e9800998ecf8427e
  EXPECT_EQ(IDFromString(""), 0xd41d8cd98f00b204ULL);
  EXPECT_EQ(IDFromString("abc"), 0x900150983cd24fb0ULL);
  const char bytes[] = {'a', 'b', 'c'};
  EXPECT_EQ(IDFromBytes(bytes, 3), IDFromString("abc"));
}

TEST(Ident, RandIsLowerHexOfTwiceTheLength) {
  std::string a = Rand(), b = Rand();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Rand(4).size(), 8u);
  // With zero bytes requested, Rand skips the random source and returns empty text.
  EXPECT_EQ(Rand(0), "");
}

}  // namespace
}  // namespace tw::ident
