// The schedule of one plugin: a ticker on the process timer whose passes start the plugin's run on
// the plugin pool. The first run comes a random offset (0 to Frequency - 1 seconds) plus one
// period after Schedule, then one run each Frequency seconds. A run holds no thread while its
// script runs (it ends later, see PluginRunFn), so the schedule itself keeps the plugin from
// running twice at once: a run that outlasts its period is followed at once by the one tick held
// meanwhile; further ticks are dropped. Stop ends the schedule: a run under way finishes, a run
// still waiting in the pool's queue or held is skipped, and nothing runs after.
//
// Periods and offsets longer than kLongestPluginPeriod are cut to it: the timer counts
// nanoseconds in 64 bits, which a period of 10^12 seconds would overflow.
//
// Thread-safety: Schedule and Stop are called by the task that owns the plugin set; the runs
// happen on the plugin pool and read the item, which is not changed once scheduled.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

#include "proto/orbis3.pb.h"
#include "src/common/mono_clock.h"
#include "src/common/tasks.h"

namespace agent::plugins {

// One run of a plugin: either one that returns at once and calls its `done` when it has ended,
// running what follows its script on the given pool (the real run, PluginRunAsync), or a plain
// function whose return ends the run (tests pass their own).
class PluginRunFn {
 public:
  using Done = std::function<void()>;
  using Async = std::function<void(const orbis3::MonitorItem&, common::WorkerPool&, Done)>;

  PluginRunFn() = default;
  template <typename F>
  requires std::is_invocable_v<F&, const orbis3::MonitorItem&, common::WorkerPool&, Done>
  PluginRunFn(F fn) : fn_(std::move(fn)) {}  // NOLINT: a run function is a PluginRunFn
  template <typename F>
  requires std::is_invocable_v<F&, const orbis3::MonitorItem&> PluginRunFn(
      F fn)  // NOLINT: a run function is a PluginRunFn
      : fn_([fn = std::move(fn)](const orbis3::MonitorItem& item, common::WorkerPool&,
                                 Done done) mutable {
          fn(item);
          done();
        }) {}

  void operator()(const orbis3::MonitorItem& item, common::WorkerPool& pool, Done done) const {
    fn_(item, pool, std::move(done));
  }

 private:
  Async fn_;
};

// The longest period (and first offset) a schedule keeps: one year.
inline constexpr std::chrono::seconds kLongestPluginPeriod{365LL * 24 * 3600};

// `seconds` as a clock duration, cut to [0, kLongestPluginPeriod].
common::MonoClock::duration ClampedSeconds(int64_t seconds);

class PluginScheduler {
 public:
  // `plugin` is the item that the plugin set holds under the plugin's key (the same object);
  // `timer` and `pool` must outlive the schedule's runs.
  PluginScheduler(std::shared_ptr<orbis3::MonitorItem> plugin, common::Timer& timer,
                  common::WorkerPool& pool, PluginRunFn run);
  // Leaves the timer alone: a schedule that was not stopped keeps running on it.
  ~PluginScheduler() = default;
  PluginScheduler(const PluginScheduler&) = delete;
  PluginScheduler& operator=(const PluginScheduler&) = delete;

  // Draws the offset from the process's random source, logs it and registers the ticker. Returns
  // at once. Called once.
  void Schedule();
  // Ends the schedule (see above). Further calls do nothing.
  void Stop();

  const orbis3::MonitorItem& Plugin() const { return *plugin_; }
  const std::shared_ptr<orbis3::MonitorItem>& PluginPtr() const { return plugin_; }
  // The offset drawn by Schedule in seconds; -1 before it.
  int64_t Offset() const { return offset_; }
  // The timer task of the ticker; 0 before Schedule.
  common::Timer::TaskId Ticker() const { return ticker_; }

 private:
  // What the ticker's passes share with the scheduler; it outlives the scheduler while a pass
  // holds it.
  struct Shared {
    std::shared_ptr<const orbis3::MonitorItem> item;
    PluginRunFn run;
    common::WorkerPool* pool = nullptr;
    std::atomic<bool> quit{false};
    std::mutex mu;
    bool running = false;  // a run started and not yet ended
    bool held = false;     // a tick came during that run
  };
  // A tick: starts a run, or holds the tick while one is under way.
  static void tick(const std::shared_ptr<Shared>& shared);
  // Starts a run; its end starts the held tick's run, if any.
  static void startRun(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<orbis3::MonitorItem> plugin_;
  common::Timer& timer_;
  common::WorkerPool& pool_;
  std::shared_ptr<Shared> shared_;
  common::Timer::TaskId ticker_ = 0;
  int64_t offset_ = -1;
};

}  // namespace agent::plugins
