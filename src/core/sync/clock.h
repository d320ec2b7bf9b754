// Time source for everything whose behaviour depends on time.
//
// Production code takes a Clock& (defaulting to Clock::Real()); tests pass a
// ManualClock and move time forward explicitly, so timing behaviour is
// checked in simulated time without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace tw::sync {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;

class Clock;

// What one blocked thread sleeps on. Queues and clocks notify it; the
// sleeper re-checks its own condition after every wake-up.
class Waiter {
 public:
  void Notify();
  // Sleeps until notified or until `clock` reaches `deadline` (if any).
  // Clears the notification before returning.
  void Wait(Clock& clock, std::optional<TimePoint> deadline);

 private:
  friend class RealClock;
  friend class ManualClock;
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks until `w` is notified or the clock reaches `deadline`.
  virtual void WaitUntil(Waiter& w, TimePoint deadline) = 0;

  void SleepUntil(TimePoint t);
  void SleepFor(Duration d) { SleepUntil(Now() + d); }

  // The process's wall clock.
  static Clock& Real();
};

class RealClock final : public Clock {
 public:
  TimePoint Now() override;
  void WaitUntil(Waiter& w, TimePoint deadline) override;
};

// A clock that moves only when told to. Sleepers registered with it wake
// when Advance/Set passes their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));

  TimePoint Now() override;
  void WaitUntil(Waiter& w, TimePoint deadline) override;

  void Advance(Duration d);
  void Set(TimePoint t);
  // Blocks until at least `n` threads sleep on this clock: lets a test move
  // time only once the code under test is parked at its timer.
  void BlockUntilSleepers(std::size_t n);
  std::size_t Sleepers();
  // Blocks until a thread sleeps on this clock until exactly `deadline`. A
  // sleeper count alone can be met by a sleep that is about to be cut short
  // (a waiter woken for another reason re-arms its timer).
  void BlockUntilDeadline(TimePoint deadline);
  // The earliest deadline of a sleeper, if any.
  std::optional<TimePoint> NextDeadline();

 private:
  struct Sleeper {
    Waiter* waiter;
    TimePoint deadline;
  };
  void WakeExpiredLocked();

  std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_;
  std::vector<Sleeper> sleepers_;
};

}  // namespace tw::sync
