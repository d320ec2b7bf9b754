#include "core/sync/select.h"

#include <atomic>

namespace tw::sync {

namespace {
// Spreads the first case tried, so one busy queue cannot starve the others.
std::atomic<std::size_t> g_rotation{0};
}  // namespace

bool Select::FireReady() {
  const std::size_t n = cases_.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (cases_[(rotation_ + i) % n]->TryFire()) return true;
  }
  return false;
}

bool Select::Poll() {
  rotation_ = g_rotation.fetch_add(1, std::memory_order_relaxed);
  if (FireReady()) return true;
  if (deadline_ && clock_.Now() >= *deadline_) {
    if (on_deadline_) on_deadline_();
    return true;
  }
  return false;
}

void Select::Wait() {
  if (Poll()) return;
  Waiter w;
  for (auto& c : cases_) c->source().Attach(&w);
  bool fired = false;
  while (!fired) {
    // Re-check after attaching: a value that arrived in between has already
    // notified the waiter, so the wait below returns at once.
    fired = Poll();
    if (!fired) w.Wait(clock_, deadline_);
  }
  for (auto& c : cases_) c->source().Detach(&w);
}

}  // namespace tw::sync
