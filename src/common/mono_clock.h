// The monotonic clock that periodic tasks and stoppable sleeps run on. Components take a
// MonoClock& (the real one by default), so a test hands them a FakeMonoClock, advances time and
// fires every wait that falls due without sleeping for real.
//
// Thread-safety: both clocks may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "absl/base/thread_annotations.h"

namespace agent::common {

class MonoClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~MonoClock() = default;

  virtual time_point Now() const = 0;
  // Blocks until Now() reaches `deadline` or `st` is stopped, whichever comes first. False when
  // the wait ended by the stop request.
  virtual bool SleepUntil(time_point deadline, std::stop_token st) = 0;

  bool SleepFor(duration d, std::stop_token st) { return SleepUntil(Now() + d, st); }
};

// The steady clock; its waits are a single futex wait, so an idle sleeper costs nothing.
MonoClock& RealMonoClock();

// A clock that only moves when told to. Sleepers wake as soon as Advance (or Set) carries the time
// past their deadline, or when their stop token is stopped. Starts at an arbitrary fixed point.
class FakeMonoClock final : public MonoClock {
 public:
  FakeMonoClock();

  time_point Now() const override;
  bool SleepUntil(time_point deadline, std::stop_token st) override;

  // Moves the time forward by `d` and wakes every sleeper whose deadline has come.
  void Advance(duration d);
  // Number of threads blocked in SleepUntil right now.
  int Sleepers() const;
  // Waits (in real time, at most `limit`) until at least `n` threads sleep on this clock; false on
  // time-out. Lets a test know that a task reached its wait before it advances time.
  bool WaitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  time_point now_ ABSL_GUARDED_BY(mu_);
  int sleepers_ ABSL_GUARDED_BY(mu_) = 0;
};

// When the next run of a ticker starts, for a ticker of `period` whose ticks fall at
// origin + k * period (k >= 1), after a run that started at `run_start` and ended at `run_end`.
// Ticks are not accumulated: if one fell during the run it is held and the next run starts at
// `run_end` at once; any others are dropped. Otherwise the next run waits for the next tick.
MonoClock::time_point NextTickAfterRun(MonoClock::time_point origin, MonoClock::duration period,
                                       MonoClock::time_point run_start,
                                       MonoClock::time_point run_end);

}  // namespace agent::common
