#include "core/polytick/polytick.h"

#include <bit>
#include <utility>

#include "core/errors/errors.h"
#include "core/sync/select.h"
#include "core/sync/task.h"

namespace tw::polytick {

// ---- Subscriber ----

bool Subscriber::MovingAverage::AddSample(bool consumed) {
  val = (val << 1) | (consumed ? 1u : 0u);
  if (samples < 31) {
    ++samples;
    return false;
  }
  return true;
}

uint32_t Subscriber::MovingAverage::PercentSuccess() const {
  return static_cast<uint32_t>(std::popcount(val)) * 100 / 32;
}

Subscriber::Subscriber(std::shared_ptr<Ticker> owner, std::string name, uint64_t dropped)
    : owner_(std::move(owner)), name_(std::move(name)), dropped_(dropped) {}

void Subscriber::CloseLocked() {
  if (ch_closed_) return;
  ch_closed_ = true;
  ch_.Close();
}

sync::Chan<Tick>& Subscriber::C() {
  std::lock_guard<std::mutex> lk(owner_->mu_);
  started_ = true;
  return ch_;
}

void Subscriber::Nuke() {
  std::lock_guard<std::mutex> lk(owner_->mu_);
  CloseLocked();
}

void Subscriber::NukeOnDroppedRate(int rate) {
  std::lock_guard<std::mutex> lk(owner_->mu_);
  last_tick_lost_ = false;
  if (rate < 1 || rate > 99) {
    min_success_pct_ = 0;
    success_pct_.reset();
    return;
  }
  min_success_pct_ = static_cast<uint32_t>(100 - rate);
  success_pct_ = MovingAverage{0, 0};  // (clang cannot default-construct it through optional here)
}

bool Subscriber::NukedByDroppedRate() {
  std::lock_guard<std::mutex> lk(owner_->mu_);
  return nuked_by_lost_ticks_;
}

void Subscriber::SetPeriod(int64_t period, int64_t offset) {
  std::lock_guard<std::mutex> lk(owner_->mu_);
  bool changed;
  if (period < 1) {
    changed = true;
    period_ = 0;
    ticks_to_skip_ = -1;
  } else {
    changed = period != period_;
    period_ = period;
    ticks_to_skip_ = (offset >= 0 && offset < period) ? period - offset - 1 : 0;
  }
  // A tick queued under the old period would arrive out of phase with the
  // new one; it is withdrawn and stands in for the first tick to skip.
  if (changed && started_ && !ch_closed_ && ch_.TryRecv() && ticks_to_skip_ > 0) {
    --ticks_to_skip_;
  }
}

void Subscriber::Unsubscribe() {
  Ticker& t = *owner_;
  std::lock_guard<std::mutex> lk(t.mu_);
  if (!unsubscribed_) {
    unsubscribed_ = true;
    t.subscribers_.erase(name_);
  }
  CloseLocked();
  t.MaybeFinishLocked();
}

// ---- Ticker ----

Ticker::Ticker(sync::Duration period, sync::Duration offset, sync::Clock& clock)
    : period_(period), offset_(offset), clock_(clock) {}

std::shared_ptr<Ticker> Ticker::New(sync::Duration period, sync::Duration offset,
                                    sync::Clock& clock) {
  if (period <= sync::Duration::zero()) throw Failure("polytick: ticker period must be positive");
  std::shared_ptr<Ticker> t(new Ticker(period, offset, clock));
  t->driver_done_ = sync::StartTask("polytick", [t] { t->Drive(); });
  return t;
}

void Ticker::Drive() {
  const bool aligned = offset_ >= sync::Duration::zero();
  if (aligned) {
    // Wait until the Unix time modulo the period equals the offset. The
    // wait ends early on Stop so that a stopped ticker never lingers.
    const sync::TimePoint now = clock_.Now();
    const sync::Duration c = now.time_since_epoch() % period_;
    if (c != offset_) {
      const sync::Duration wait = c < offset_ ? offset_ - c : offset_ + period_ - c;
      sync::Select(clock_).OnSignal(stop_, [] {}).Until(now + wait, [] {}).Wait();
    }
  }
  // The base timer: deadlines on a fixed grid from here. A driver that
  // falls behind skips the grid points it missed instead of bursting.
  sync::TimePoint next = clock_.Now() + period_;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopped_) {
      CloseAllLocked();
      return;
    }
  }
  if (aligned) Distribute(clock_.Now());
  for (;;) {
    bool stop = false;
    sync::Select(clock_).OnSignal(stop_, [&] { stop = true; }).Until(next, [] {}).Wait();
    if (stop) break;
    const sync::TimePoint now = clock_.Now();
    Distribute(now);
    next += period_;
    if (next <= now) next += ((now - next) / period_ + 1) * period_;
  }
  std::lock_guard<std::mutex> lk(mu_);
  CloseAllLocked();
}

void Ticker::Distribute(Tick t) {
  std::lock_guard<std::mutex> lk(mu_);
  if (stopped_) return;
  for (auto& [name, sp] : subscribers_) {
    Subscriber& s = *sp;
    if (!s.started_ || s.ch_closed_) continue;
    if (s.ticks_to_skip_ != 0) {
      if (s.ticks_to_skip_ > 0) --s.ticks_to_skip_;  // negative: paused
      continue;
    }
    s.ticks_to_skip_ = s.period_ - 1;
    if (s.ch_.TryRecv()) {
      ++s.dropped_;
      ++dropped_;
      if (s.min_success_pct_ > 0 && !s.last_tick_lost_) {
        s.last_tick_lost_ = true;
        if (s.success_pct_->AddSample(false) &&
            s.success_pct_->PercentSuccess() < s.min_success_pct_) {
          s.nuked_by_lost_ticks_ = true;
          s.CloseLocked();
          continue;
        }
      }
    } else if (s.min_success_pct_ > 0) {
      s.last_tick_lost_ = false;
      s.success_pct_->AddSample(true);
    }
    // Room is guaranteed: the queue holds one tick, it is empty now, and
    // only this pass (under mu_) ever puts into it.
    s.ch_.TrySend(t);
  }
}

void Ticker::CloseAllLocked() {
  for (auto& [name, s] : subscribers_) s->CloseLocked();
}

void Ticker::MaybeFinishLocked() {
  if (stopped_ && subscribers_.empty()) finish_.Raise();
}

uint64_t Ticker::Dropped() {
  std::lock_guard<std::mutex> lk(mu_);
  return dropped_;
}

std::map<std::string, uint64_t> Ticker::DroppedDetails() {
  std::lock_guard<std::mutex> lk(mu_);
  std::map<std::string, uint64_t> out;
  for (auto& [name, s] : subscribers_) out[name] = s->dropped_;
  out["ticker"] = dropped_;
  return out;
}

std::shared_ptr<Subscriber> Ticker::Subscribe(const std::string& name) {
  return SubscribeImpl(name, false);
}

std::shared_ptr<Subscriber> Ticker::DrySubscribe(const std::string& name) {
  return SubscribeImpl(name, true);
}

std::shared_ptr<Subscriber> Ticker::SubscribeImpl(const std::string& name, bool dry) {
  std::lock_guard<std::mutex> lk(mu_);
  uint64_t dropped = 0;
  auto it = subscribers_.find(name);
  if (it != subscribers_.end()) {
    Subscriber& old = *it->second;
    dropped = old.dropped_;
    // The old subscriber leaves the map here (it is replaced below), so its
    // own Unsubscribe must not remove the newcomer.
    old.unsubscribed_ = true;
    old.CloseLocked();
  }
  std::shared_ptr<Subscriber> s(new Subscriber(shared_from_this(), name, dropped));
  if (stopped_ || dry) s->CloseLocked();
  subscribers_[name] = s;
  return s;
}

bool Ticker::IsSubscribed(const std::string& name) {
  std::lock_guard<std::mutex> lk(mu_);
  return subscribers_.count(name) != 0;
}

void Ticker::Stop() {
  std::lock_guard<std::mutex> lk(mu_);
  if (stopped_) return;
  stopped_ = true;
  stop_.Raise();  // also ends the driver's wait for its next base tick
  // Closing here rather than in the driver lets consumers see the end as
  // soon as Stop returns; the driver's own pass then finds nothing open.
  CloseAllLocked();
  MaybeFinishLocked();
}

bool Ticker::Stopped() {
  std::lock_guard<std::mutex> lk(mu_);
  return stopped_;
}

std::shared_ptr<Ticker> Ticker::WithContext(std::shared_ptr<sync::Signal> done) {
  auto self = shared_from_this();
  sync::StartTask("polytick-ctx", [self, done] {
    bool cancelled = false;
    sync::Select().OnSignal(*done, [&] { cancelled = true; }).OnSignal(self->stop_, [] {}).Wait();
    if (cancelled) self->Stop();
  });
  return self;
}

}  // namespace tw::polytick
