// One clock for the whole agent: a Ticker ticks at a base period aligned to
// the wall clock and fans each tick out to named Subscribers.
//
// A subscriber's tick queue holds at most one tick. A tick that is still
// unconsumed when the next one is due is replaced, never queued, and counted
// as dropped (per subscriber and in total). Stopping the ticker closes every
// queue; the finish signal is raised once the ticker is stopped and every
// subscriber has unsubscribed, so shutdown can wait for all periodic tasks.
//
// A consumer task:
//   auto sub = ticker->Subscribe("getDebugVars");   // its check-in name
//   sub->SetPeriod(60, 0);                          // optional
//   auto& ticks = sub->C();
//   while (auto t = ticks.Recv()) Work(*t);        // until the queue closes
//   sub->Unsubscribe();                             // on every way out
//
// Threads: one mutex per ticker guards the ticker and all its subscribers;
// every operation below except Subscriber::Name takes it and none waits
// while holding it. Consumers read their queues without it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/sync/chan.h"
#include "core/sync/clock.h"
#include "core/sync/signal.h"

namespace tw::polytick {

// A tick carries the time at which it was distributed.
using Tick = sync::TimePoint;

class Ticker;

class Subscriber {
 public:
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Marks the subscriber started (only started subscribers get ticks) and
  // returns its tick queue, which stays valid while the Subscriber lives.
  sync::Chan<Tick>& C();
  const std::string& Name() const { return name_; }
  // Closes the queue if open; the subscriber stays subscribed.
  void Nuke();
  // Closes the queue automatically when, at a drop, fewer than 100-rate
  // percent of the last 32 outcomes were consumed ticks. A run of
  // consecutive drops counts as one failed outcome. A rate outside 1..99
  // turns the rule off.
  void NukeOnDroppedRate(int rate);
  bool NukedByDroppedRate();
  // Delivers every `period`-th base tick; with 0 <= offset < period the
  // first comes on base tick number period-offset from now (the next base
  // tick is number 1), otherwise on the next one. period < 1 pauses until
  // the next call with a positive period.
  void SetPeriod(int64_t period, int64_t offset);
  // Leaves the ticker and closes the queue. Idempotent.
  void Unsubscribe();

 private:
  friend class Ticker;

  // Outcomes of the last 32 due ticks, newest in the lowest bit.
  struct MovingAverage {
    uint32_t val = 0;
    uint32_t samples = 0;
    // True once the window is full.
    bool AddSample(bool consumed);
    uint32_t PercentSuccess() const;
  };

  Subscriber(std::shared_ptr<Ticker> owner, std::string name, uint64_t dropped);
  void CloseLocked();

  const std::shared_ptr<Ticker> owner_;
  const std::string name_;
  sync::Chan<Tick> ch_{1};
  // Guarded by owner_->mu_.
  bool started_ = false;
  bool ch_closed_ = false;
  bool unsubscribed_ = false;
  bool nuked_by_lost_ticks_ = false;
  bool last_tick_lost_ = false;
  uint64_t dropped_ = 0;
  int64_t period_ = 1;
  int64_t ticks_to_skip_ = 0;  // -1 while paused
  uint32_t min_success_pct_ = 0;
  std::optional<MovingAverage> success_pct_;
};

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  // Starts a ticker whose driver task ticks every `period` of `clock`. With
  // offset >= 0 the first tick waits until the Unix time modulo period
  // equals offset (offset == period: the next whole multiple), and one tick
  // is distributed right then; with a negative offset the first tick comes
  // one period after start-up. `clock` must outlive the ticker. A period
  // that is not positive is a programming error (throws Failure).
  static std::shared_ptr<Ticker> New(sync::Duration period, sync::Duration offset,
                                     sync::Clock& clock = sync::Clock::Real());

  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Dropped ticks of all subscribers, past and present.
  uint64_t Dropped();
  // Each current subscriber's dropped count, plus "ticker" with the total
  // (which hides a subscriber of that name).
  std::map<std::string, uint64_t> DroppedDetails();
  // A subscription whose queue is closed from the start: it never gets a
  // tick but holds back the finish signal until it unsubscribes.
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name);
  sync::Signal& FinishCh() { return finish_; }
  bool IsSubscribed(const std::string& name);
  // Raises the stop signal and closes every open queue. Idempotent.
  void Stop();
  sync::Signal& StopCh() { return stop_; }
  bool Stopped();
  // A new subscription under `name`. An earlier subscriber of that name has
  // its queue closed and leaves the map; the new one continues its dropped
  // count. After Stop the queue is closed at once.
  std::shared_ptr<Subscriber> Subscribe(const std::string& name);
  // Stops the ticker when `done` is raised (a cancellation signal).
  std::shared_ptr<Ticker> WithContext(std::shared_ptr<sync::Signal> done);

  // Raised when the driver task has returned (some time after Stop).
  sync::Signal& DriverDone() { return *driver_done_; }

 private:
  friend class Subscriber;

  Ticker(sync::Duration period, sync::Duration offset, sync::Clock& clock);
  void Drive();
  void Distribute(Tick t);
  void CloseAllLocked();
  void MaybeFinishLocked();
  std::shared_ptr<Subscriber> SubscribeImpl(const std::string& name, bool dry);

  const sync::Duration period_;
  const sync::Duration offset_;
  sync::Clock& clock_;
  sync::Signal stop_;
  sync::Signal finish_;
  std::shared_ptr<sync::Signal> driver_done_;

  std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, std::shared_ptr<Subscriber>> subscribers_;
  bool stopped_ = false;
  uint64_t dropped_ = 0;
};

}  // namespace tw::polytick
