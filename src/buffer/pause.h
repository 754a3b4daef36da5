// The random pauses of the batch sender and the refill: a RandInt draw of whole pause seconds (or
// thousandths of one), slept on a MonoClock and cut short by a stop request. Components hand their
// clock in, so tests run the pauses on a FakeMonoClock instead of waiting them out.
//
// One pause second is 1000 ms of the clock. The environment variable AGENT_BUFFER_PAUSE_UNIT_MS
// (read once) shortens it, so that a whole-process trial or test of an outage does not wait
// through minutes of retry pauses; the draws and their bounds stay the same.
// Thread-safety: a Pauses object is a small value (a clock reference and a stop token); copies
// may be used from any thread.
#pragma once

#include <cstdint>
#include <stop_token>
#include <utility>

#include "src/common/mono_clock.h"

namespace agent::buffer {

class Pauses {
 public:
  // Pauses on `clock` that end at once when `st` is stopped. The clock must outlive the object.
  explicit Pauses(std::stop_token st = {}, common::MonoClock& clock = common::RealMonoClock())
      : clock_(&clock), st_(std::move(st)) {}

  // Draws RandInt(bound) and sleeps that many pause seconds (or until stopped). Returns the draw.
  int64_t Seconds(int64_t bound) const;
  // The same in pause milliseconds (a thousandth of a pause second).
  int64_t Millis(int64_t bound) const;
  // Sleeps `d` of the clock; false when stopped (at once when the token is stopped already).
  bool Sleep(common::MonoClock::duration d) const;

  bool stopped() const { return st_.stop_requested(); }
  const std::stop_token& token() const { return st_; }
  common::MonoClock& clock() const { return *clock_; }

 private:
  common::MonoClock* clock_;
  std::stop_token st_;
};

// The length of one pause second in milliseconds; tests may set it (negative restores the
// environment's or the default value).
int64_t PauseUnitMillis();
void SetPauseUnitForTest(int64_t ms);

}  // namespace agent::buffer
