// The two newest readings of a sampler: slot 0 the newest, slot 1 the one before, each empty until
// filled. A sampler pushes a reading; collectors read both slots in place under the shared side
// of the lock, and views take a copy.
//
// Thread-safety: every member may be called from any thread. A push holds the exclusive side of
// a reader-writer lock; Read and Full hold the shared side.
#pragma once

#include <array>
#include <optional>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace agent::collect {

template <typename T>
class TwoSlotHistory {
 public:
  using Slots = std::array<std::optional<T>, 2>;

  // Pushes `reading` as the newest: slot 0 moves to slot 1 and the old slot 1 is dropped.
  void Push(T reading) {
    Push(std::move(reading), [](T&, Slots&) {});
  }

  // The same, after `adjust(reading, slots)` has run under the exclusive lock on the new reading
  // and on the slots as they are before the shift, so a sampler can carry values over from older
  // readings (in either direction) before they move.
  template <typename Adjust>
  void Push(T reading, Adjust&& adjust) {
    absl::MutexLock lock(&mu_);
    adjust(reading, slots_);
    slots_[1] = std::move(slots_[0]);
    slots_[0] = std::move(reading);
  }

  // True once two readings have been pushed.
  bool Full() const {
    absl::ReaderMutexLock lock(&mu_);
    return slots_[1].has_value();
  }

  // Calls `fn(slots)` under the shared lock and returns what it returns. `fn` must not keep a
  // reference into the slots after it returns, nor push into this history.
  template <typename Fn>
  auto Read(Fn&& fn) const {
    absl::ReaderMutexLock lock(&mu_);
    return fn(static_cast<const Slots&>(slots_));
  }

  // A copy of both slots, newest first; an empty slot stays empty. Taken under the exclusive
  // lock, like a push.
  Slots Copy() const {
    absl::MutexLock lock(&mu_);
    return slots_;
  }

 private:
  mutable absl::Mutex mu_;
  Slots slots_ ABSL_GUARDED_BY(mu_);
};

}  // namespace agent::collect
