#include "sturdily/ewma.h"

#include <gtest/gtest.h>

namespace tw::sturdily {
namespace {

TEST(VariableEWMATest, WarmsUpOnTenValuesThenDecays) {
  VariableEWMA avg(5);  // decay 1/3
  for (int i = 0; i < 10; ++i) {
    avg.Add(3);
    EXPECT_EQ(avg.Value(), 0) << "value " << i + 1 << " is still warm-up";
  }
  avg.Add(6);  // seeded with the plain mean 3, then one decay step
  EXPECT_DOUBLE_EQ(avg.Value(), 3 * (2.0 / 3) + 6.0 / 3);
  avg.Add(1);
  EXPECT_DOUBLE_EQ(avg.Value(), 4 * (2.0 / 3) + 1.0 / 3);
}

TEST(VariableEWMATest, SetEndsWarmUp) {
  VariableEWMA avg(5);
  avg.Add(100);
  avg.Set(2.5);
  EXPECT_DOUBLE_EQ(avg.Value(), 2.5);
  avg.Add(5.5);  // a normal decay step, not the end of a warm-up
  EXPECT_DOUBLE_EQ(avg.Value(), 2.5 * (2.0 / 3) + 5.5 / 3);
}

TEST(SimpleEWMATest, FirstValueSeedsThenAgeThirty) {
  SimpleEWMA avg;
  avg.Add(5);
  EXPECT_DOUBLE_EQ(avg.Value(), 5);
  avg.Add(36);
  EXPECT_DOUBLE_EQ(avg.Value(), 36 * 2.0 / 31 + 5 * 29.0 / 31);
  avg.Set(0);  // a zero value takes the next one as it is
  avg.Add(9);
  EXPECT_DOUBLE_EQ(avg.Value(), 9);
}

}  // namespace
}  // namespace tw::sturdily
