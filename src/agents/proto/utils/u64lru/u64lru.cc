/*
 * Pairs the fixed list, which keeps recency order and picks the oldest value to evict, with a map
 * from each value to its node index for lookup. Both are updated together in Push and Evict, so
 * they hold the same values.
 */
#include "agents/proto/utils/u64lru/u64lru.h"

#include "core/errors/errors.h"

namespace tw::u64lru {

std::pair<uint64_t, PushStatus> Lru::Push(uint64_t value) {
  if (auto it = known_.find(value); it != known_.end()) {
    list_.MoveToBack(it->second);
    return {0, kPresent};
  }
  // A full list drops its front, the oldest value, and that value then leaves the map too.
  const auto f = list_.ForceBack(value);
  std::pair<uint64_t, PushStatus> out{0, kAdded};
  if (f.evicted_index != u64dllist::kNone) {
    known_.erase(f.evicted_value);
    out = {f.evicted_value, kEvicted};
  }
  known_[value] = f.index;
  return out;
}

bool Lru::Evict(uint64_t value) {
  auto it = known_.find(value);
  if (it == known_.end()) return false;
  list_.Remove(it->second);
  known_.erase(it);
  return true;
}

std::string Lru::String() const {
  std::string out;
  // Walks prev links from the back for Len steps, which lists the values from newest to oldest.
  uint32_t idx = list_.Back();
  for (uint32_t n = 0; n < list_.Len(); ++n) {
    const auto& node = list_.At(idx);
    if (node.next == u64dllist::kNone) throw Failure("Get with invalid idx");
    if (n) out += ' ';
    out += std::to_string(node.val);
    idx = node.prev;
  }
  return out;
}

}  // namespace tw::u64lru
