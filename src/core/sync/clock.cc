/*
 * Puts each blocked thread to sleep on its own Waiter: Notify sets fired_ under the waiter's
 * mutex, and the clock's WaitUntil decides how a deadline ends the sleep. RealClock relies on a
 * condition-variable timed wait. ManualClock instead records the waiter with its deadline in
 * sleepers_, and Advance or Set notifies those whose deadline is reached. changed_ wakes test
 * threads that wait for sleepers to register or leave.
 */
#include "core/sync/clock.h"

#include <algorithm>

namespace tw::sync {

void Waiter::Notify() {
  std::lock_guard<std::mutex> lk(mu_);
  fired_ = true;
  cv_.notify_all();
}

// With no deadline the clock is not involved and only Notify ends the wait.
void Waiter::Wait(Clock& clock, std::optional<TimePoint> deadline) {
  if (deadline) {
    clock.WaitUntil(*this, *deadline);
    return;
  }
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return fired_; });
  // Clearing fired_ makes the next Wait block again instead of consuming this notification twice.
  fired_ = false;
}

void Clock::SleepUntil(TimePoint t) {
  Waiter w;  // nobody else knows it: only the deadline wakes it
  while (Now() < t) WaitUntil(w, t);
}

Clock& Clock::Real() {
  // Never destroyed: detached tasks (the ticker, watchdogs) keep reading it
  // while a process that calls exit() runs its static destructors.
  static RealClock* clock = new RealClock();
  return *clock;
}

TimePoint RealClock::Now() {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

void RealClock::WaitUntil(Waiter& w, TimePoint deadline) {
  std::unique_lock<std::mutex> lk(w.mu_);
  // Returns on a notification or at the deadline; fired_ is cleared either way so a stale
  // notification cannot cut the next wait short.
  w.cv_.wait_until(lk, deadline, [&] { return w.fired_; });
  w.fired_ = false;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::Now() {
  std::lock_guard<std::mutex> lk(mu_);
  return now_;
}

void ManualClock::WaitUntil(Waiter& w, TimePoint deadline) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A deadline already reached returns at once without registering, so no sleeper entry is left
    // behind.
    if (deadline <= now_) return;
    sleepers_.push_back({&w, deadline});
    // Wakes BlockUntilSleepers and BlockUntilDeadline callers waiting to see this sleeper.
    changed_.notify_all();
  }
  {
    // mu_ is released before sleeping, so Advance can take mu_ and call Notify on this waiter. A
    // Notify that lands before this wait is not lost, because fired_ stays true.
    std::unique_lock<std::mutex> lk(w.mu_);
    w.cv_.wait(lk, [&] { return w.fired_; });
    w.fired_ = false;
  }
  std::lock_guard<std::mutex> lk(mu_);
  // When another source notified the waiter, its entry is still registered and is removed here.
  // When WakeExpiredLocked already erased it, the search finds nothing.
  auto it = std::find_if(sleepers_.begin(), sleepers_.end(),
                         [&](const Sleeper& s) { return s.waiter == &w; });
  if (it != sleepers_.end()) sleepers_.erase(it);
  changed_.notify_all();
}

void ManualClock::WakeExpiredLocked() {
  for (auto it = sleepers_.begin(); it != sleepers_.end();) {
    // Example: a sleeper at start+10s stays after Advance(9s) and is notified after a further
    // Advance(1s), when deadline equals now.
    if (it->deadline <= now_) {
      // Takes the waiter's mutex while mu_ is held, the same order as in WaitUntil.
      it->waiter->Notify();
      it = sleepers_.erase(it);
    } else {
      ++it;
    }
  }
  changed_.notify_all();
}

void ManualClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lk(mu_);
  now_ += d;
  WakeExpiredLocked();
}

void ManualClock::Set(TimePoint t) {
  std::lock_guard<std::mutex> lk(mu_);
  now_ = t;
  WakeExpiredLocked();
}

void ManualClock::BlockUntilSleepers(std::size_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  // Counts registered entries, which can include a sleeper about to leave after being woken for
  // another reason.
  changed_.wait(lk, [&] { return sleepers_.size() >= n; });
}

void ManualClock::BlockUntilDeadline(TimePoint deadline) {
  std::unique_lock<std::mutex> lk(mu_);
  changed_.wait(lk, [&] {
    return std::any_of(sleepers_.begin(), sleepers_.end(),
                       [&](const Sleeper& s) { return s.deadline == deadline; });
  });
}

std::size_t ManualClock::Sleepers() {
  std::lock_guard<std::mutex> lk(mu_);
  return sleepers_.size();
}

std::optional<TimePoint> ManualClock::NextDeadline() {
  std::lock_guard<std::mutex> lk(mu_);
  std::optional<TimePoint> best;
  for (const auto& s : sleepers_) {
    if (!best || s.deadline < *best) best = s.deadline;
  }
  return best;
}

}  // namespace tw::sync
