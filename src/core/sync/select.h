// Select: wait on several queues, signals and one timer at once; exactly
// one ready case runs its handler.
//
//   sync::Select(clock)
//       .Recv(ticks, [&](std::optional<Tick> t) { ... })   // nullopt: closed
//       .OnSignal(stop, [&] { ... })
//       .After(std::chrono::seconds(5), [&] { ... })
//       .Wait();
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/sync/chan.h"
#include "core/sync/clock.h"
#include "core/sync/signal.h"

namespace tw::sync {

class Select {
 public:
  explicit Select(Clock& clock = Clock::Real()) : clock_(clock) {}

  // The handler receives the value, or nothing when the queue is closed and
  // drained (a closed queue is always ready).
  template <typename T>
  Select& Recv(Chan<T>& ch, std::function<void(std::optional<T>)> fn) {
    cases_.push_back(std::make_unique<RecvCase<T>>(ch, std::move(fn)));
    return *this;
  }
  Select& OnSignal(Signal& s, std::function<void()> fn) {
    return Recv<Unit>(s.chan(), [fn = std::move(fn)](std::optional<Unit>) { fn(); });
  }
  // The timer case: fires when the clock reaches `deadline`. One per Select;
  // a later call replaces the earlier one.
  Select& Until(TimePoint deadline, std::function<void()> fn) {
    deadline_ = deadline;
    on_deadline_ = std::move(fn);
    return *this;
  }
  Select& After(Duration d, std::function<void()> fn) {
    return Until(clock_.Now() + d, std::move(fn));
  }

  // Blocks until one case is ready and runs its handler.
  void Wait();
  // Runs a ready case's handler without blocking; false when none is ready.
  bool Poll();

 private:
  struct Case {
    virtual ~Case() = default;
    virtual Selectable& source() = 0;
    // Takes a value (or notices the close) and runs the handler; false when
    // the case is not ready.
    virtual bool TryFire() = 0;
  };
  template <typename T>
  struct RecvCase final : Case {
    RecvCase(Chan<T>& c, std::function<void(std::optional<T>)> f) : ch(c), fn(std::move(f)) {}
    Selectable& source() override { return ch; }
    bool TryFire() override {
      if (auto v = ch.TryRecv()) {
        fn(std::move(v));
        return true;
      }
      if (ch.drained()) {
        fn(std::nullopt);
        return true;
      }
      return false;
    }
    Chan<T>& ch;
    std::function<void(std::optional<T>)> fn;
  };

  bool FireReady();

  Clock& clock_;
  std::vector<std::unique_ptr<Case>> cases_;
  std::optional<TimePoint> deadline_;
  std::function<void()> on_deadline_;
  std::size_t rotation_ = 0;
};

}  // namespace tw::sync
