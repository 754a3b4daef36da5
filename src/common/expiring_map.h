// An in-memory map whose entries expire: each entry lives for the lifetime given when it was last
// stored, an expired entry reads as absent, and a sweep (one pass, or a periodic task) purges the
// expired ones. Time comes from common::Now(), so tests move it without sleeping.
// Thread-safety: every member may be called from any thread; values are handed out as copies
// (store shared_ptr values to share mutable state).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "src/common/clock.h"
#include "src/common/tasks.h"

namespace agent::common {

template <typename K, typename V>
class ExpiringMap {
 public:
  using Duration = std::chrono::system_clock::duration;

  ExpiringMap() = default;
  ExpiringMap(const ExpiringMap&) = delete;
  ExpiringMap& operator=(const ExpiringMap&) = delete;

  // Stores `v` under `k`, replacing any entry; it expires `ttl` from now.
  void Set(const K& k, V v, Duration ttl) {
    absl::MutexLock lock(&mu_);
    entries_[k] = Entry{std::move(v), Now() + ttl};
  }

  // The live value under `k`, or nullopt when absent or expired.
  std::optional<V> Get(const K& k) const {
    absl::MutexLock lock(&mu_);
    auto it = entries_.find(k);
    if (it == entries_.end() || expired(it->second, Now())) return std::nullopt;
    return it->second.value;
  }

  // Atomically: the live value under `k` (a new one from `make()` when absent or expired), stored
  // again so that it lives `ttl` from now. Returns the stored value.
  V GetOrCreate(const K& k, const std::function<V()>& make, Duration ttl) {
    absl::MutexLock lock(&mu_);
    auto now = Now();
    auto it = entries_.find(k);
    if (it == entries_.end() || expired(it->second, now)) {
      it = entries_.insert_or_assign(k, Entry{make(), now + ttl}).first;
    } else {
      it->second.expires = now + ttl;
    }
    return it->second.value;
  }

  // Removes `k`; true when a live entry was removed.
  bool Delete(const K& k) {
    absl::MutexLock lock(&mu_);
    auto it = entries_.find(k);
    if (it == entries_.end()) return false;
    bool live = !expired(it->second, Now());
    entries_.erase(it);
    return live;
  }

  // One sweep: removes every expired entry and returns how many were removed.
  size_t Sweep() {
    absl::MutexLock lock(&mu_);
    auto now = Now();
    size_t n = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (expired(it->second, now)) {
        it = entries_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  // Entries held, expired ones not yet swept included.
  size_t Size() const {
    absl::MutexLock lock(&mu_);
    return entries_.size();
  }

  // Adds a periodic sweep of this map to `timer` (a short pass on the timer thread). The map must
  // outlive the timer's task (cancel it, or stop the timer, first).
  Timer::TaskId SweepEvery(Timer& timer, std::chrono::steady_clock::duration period) {
    return timer.Every(
        "expiring map sweep", period, period, [this](std::stop_token) { Sweep(); }, Timer::kInline);
  }

 private:
  struct Entry {
    V value;
    TimePoint expires;
  };
  static bool expired(const Entry& e, TimePoint now) { return now >= e.expires; }

  mutable absl::Mutex mu_;
  std::map<K, Entry> entries_ ABSL_GUARDED_BY(mu_);
};

}  // namespace agent::common
