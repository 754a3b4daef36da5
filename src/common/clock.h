// The process clock. Everything that decides by the current time reads Now(), so tests can pin
// or advance time without sleeping. Thread-safe.
#pragma once

#include <chrono>
#include <functional>

namespace agent::common {

using TimePoint = std::chrono::system_clock::time_point;

// Current wall-clock time (the injected clock when one is set).
TimePoint Now();
// Current Unix time in whole seconds.
int64_t NowUnix();
// Replaces the clock; an empty function restores the real one.
void SetClockForTest(std::function<TimePoint()> clock);

}  // namespace agent::common
