// A circular doubly linked list of 64-bit values in a fixed array, with a
// free list: nothing is allocated after creation. The front is the oldest
// value, the back (the front's prev) the newest.
#pragma once

#include <cstdint>
#include <vector>

namespace tw::u64dllist {

inline constexpr uint32_t kNone = 0xFFFFFFFF;

class List {
 public:
  // Capacity 0 is a programming error ("invalid list capacity").
  explicit List(uint32_t capacity);

  // Empties the list.
  void Init();
  // Adds a value at the back; the list must not be full.
  uint32_t PushBack(uint64_t value);
  // Unlinks a node in use and returns its value; a free node is a
  // programming error ("Remove and item not present").
  uint64_t Remove(uint32_t index);
  // Makes the node the newest.
  void MoveToBack(uint32_t index);
  struct Forced {
    uint32_t index;
    uint32_t evicted_index = kNone;  // kNone: nothing evicted
    uint64_t evicted_value = 0;
  };
  // PushBack, removing the front first when the list is full.
  Forced ForceBack(uint64_t value);

  bool IsEmpty() const { return length_ == 0; }
  bool IsFull() const { return length_ == capacity_; }
  uint32_t SpaceLeft() const { return capacity_ - length_; }
  uint32_t Len() const { return length_; }
  uint32_t Cap() const { return capacity_; }
  uint32_t Front() const { return first_idx_; }
  uint32_t Back() const { return first_idx_ == kNone ? kNone : node_[first_idx_].prev; }

  struct Node {
    uint64_t val = 0;
    uint32_t prev = 0;
    uint32_t next = kNone;  // kNone: free
  };
  const Node& At(uint32_t index) const { return node_[index]; }

 private:
  void LinkAtBack(uint32_t index);
  void Unlink(uint32_t index);

  std::vector<Node> node_;
  std::vector<uint32_t> freelist_;  // from position length_ on: the free indices
  uint32_t first_idx_ = kNone;
  uint32_t length_ = 0;
  uint32_t capacity_;
};

}  // namespace tw::u64dllist
