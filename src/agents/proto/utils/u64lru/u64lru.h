// A least-recently-used set of 64-bit values of fixed capacity.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "agents/proto/utils/u64dllist/u64dllist.h"

namespace tw::u64lru {

enum PushStatus : uint8_t {
  kAdded = 0,
  kPresent = 1,  // already known: refreshed
  kEvicted = 2,  // added, and the oldest value evicted
};

class Lru {
 public:
  explicit Lru(uint32_t capacity) : list_(capacity) { known_.reserve(capacity); }

  // Adds or refreshes `value`; returns the evicted value (0 when none).
  std::pair<uint64_t, PushStatus> Push(uint64_t value);
  // Forgets `value`; false when it was not known.
  bool Evict(uint64_t value);
  bool Contains(uint64_t value) const { return known_.count(value) != 0; }

  uint32_t Len() const { return list_.Len(); }
  uint32_t Cap() const { return list_.Cap(); }
  // The values from newest to oldest, separated by blanks.
  std::string String() const;

 private:
  u64dllist::List list_;
  std::unordered_map<uint64_t, uint32_t> known_;  // value -> node index
};

}  // namespace tw::u64lru
