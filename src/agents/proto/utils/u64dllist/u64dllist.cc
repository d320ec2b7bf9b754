/*
 * Keeps values in a preallocated node array linked into a circle, with first_idx_ marking the
 * front. The back is always the front's prev, so adding at the back or moving the front there
 * needs no search. freelist_ holds the unused indices from position length_ on: PushBack takes the
 * one at length_, and Remove puts the freed index back just below it.
 */
#include "agents/proto/utils/u64dllist/u64dllist.h"

#include "core/errors/errors.h"

namespace tw::u64dllist {

List::List(uint32_t capacity) : capacity_(capacity) {
  if (capacity == 0) throw Failure("invalid list capacity");
  node_.resize(capacity);
  freelist_.resize(capacity);
  Init();
}

// Every index becomes free in order, so a fresh list hands out 0, 1, 2 and so on. Values and prev
// links are left as they were.
void List::Init() {
  for (uint32_t i = 0; i < capacity_; ++i) {
    freelist_[i] = i;
    node_[i].next = kNone;
  }
  first_idx_ = kNone;
  length_ = 0;
}

// Splices idx between the current back and the front, which makes it the new back.
void List::LinkAtBack(uint32_t idx) {
  if (first_idx_ == kNone) {
    node_[idx].prev = node_[idx].next = idx;
    first_idx_ = idx;
    return;
  }
  const uint32_t back = node_[first_idx_].prev;
  node_[idx].prev = back;
  node_[idx].next = first_idx_;
  node_[back].next = idx;
  node_[first_idx_].prev = idx;
}

// Leaves the links of idx itself untouched; Remove marks it free afterwards.
void List::Unlink(uint32_t idx) {
  Node& n = node_[idx];
  if (n.next == idx) {  // the only node
    first_idx_ = kNone;
    return;
  }
  node_[n.prev].next = n.next;
  node_[n.next].prev = n.prev;
  if (first_idx_ == idx) first_idx_ = n.next;
}

uint32_t List::PushBack(uint64_t value) {
  if (IsFull()) throw Failure("PushBack into a full list");
  const uint32_t idx = freelist_[length_++];
  node_[idx].val = value;
  LinkAtBack(idx);
  return idx;
}

uint64_t List::Remove(uint32_t idx) {
  if (length_ == 0 || idx >= capacity_ || node_[idx].next == kNone) {
    throw Failure("Remove and item not present");
  }
  // With capacity 3 and all slots used, removing index 1 stores 1 at freelist_[2], so the next
  // PushBack reuses it.
  freelist_[--length_] = idx;
  Unlink(idx);
  node_[idx].next = kNone;
  return node_[idx].val;
}

void List::MoveToBack(uint32_t idx) {
  if (idx == Back()) return;
  if (idx == first_idx_) {
    // On a circle, advancing the front makes the old front the back.
    first_idx_ = node_[idx].next;
    return;
  }
  Unlink(idx);
  LinkAtBack(idx);
}

List::Forced List::ForceBack(uint64_t value) {
  Forced f{};
  if (IsFull()) {
    f.evicted_index = first_idx_;
    f.evicted_value = Remove(first_idx_);
  }
  f.index = PushBack(value);
  return f;
}

}  // namespace tw::u64dllist
