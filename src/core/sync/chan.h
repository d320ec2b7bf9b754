// Chan<T>: the one queue type between tasks.
//
// A bounded FIFO with Go-like close semantics: it is closed only by its one
// writer (or by the clean-up); after Close, receivers drain what is left and
// then get nothing. Capacity 0 is a hand-over: Send returns only once a
// receiver has taken the value.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/sync/clock.h"

namespace tw::sync {

// The part of a queue that Select needs, independent of the element type.
class Selectable {
 public:
  virtual ~Selectable() = default;
  virtual void Attach(Waiter* w) = 0;
  virtual void Detach(Waiter* w) = 0;
};

enum class RecvStatus { kValue, kClosed, kTimeout };

template <typename T>
class Chan final : public Selectable {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room (or, with capacity 0, for a receiver to take the value).
  // Returns false, dropping the value, when the queue is or becomes closed.
  bool Send(T value) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return closed_ || HasRoomLocked(); });
    if (closed_) return false;
    PushLocked(std::move(value));
    if (capacity_ == 0) {
      const std::size_t ticket = pushed_;
      cv_.wait(lk, [&] { return taken_ >= ticket || closed_; });
    }
    return true;
  }

  // Never waits. With capacity 0 it succeeds only when a receiver is
  // already waiting.
  bool TrySend(T value) {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return false;
    if (capacity_ == 0 ? (waiting_receivers_ == 0 || !items_.empty()) : !HasRoomLocked()) {
      return false;
    }
    PushLocked(std::move(value));
    return true;
  }

  // Waits for a value; nothing once the queue is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> lk(mu_);
    ++waiting_receivers_;
    NotifyLocked();
    cv_.wait(lk, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    return PopLocked();
  }

  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> lk(mu_);
    return PopLocked();
  }

  // Waits for a value until `deadline` on `clock`.
  RecvStatus RecvUntil(T& out, TimePoint deadline, Clock& clock = Clock::Real()) {
    Waiter w;
    Attach(&w);
    RecvStatus status;
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (auto v = PopLocked()) {
          out = std::move(*v);
          status = RecvStatus::kValue;
          break;
        }
        if (closed_) {
          status = RecvStatus::kClosed;
          break;
        }
      }
      if (clock.Now() >= deadline) {
        status = RecvStatus::kTimeout;
        break;
      }
      w.Wait(clock, deadline);
    }
    Detach(&w);
    return status;
  }

  // Closes the queue; returns false when it was already closed.
  bool Close() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return false;
    closed_ = true;
    NotifyLocked();
    return true;
  }

  bool closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  // Closed and nothing left to receive.
  bool drained() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_ && items_.empty();
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

  // Select support.
  void Attach(Waiter* w) override {
    std::lock_guard<std::mutex> lk(mu_);
    waiters_.push_back(w);
    ++waiting_receivers_;
    NotifyLocked();
  }
  void Detach(Waiter* w) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) {
      waiters_.erase(it);
      --waiting_receivers_;
    }
  }

 private:
  bool HasRoomLocked() const {
    return capacity_ == 0 ? items_.empty() : items_.size() < capacity_;
  }
  void PushLocked(T value) {
    items_.push_back(std::move(value));
    ++pushed_;
    NotifyLocked();
  }
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    ++taken_;
    NotifyLocked();
    return v;
  }
  void NotifyLocked() {
    cv_.notify_all();
    for (Waiter* w : waiters_) w->Notify();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::vector<Waiter*> waiters_;
  std::size_t waiting_receivers_ = 0;
  std::size_t pushed_ = 0;  // values ever queued; with taken_, tells a
  std::size_t taken_ = 0;   // hand-over sender when its value was taken
  bool closed_ = false;
};

}  // namespace tw::sync
