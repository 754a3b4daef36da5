#include "src/buffer/pause.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "src/common/random.h"

namespace agent::buffer {
namespace {

int64_t unitFromEnv() {
  const char* v = std::getenv("AGENT_BUFFER_PAUSE_UNIT_MS");
  if (v == nullptr || *v == '\0') return 1000;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (end == v || *end != '\0' || ms < 0 || ms > 1000) return 1000;
  return ms;
}

std::atomic<int64_t> gUnitOverride{-1};

}  // namespace

int64_t PauseUnitMillis() {
  static const int64_t fromEnv = unitFromEnv();
  int64_t o = gUnitOverride.load(std::memory_order_relaxed);
  return o >= 0 ? o : fromEnv;
}

void SetPauseUnitForTest(int64_t ms) { gUnitOverride.store(ms, std::memory_order_relaxed); }

bool SleepFor(std::chrono::steady_clock::duration d, std::stop_token st) {
  if (d <= std::chrono::steady_clock::duration::zero()) return !st.stop_requested();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, st, d, [] { return false; });
  return !st.stop_requested();
}

int64_t PauseSeconds(int64_t bound, std::stop_token st) {
  int64_t n = common::RandInt(bound);
  SleepFor(std::chrono::milliseconds(n * PauseUnitMillis()), st);
  return n;
}

int64_t PauseMillis(int64_t bound, std::stop_token st) {
  int64_t n = common::RandInt(bound);
  SleepFor(std::chrono::microseconds(n * PauseUnitMillis()), st);
  return n;
}

}  // namespace agent::buffer
