/*
 * Collects run figures per script in process-lifetime maps, which writers update under an
 * exclusive lock and readers copy out under a shared one. Each map sits in a function-local
 * static, so it is built once, on first use, whichever thread comes first. updateLatency holds two
 * locks at once; the other functions hold one at a time, so its locking order matters only to code
 * that also takes both.
 */
#include "src/plugins/plugin_stats.h"

#include <atomic>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "src/core/log.h"

namespace agent::plugins {
namespace {

struct LockedMap {
  mutable absl::Mutex mu;
  PluginCounterMap map ABSL_GUARDED_BY(mu);

  PluginCounterMap Copy() const {
    absl::ReaderMutexLock lock(&mu);
    return map;
  }
};

// Never destroyed: plugin runs on other threads may still count while the process ends.
LockedMap& latency() {
  static auto* m = new LockedMap();
  return *m;
}
LockedMap& maxLatency() {
  static auto* m = new LockedMap();
  return *m;
}
LockedMap& failed() {
  static auto* m = new LockedMap();
  return *m;
}
// Runs ended by a limit: reason -> script -> count.
struct LimitCounts {
  mutable absl::Mutex mu;
  // The transparent comparator lets GetLimitNumMap look up a string_view without building a
  // std::string.
  std::map<std::string, PluginCounterMap, std::less<>> byReason ABSL_GUARDED_BY(mu);
};
LimitCounts& limitEnded() {
  static auto* m = new LimitCounts();
  return *m;
}
std::atomic<int64_t> processed{0};

}  // namespace

void updateLatency(std::chrono::steady_clock::time_point start, const orbis3::MonitorItem& item,
                   std::chrono::steady_clock::time_point now) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count() / 1'000'000;
  {
    // The two locks are always taken in this order (current, then maximum).
    absl::MutexLock cur(&latency().mu);
    absl::MutexLock max(&maxLatency().mu);
    latency().map[item.scriptname()] = ms;
    // try_emplace stores the first run's time even when it is 0 ms; later runs can only raise it.
    // Runs of 120, 80 and 150 ms set the current latency to each in turn, while the maximum goes
    // 120, 120, 150.
    auto [it, inserted] = maxLatency().map.try_emplace(item.scriptname(), ms);
    if (!inserted && ms > it->second) it->second = ms;
  }
  core::INFOF("[scheduler][updateLatency] run plugin:%s, latency time:%d\n", item.scriptname(), ms);
}

void updateFailedNum(const orbis3::MonitorItem& item) {
  absl::MutexLock lock(&failed().mu);
  ++failed().map[item.scriptname()];
}

void updateLimitNum(const orbis3::MonitorItem& item, std::string_view reason) {
  absl::MutexLock lock(&limitEnded().mu);
  ++limitEnded().byReason[std::string(reason)][item.scriptname()];
}

PluginCounterMap GetLimitNumMap(std::string_view reason) {
  absl::ReaderMutexLock lock(&limitEnded().mu);
  auto it = limitEnded().byReason.find(reason);
  return it == limitEnded().byReason.end() ? PluginCounterMap() : it->second;
}

PluginCounterMap GetCurrentLatencyMap() { return latency().Copy(); }
PluginCounterMap GetMaxLantencyMap() { return maxLatency().Copy(); }
PluginCounterMap GetFailedNumMap() { return failed().Copy(); }

// Relaxed order is enough because the count guards no other data; the atomic add keeps concurrent
// additions from being lost.
void AddPluginProcesNum(int64_t n) { processed.fetch_add(n, std::memory_order_relaxed); }
int64_t PluginProcesNum() { return processed.load(std::memory_order_relaxed); }

void ResetPluginStatsForTest() {
  for (LockedMap* m : {&latency(), &maxLatency(), &failed()}) {
    absl::MutexLock lock(&m->mu);
    m->map.clear();
  }
  {
    absl::MutexLock lock(&limitEnded().mu);
    limitEnded().byReason.clear();
  }
  processed.store(0);
}

}  // namespace agent::plugins
