/*
 * Checks that NewGeneric reads only the leading version of kernel-release style texts and rejects
 * bad ones with one fixed message, and that Compare orders components as numbers.
 */
#include "core/version/version.h"

#include <gtest/gtest.h>

namespace tw::version {
namespace {

TEST(Version, GenericReadsTheLeadingComponents) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: invalid
  };
  const Case cases[] = {
      {"4.15.0-112-generic", "4.15.0"},
      {"2.6.32-504.el6.x86_64", "2.6.32"},
      {"5.10", "5.10.0"},
      {"6", "6.0.0"},
      {"3.0.0\n", "3.0.0"},
      {"9999.0.1", "9999.0.1"},
      {"1.2.3.4", "1.2.3"},
      {"10000.1.1", nullptr},
      {"4..1", nullptr},
      {"", nullptr},
      {"generic", nullptr},
  };
  // SCOPED_TRACE puts the input text into every failure, because all cases share this loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Version> v = NewGeneric(c.text);
    if (c.want == nullptr) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.status().message(), "invalid version string '" + std::string(c.text) + "'");
    } else {
      ASSERT_TRUE(v.ok()) << v.status().message();
      EXPECT_EQ(v->String(), c.want);
    }
  }
}

TEST(Version, ComparesComponentsNumerically) {
  // 3.10 is newer than 3.9: a plain text comparison would say otherwise.
  EXPECT_GT(Compare({3, 10, 0}, {3, 9, 0}), 0);
  // The major component decides before the larger patch: 2.6.32 is older than 3.0.0.
  EXPECT_LT(Compare({2, 6, 32}, {3, 0, 0}), 0);
  EXPECT_EQ(Compare({3, 0, 0}, {3, 0, 0}), 0);
  EXPECT_GT(Compare({4, 15, 0}, {3, 0, 0}), 0);
}

}  // namespace
}  // namespace tw::version
