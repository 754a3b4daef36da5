#include "src/common/clock.h"

#include <atomic>

#include "absl/base/attributes.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace agent::common {
namespace {

ABSL_CONST_INIT absl::Mutex gClockMu(absl::kConstInit);
std::function<TimePoint()> gClock ABSL_GUARDED_BY(gClockMu);  // empty: the real clock
// True while a clock is injected: the real clock is read without taking the lock.
std::atomic<bool> gInjected{false};

}  // namespace

TimePoint Now() {
  if (!gInjected.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
  absl::ReaderMutexLock lock(&gClockMu);
  return gClock ? gClock() : std::chrono::system_clock::now();
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

void SetClockForTest(std::function<TimePoint()> clock) {
  absl::MutexLock lock(&gClockMu);
  gInjected.store(static_cast<bool>(clock), std::memory_order_release);
  gClock = std::move(clock);
}

}  // namespace agent::common
