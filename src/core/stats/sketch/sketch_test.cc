/*
 * Tests the sketches against fixed tables and hand-traced cases. The cases cover prime lookup up
 * to the end of the table, row lengths and capacities derived from a requested size, exact memory
 * use, and rejection of oversized capacities. They also cover the never, perhaps and definitely
 * answers and the usage counters of each sketch type. Forced collisions come from adding the
 * product of all row lengths to a key, which lands it in the same cell of every row.
 */
#include "core/stats/sketch/sketch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::sketch {
namespace {

TEST(GetPrimesFrom, Table) {
  struct Case {
    uint32_t start;
    std::size_t count;
    std::vector<uint32_t> want;
  };
  // Starts 0 and 1 both begin with 2, and a count of 0 gives nothing. No prime lies between
  // 1,498,098 and the table limit of 1,498,112, so that case is empty.
  const Case cases[] = {
      {1, 3, {2, 3, 5}},
      {0, 1, {2}},
      {2, 2, {2, 3}},
      {10, 2, {11, 13}},
      {11, 1, {11}},
      {100, 0, {}},
      {150, 7, {151, 157, 163, 167, 173, 179, 181}},
      {1'498'098, 7, {}},
      // The table runs out: only six primes lie between here and its end.
      {1'497'984, 7, {1'497'997, 1'498'001, 1'498'009, 1'498'027, 1'498'073, 1'498'097}},
      {1'498'027, 7, {1'498'027, 1'498'073, 1'498'097}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetPrimesFrom(c.start, c.count), c.want) << c.start << " x" << c.count;
  }
}

// Cross-checks the sieve against trial division for 50 primes from several starts, including one
// so close to the table's end that fewer may be found.
TEST(GetPrimesFrom, AgreesWithTrialDivision) {
  auto prime = [](uint32_t n) {
    if (n < 2) return false;
    for (uint32_t d = 2; d * d <= n; ++d)
      if (n % d == 0) return false;
    return true;
  };
  for (uint32_t start : {0u, 997u, 65'521u, 1'000'000u, 1'497'000u}) {
    std::vector<uint32_t> want;
    for (uint32_t n = start; want.size() < 50 && n < kPrimeTableLimit; ++n)
      if (prime(n)) want.push_back(n);
    EXPECT_EQ(GetPrimesFrom(start, 50), want) << start;
  }
}

TEST(Sizes, RowsAndCapacity) {
  struct Case {
    uint64_t n;
    uint32_t first, last, capacity;
  };
  // For 7500, 75000 / 7 rounds up to 10,715, and the next prime is 10,723. The capacity is then
  // (10,723 * 7 + 9) / 10 = 7507.
  const Case cases[] = {
      {100, 149, 179, 105},
      {7500, 10'723, 10'781, 7507},
      {1'000'000, 1'428'587, 1'428'671, 1'000'011},
  };
  for (const auto& c : cases) {
    auto s = Set::New(c.n);
    ASSERT_TRUE(s.ok()) << c.n;
    EXPECT_EQ(s->RowLength(0), c.first);
    EXPECT_EQ(s->RowLength(6), c.last);
    EXPECT_EQ(s->capacity(), c.capacity);
  }
  auto s = Set::New(100);
  const uint32_t want[] = {149, 151, 157, 163, 167, 173, 179};
  for (std::size_t r = 0; r < kRows; ++r) EXPECT_EQ(s->RowLength(r), want[r]);
}

// The sum of the seven row lengths is the cell count; Set and LastSeen32 use 4-byte cells and
// LastSeen32P 8-byte cells.
TEST(Sizes, ExactMemory) {
  // Seven rows of cells, 4 bytes each (8 for the variant with check values).
  const uint64_t cells = 1'428'587ull + 1'428'593 + 1'428'601 + 1'428'613 + 1'428'631 +
                         1'428'649 + 1'428'671;
  auto rows = RowLengths(1'000'000);
  ASSERT_TRUE(rows.ok());
  uint64_t sum = 0;
  for (uint32_t l : *rows) sum += l;
  EXPECT_EQ(sum, cells);
  EXPECT_EQ(Set::New(1'000'000)->Bytes(), cells * 4);
  EXPECT_EQ(LastSeen32::New(1'000'000)->Bytes(), cells * 4);
  EXPECT_EQ(LastSeen32P::New(1'000'000)->Bytes(), cells * 8);
}

TEST(Sizes, UnsupportedCapacityFails) {
  // The last one wraps to 4 when multiplied by 10.
  for (uint64_t n : {uint64_t{2'000'000}, kMaxCapacity + 1, uint64_t{1} << 40,
                     uint64_t{1'844'674'407'370'955'162}}) {
    auto s = Set::New(n);
    ASSERT_FALSE(s.ok()) << n;
    EXPECT_EQ(s.status().message(), "NewSketch unsupported size");
    EXPECT_FALSE(LastSeen32::New(n).ok());
    EXPECT_FALSE(LastSeen32P::New(n).ok());
  }
  EXPECT_TRUE(Set::New(kMaxCapacity).ok());
}

TEST(Set, CheckValues) {
  EXPECT_EQ(CheckValue(0), 0x89A50209u);
  // The low half of 1 << 32 is 0, so the check value falls back to the high half, which is 1.
  EXPECT_EQ(CheckValue(uint64_t{1} << 32), 1u);
  EXPECT_EQ(CheckValue(0x1234'5678'0000'0009ull), 9u);
}

TEST(Set, UpdateLookupReset) {
  auto s = *Set::New(100);
  EXPECT_EQ(s.Lookup(42), kNeverSeen);
  EXPECT_EQ(s.Update(42), kNeverSeen);
  EXPECT_EQ(s.Update(42), kDefinitelySeen);
  EXPECT_EQ(s.Lookup(42), kDefinitelySeen);
  EXPECT_EQ(s.Lookup(43), kNeverSeen);
  EXPECT_EQ(s.usedLower(), 1u);
  // The second Update of 42 is definitely-seen, which counts in neither counter, so both stay at
  // 1.
  EXPECT_EQ(s.usedUpper(), 1u);
  // Key 0 is stored under its constant check value, not as empty cells.
  EXPECT_EQ(s.Update(0), kNeverSeen);
  EXPECT_EQ(s.Lookup(0), kDefinitelySeen);
  s.Reset();
  EXPECT_EQ(s.Lookup(42), kNeverSeen);
  EXPECT_EQ(s.usedLower(), 0u);
}

TEST(Set, CollisionsInEveryRowArePerhapsSeen) {
  auto s = *Set::New(100);
  // A key whose cells were all written by others, none holding its check.
  uint64_t product = 1;
  for (std::size_t r = 0; r < kRows; ++r) product *= s.RowLength(r);
  // Adding the product of every row length keeps b's remainder equal to a's in each row.
  const uint64_t a = 5, b = a + product;  // same cell in every row
  ASSERT_NE(CheckValue(a), CheckValue(b));
  EXPECT_EQ(s.Update(a), kNeverSeen);
  EXPECT_EQ(s.Lookup(b), kPerhapsSeen);
  // Perhaps-seen raises only the upper counter, giving lower 1 and upper 2.
  EXPECT_EQ(s.Update(b), kPerhapsSeen);
  EXPECT_EQ(s.usedLower(), 1u);
  EXPECT_EQ(s.usedUpper(), 2u);
}

TEST(SetByte, Crc64AndMembership) {
  EXPECT_EQ(SetByte::Crc64("123456789"), 0x995DC9BBDF1939FAull);
  auto s = *SetByte::New(100);
  EXPECT_EQ(s.Update("select 1"), kNeverSeen);
  EXPECT_EQ(s.Update("select 1"), kDefinitelySeen);
  EXPECT_EQ(s.Update("select 2"), kNeverSeen);
}

TEST(LastSeen32, UpdateAndLookup) {
  auto s = *LastSeen32::New(100);
  EXPECT_EQ(s.Lookup(7), 0u);
  // The first write finds empty cells, so it returns false; the second finds all seven occupied.
  EXPECT_FALSE(s.Update(7, 100));
  EXPECT_EQ(s.Lookup(7), 100u);
  EXPECT_TRUE(s.Update(7, 200));
  EXPECT_EQ(s.Lookup(7), 200u);
  auto copy = s;  // shares the cells
  copy.Update(8, 300);
  EXPECT_EQ(s.Lookup(8), 300u);
  // A collision in one row makes that cell newer; the minimum stays right.
  s.Update(7 + s.Bytes(), 999);  // arbitrary other key
  EXPECT_LE(s.Lookup(7), 999u);
  s.Reset();
  // Reset through s also clears the copy, since both share the same rows.
  EXPECT_EQ(copy.Lookup(7), 0u);
}

TEST(LastSeen32P, TimesNeverGoBack) {
  auto s = *LastSeen32P::New(100);
  // Normalise turns the time 0 into 1, which then becomes firstValue and the stored time.
  EXPECT_EQ(s.LookupAndUpdate(7, 0), std::make_pair(uint32_t{0}, kNeverSeen));
  EXPECT_EQ(s.firstValue(), 1u);
  EXPECT_EQ(s.Lookup(7), std::make_pair(uint32_t{1}, kDefinitelySeen));
  // The answer reports the time stored before this call, 1, and 50 is written afterwards.
  EXPECT_EQ(s.LookupAndUpdate(7, 50), std::make_pair(uint32_t{1}, kDefinitelySeen));
  // Older than the last value written: stored as the last value.
  EXPECT_EQ(s.Update(9, 10), kNeverSeen);
  EXPECT_EQ(s.lastValue(), 50u);
  EXPECT_EQ(s.Lookup(9), std::make_pair(uint32_t{50}, kDefinitelySeen));
  EXPECT_EQ(s.Update(9, 60), kDefinitelySeen);
  // Keys 7 and 9 were each new once; the repeat writes were definitely-seen and counted in neither
  // counter.
  EXPECT_EQ(s.usedLower(), 2u);
  s.Reset();
  EXPECT_EQ(s.Lookup(9), std::make_pair(uint32_t{0}, kNeverSeen));
  EXPECT_EQ(s.firstValue(), 0u);
  EXPECT_EQ(s.lastValue(), 0u);
}

TEST(LastSeen32P, CollisionReportsOldestTime) {
  auto s = *LastSeen32P::New(100);
  uint64_t product = 1;
  for (uint64_t l : {149, 151, 157, 163, 167, 173, 179}) product *= l;
  const uint64_t a = 3, b = 3 + product;  // share every cell, differ in the low half
  ASSERT_NE(a & 0xFFFFFFFF, b & 0xFFFFFFFF);
  s.Update(a, 10);
  EXPECT_EQ(s.Lookup(b), std::make_pair(uint32_t{10}, kPerhapsSeen));
  // The oldest time, 10, is reported before 20 overwrites every shared cell. a counted as
  // never-seen and b as perhaps-seen, which makes the upper count 2.
  EXPECT_EQ(s.LookupAndUpdate(b, 20), std::make_pair(uint32_t{10}, kPerhapsSeen));
  EXPECT_EQ(s.usedUpper(), 2u);
}

TEST(String, RowsInOrder) {
  // ceil(10 / 7) = 2, so the rows are the first seven primes and the capacity is (14 + 9) / 10 =
  // 2.
  auto s = *Set::New(1);  // rows 2, 3, 5, 7, 11, 13, 17
  s.Update(3);
  const std::string text = s.String();
  EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
            "Modulus 2: [0 3]\nModulus 3: [3 0 0]\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
}

}  // namespace
}  // namespace tw::sketch
