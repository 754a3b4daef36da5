/*
 * Turns random draws into sleeps that a stop request can cut short. Seconds and Millis scale a
 * draw by the pause unit and hand it to Sleep. A test override of zero or more replaces the unit
 * taken from the environment.
 */
#include "src/buffer/pause.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "src/common/random.h"

namespace agent::buffer {
namespace {

int64_t unitFromEnv() {
  const char* v = std::getenv("AGENT_BUFFER_PAUSE_UNIT_MS");
  if (v == nullptr || *v == '\0') return 1000;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  // Text such as "250ms", a negative number or 2000 falls back to 1000; 0 is accepted and makes
  // the pauses empty.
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

bool Pauses::Sleep(common::MonoClock::duration d) const {
  if (st_.stop_requested()) return false;
  if (d <= common::MonoClock::duration::zero()) return true;
  return clock_->SleepFor(d, st_);
}

int64_t Pauses::Seconds(int64_t bound) const {
  int64_t n = common::RandInt(bound);
  Sleep(std::chrono::milliseconds(n * PauseUnitMillis()));
  return n;
}

int64_t Pauses::Millis(int64_t bound) const {
  int64_t n = common::RandInt(bound);
  // With a unit of 1000 ms, a draw of 5 sleeps 5000 microseconds, which is 5 ms.
  Sleep(std::chrono::microseconds(n * PauseUnitMillis()));
  return n;
}

}  // namespace agent::buffer
