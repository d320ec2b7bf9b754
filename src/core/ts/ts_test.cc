/*
 * Checks second truncation and its 32-bit wrap, the epoch mapping of Time, and exact hash-derived
 * offsets of RandomlyWithinNext. It also checks that results stay inside the window, repeat for
 * equal inputs and that an empty window is rejected.
 */
#include "core/ts/ts.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/errors/errors.h"

namespace tw::ts {
namespace {

using std::chrono::seconds;

TEST(Ts, NowTruncatesTheClockToWholeSeconds) {
  // 999ms past a second still reports that second.
  sync::ManualClock clock(sync::TimePoint(seconds(1'700'000'000)) + std::chrono::milliseconds(999));
  EXPECT_EQ(Now(clock), 1'700'000'000u);
  // Beyond 2^32 seconds the count wraps instead of saturating.
  clock.Set(sync::TimePoint(seconds((int64_t{1} << 32) + 5)));
  EXPECT_EQ(Now(clock), 5u);
}

TEST(Ts, TimeIsSecondsAfterTheEpochInUtc) {
  EXPECT_EQ(Time(0).time_since_epoch().count(), 0);
  const std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(Time(86'400 + 3'661)));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  EXPECT_EQ(tm.tm_year + 1900, 1970);
  EXPECT_EQ(tm.tm_yday, 1);
  EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 3'661);
  // Arithmetic on Ts wraps at 2^32.
  Ts t = 0xffffffffu;
  t += 2;
  EXPECT_EQ(t, 1u);
}

TEST(Ts, RandomlyWithinNextMatchesMd5OfBigEndianSecond) {
  // Expected values computed independently from MD5 of the 4 big-endian
  // bytes of t+seed.
  struct Case {
    Ts t;
    uint32_t n;
    std::optional<uint32_t> seed;
    Ts want;
  };
  // For 0xffffffff with seed 1, t+seed wraps to 0 and hashes like the t=0 case to offset 44;
  // 0xffffffff+44 then wraps to 43.
  const Case cases[] = {
      {1'700'000'040u, 60, std::nullopt, 1'700'000'076u},
      {1'700'000'040u, 60, 12345u, 1'700'000'059u},
      {0, 60, std::nullopt, 44},
      {0xfffffff0u, 60, std::nullopt, 4'294'967'287u},
      {0xffffffffu, 60, 1u, 43},  // t+seed wraps to 0, and so does the result
      {1'700'000'040u, 1, 7u, 1'700'000'040u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RandomlyWithinNext(c.t, c.n, c.seed), c.want) << c.t << " n=" << c.n;
  }
}

TEST(Ts, RandomlyWithinNextStaysInItsWindow) {
  for (Ts t = 1'700'000'000u; t < 1'700'000'000u + 600; t += 60) {
    for (uint32_t seed = 0; seed < 50; ++seed) {
      const Ts r = RandomlyWithinNext(t, 60, seed);
      EXPECT_GE(r, t);
      EXPECT_LE(r, t + 59);
      EXPECT_EQ(r, RandomlyWithinNext(t, 60, seed));
    }
    // A one-second window can only return t itself.
    EXPECT_EQ(RandomlyWithinNext(t, 1, 99), t);
  }
  EXPECT_THROW(RandomlyWithinNext(1, 0), Failure);
}

}  // namespace
}  // namespace tw::ts
