// A bounded blocking FIFO queue: producers wait while it is full, consumers while it is empty.
// The agent's receive queue is one of these, holding packed samples (buffer::PackedValue).
// Thread-safe; every blocking call also wakes on Close() and on a stop request of the
// stop_token it is given.
//
// Capacity 0 is a hand-over queue: a Push completes only when a consumer is waiting in Pop, so
// values still flow one at a time and the queue never holds more than the waiting consumers take.
//
// The lock is a std::mutex rather than an absl::Mutex because the waits take a std::stop_token,
// which only std::condition_variable_any observes; the members it guards are marked below.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace agent::common {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends `v`, waiting while the queue is full. Returns false (and drops `v`) when the queue is
  // closed or `st` is stopped before there is room.
  bool Push(T v, std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    bool ok = not_full_.wait(lk, st, [&] { return closed_ || hasRoom(); });
    if (!ok || closed_) return false;
    items_.push_back(std::move(v));
    lk.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Appends `v` only when there is room right now. On failure `v` is left untouched.
  bool TryPush(T& v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || !hasRoom()) return false;
      items_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    return true;
  }

  // Takes the oldest value, waiting while the queue is empty. Empty result when the queue is
  // closed and drained, or `st` is stopped.
  std::optional<T> Pop(std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    ++waiting_;
    not_full_.notify_one();  // a hand-over producer may go ahead now
    bool ok = not_empty_.wait(lk, st, [&] { return closed_ || !items_.empty(); });
    --waiting_;
    if (!ok || items_.empty()) return std::nullopt;
    return takeLocked(lk);
  }

  // As Pop, waiting at most `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout, std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    ++waiting_;
    not_full_.notify_one();
    bool ok = not_empty_.wait_for(lk, st, timeout, [&] { return closed_ || !items_.empty(); });
    --waiting_;
    if (!ok || items_.empty()) return std::nullopt;
    return takeLocked(lk);
  }

  // Takes the oldest value when one is there; never waits.
  std::optional<T> TryPop() {
    std::unique_lock lk(mu_);
    if (items_.empty()) return std::nullopt;
    return takeLocked(lk);
  }

  // Moves up to `max` values into `out` without waiting; returns how many were moved.
  size_t PopUpTo(std::vector<T>& out, size_t max) {
    size_t n = 0;
    {
      std::lock_guard lk(mu_);
      while (n < max && !items_.empty()) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
        ++n;
      }
    }
    if (n > 0) not_full_.notify_all();
    return n;
  }

  // Number of values held now.
  size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

  // Wakes every waiter; later pushes fail, pops drain what is left and then report empty.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  // Room for one more: below capacity, or a consumer waiting that no queued value serves yet.
  bool hasRoom() const { return items_.size() < capacity_ + waiting_; }

  T takeLocked(std::unique_lock<std::mutex>& lk) {
    T v = std::move(items_.front());
    items_.pop_front();
    lk.unlock();
    not_full_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_full_;
  std::condition_variable_any not_empty_;
  std::deque<T> items_;  // guarded by mu_
  size_t waiting_ = 0;   // consumers blocked in Pop/PopFor; guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace agent::common
