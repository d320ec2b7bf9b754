// Signal: a one-shot event (done, finish, cancel). Raising it is closing an
// empty queue, so a Signal can be waited on alone or inside a Select.
#pragma once

#include "core/sync/chan.h"

namespace tw::sync {

struct Unit {};

class Signal {
 public:
  Signal() : ch_(0) {}

  // Returns true for the call that actually raised it.
  bool Raise() { return ch_.Close(); }
  bool raised() const { return ch_.closed(); }
  void Wait() { ch_.Recv(); }
  // True when raised before `deadline`.
  bool WaitUntil(TimePoint deadline, Clock& clock = Clock::Real()) {
    Unit u;
    return ch_.RecvUntil(u, deadline, clock) == RecvStatus::kClosed;
  }
  bool WaitFor(Duration d, Clock& clock = Clock::Real()) {
    return WaitUntil(clock.Now() + d, clock);
  }

  Chan<Unit>& chan() { return ch_; }

 private:
  Chan<Unit> ch_;
};

}  // namespace tw::sync
