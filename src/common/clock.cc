#include "src/common/clock.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace agent::common {
namespace {

std::shared_mutex& clockMu() {
  static std::shared_mutex mu;
  return mu;
}
std::function<TimePoint()>& clockFn() {
  static std::function<TimePoint()> fn;
  return fn;
}
std::atomic<bool> gInjected{false};

}  // namespace

TimePoint Now() {
  if (!gInjected.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
  std::shared_lock lock(clockMu());
  auto& fn = clockFn();
  return fn ? fn() : std::chrono::system_clock::now();
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

void SetClockForTest(std::function<TimePoint()> clock) {
  std::unique_lock lock(clockMu());
  gInjected.store(static_cast<bool>(clock), std::memory_order_release);
  clockFn() = std::move(clock);
}

}  // namespace agent::common
