/*
 * Provides sleeps that a stop token can cut short, over the steady clock and over a time moved by
 * hand, and the tick arithmetic for periodic work. In the hand-moved clock, sleepers and
 * WaitForSleepers share one condition variable, so a notification wakes both kinds and each
 * rechecks its own condition.
 */
#include "src/common/mono_clock.h"

namespace agent::common {
namespace {

class RealClock final : public MonoClock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }

  bool SleepUntil(time_point deadline, std::stop_token st) override {
    // Checked before the deadline, so a stop wins even when the deadline has already passed.
    if (st.stop_requested()) return false;
    if (deadline <= Now()) return true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies `cv` but the stop request, so the wait ends at the deadline or the stop.
    cv.wait_until(lock, st, deadline, [] { return false; });
    return !st.stop_requested();
  }
};

}  // namespace

MonoClock& RealMonoClock() {
  static RealClock* clock = new RealClock();  // used by tasks until the process ends
  return *clock;
}

FakeMonoClock::FakeMonoClock() : now_(std::chrono::hours(1000)) {}

MonoClock::time_point FakeMonoClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeMonoClock::SleepUntil(time_point deadline, std::stop_token st) {
  std::unique_lock lock(mu_);
  // Counted under the lock that the wait releases, so once WaitForSleepers sees this sleeper, an
  // Advance cannot slip in before its wait.
  ++sleepers_;
  cv_.notify_all();  // WaitForSleepers
  bool due = cv_.wait(lock, st, [&] { return now_ >= deadline; });
  --sleepers_;
  return due && !st.stop_requested();
}

void FakeMonoClock::Advance(duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

int FakeMonoClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeMonoClock::WaitForSleepers(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
}

MonoClock::time_point NextTickAfterRun(MonoClock::time_point origin, MonoClock::duration period,
                                       MonoClock::time_point run_start,
                                       MonoClock::time_point run_end) {
  auto since = run_start - origin;
  // With period 10 and a run from 25 to 28 past the origin, k is 2 and the next run is at 30. If
  // the run ends at 47, it is 47.
  auto k = since < MonoClock::duration::zero() ? 0 : since / period;
  MonoClock::time_point tick = origin + (k + 1) * period;
  return tick <= run_end ? run_end : tick;
}

}  // namespace agent::common
