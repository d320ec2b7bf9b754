/*
 * Runs an LRU set of capacity 2 through adds, an eviction, a refresh and an explicit removal,
 * checking the order that String reports.
 */
#include "agents/proto/utils/u64lru/u64lru.h"

#include <gtest/gtest.h>

namespace tw::u64lru {
namespace {

TEST(Lru, PushRefreshEvict) {
  Lru lru(2);
  EXPECT_EQ(lru.Push(1), std::make_pair(uint64_t{0}, kAdded));
  EXPECT_EQ(lru.Push(2), std::make_pair(uint64_t{0}, kAdded));
  EXPECT_EQ(lru.Push(3), std::make_pair(uint64_t{1}, kEvicted));
  EXPECT_EQ(lru.String(), "3 2");
  // A refresh keeps the value from being the next one out.
  EXPECT_EQ(lru.Push(2), std::make_pair(uint64_t{0}, kPresent));
  EXPECT_EQ(lru.String(), "2 3");
  // After the refresh, 3 is the oldest value and goes out.
  EXPECT_EQ(lru.Push(4), std::make_pair(uint64_t{3}, kEvicted));
  EXPECT_TRUE(lru.Evict(2));
  EXPECT_FALSE(lru.Evict(2));
  EXPECT_EQ(lru.String(), "4");
  EXPECT_EQ(lru.Len(), 1u);
  EXPECT_EQ(lru.Cap(), 2u);
  // Evicting 2 freed a slot, so nothing is evicted.
  EXPECT_EQ(lru.Push(5).second, kAdded);
  EXPECT_EQ(lru.String(), "5 4");
}

}  // namespace
}  // namespace tw::u64lru
