// The random pauses of the batch sender and the refill: a RandInt draw of whole seconds (or
// milliseconds), slept in a way that wakes at once on a stop request.
//
// The length of one pause second is 1000 ms. The environment variable AGENT_BUFFER_PAUSE_UNIT_MS
// (read once) shortens it, so that a whole-process trial or test of an outage does not wait
// through minutes of retry pauses; the draws and their bounds stay the same.
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace agent::buffer {

// Draws RandInt(bound) and sleeps that many pause seconds (or until `st` is stopped). Returns the
// number drawn.
int64_t PauseSeconds(int64_t bound, std::stop_token st = {});
// The same in pause milliseconds (a thousandth of a pause second).
int64_t PauseMillis(int64_t bound, std::stop_token st = {});
// Sleeps `d` or until `st` is stopped; false when stopped.
bool SleepFor(std::chrono::steady_clock::duration d, std::stop_token st);

// The length of one pause second in milliseconds; tests may set it (negative restores the
// environment's or the default value).
int64_t PauseUnitMillis();
void SetPauseUnitForTest(int64_t ms);

}  // namespace agent::buffer
