#include "agents/proto/utils/u64dllist/u64dllist.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/errors/errors.h"

namespace tw::u64dllist {
namespace {

// Values from front to back, walking next; checks the prev links agree.
std::vector<uint64_t> Values(const List& l) {
  std::vector<uint64_t> out;
  if (l.IsEmpty()) return out;
  uint32_t idx = l.Front();
  for (uint32_t n = 0; n < l.Len(); ++n) {
    out.push_back(l.At(idx).val);
    EXPECT_EQ(l.At(l.At(idx).next).prev, idx);
    idx = l.At(idx).next;
  }
  EXPECT_EQ(idx, l.Front()) << "not circular";
  return out;
}

TEST(List, PushRemoveMove) {
  List l(3);
  const uint32_t a = l.PushBack(10);
  EXPECT_EQ(l.At(a).prev, a);  // alone: its own neighbour
  EXPECT_EQ(l.At(a).next, a);
  const uint32_t b = l.PushBack(20);
  const uint32_t c = l.PushBack(30);
  EXPECT_TRUE(l.IsFull());
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{10, 20, 30}));
  // The front of a full list becomes the back by advancing the front.
  l.MoveToBack(a);
  EXPECT_EQ(l.Front(), b);
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{20, 30, 10}));
  l.MoveToBack(c);  // a middle node
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{20, 10, 30}));
  l.MoveToBack(c);  // already the back
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{20, 10, 30}));
  EXPECT_EQ(l.Remove(b), 20u);  // the front
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{10, 30}));
  EXPECT_EQ(l.SpaceLeft(), 1u);
  EXPECT_THROW(l.Remove(b), Failure);
  EXPECT_EQ(l.Remove(a), 10u);
  EXPECT_EQ(l.Remove(c), 30u);
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.Front(), kNone);
  EXPECT_THROW(l.Remove(c), Failure);
}

TEST(List, ForceBackEvictsTheFront) {
  List l(2);
  EXPECT_EQ(l.ForceBack(1).evicted_index, kNone);
  l.ForceBack(2);
  const auto f = l.ForceBack(3);
  EXPECT_NE(f.evicted_index, kNone);
  EXPECT_EQ(f.evicted_value, 1u);
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{2, 3}));
  // Reused nodes keep the list consistent over many turns.
  for (uint64_t v = 4; v < 100; ++v) l.ForceBack(v);
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{98, 99}));
  l.Init();
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_THROW(List(0), Failure);
}

}  // namespace
}  // namespace tw::u64dllist
