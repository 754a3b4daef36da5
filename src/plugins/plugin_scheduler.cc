#include "src/plugins/plugin_scheduler.h"

#include <algorithm>
#include <string>
#include <utility>

#include "src/common/random.h"
#include "src/core/log.h"

namespace agent::plugins {

common::MonoClock::duration ClampedSeconds(int64_t seconds) {
  const int64_t s = std::clamp<int64_t>(seconds, 0, kLongestPluginPeriod.count());
  return std::chrono::seconds(s);
}

PluginScheduler::PluginScheduler(std::shared_ptr<orbis3::MonitorItem> plugin, common::Timer& timer,
                                 common::WorkerPool& pool, PluginRunFn run)
    : plugin_(std::move(plugin)), timer_(timer), pool_(pool), shared_(std::make_shared<Shared>()) {
  shared_->item = plugin_;
  shared_->run = std::move(run);
  shared_->pool = &pool_;
}

void PluginScheduler::tick(const std::shared_ptr<Shared>& shared) {
  {
    std::lock_guard lock(shared->mu);
    if (shared->running) {
      shared->held = true;
      return;
    }
    shared->running = true;
  }
  startRun(shared);
}

void PluginScheduler::startRun(const std::shared_ptr<Shared>& shared) {
  shared->run(*shared->item, *shared->pool, [shared] {
    {
      std::lock_guard lock(shared->mu);
      if (!shared->held || shared->quit.load()) {
        shared->running = false;
        shared->held = false;
        return;
      }
      shared->held = false;
    }
    // The held tick's run starts at once, as a pass of its own (not inside the run that ended).
    const bool queued = shared->pool->Submit([shared](std::stop_token st) {
      if (shared->quit.load() || st.stop_requested()) {
        std::lock_guard lock(shared->mu);
        shared->running = false;
        return;
      }
      startRun(shared);
    });
    if (!queued) {
      std::lock_guard lock(shared->mu);
      shared->running = false;
    }
  });
}

void PluginScheduler::Schedule() {
  if (ticker_ != 0 || shared_->quit.load()) return;
  // The item's Frequency is at least 1 here (the plugin set makes 0 or less 60).
  const int64_t period = std::clamp<int64_t>(plugin_->frequency(), 1, kLongestPluginPeriod.count());
  // The process's one generator is thread-safe and seeded once, so no re-seeding per plugin.
  offset_ = common::RandInt(period);
  core::INFOF("[plugins][Schedule] srcipt: %s , offset:%d second\n", plugin_->scriptname(),
              offset_);
  std::shared_ptr<Shared> shared = shared_;
  ticker_ = timer_.Every(
      "plugin " + plugin_->scriptname(), std::chrono::seconds(offset_ + period),
      std::chrono::seconds(period),
      [shared](std::stop_token st) {
        // A pass that waited in the pool's queue past Stop, or past the timer's end, is skipped.
        if (shared->quit.load() || st.stop_requested()) return;
        tick(shared);
      },
      pool_);
}

void PluginScheduler::Stop() {
  if (shared_->quit.exchange(true)) return;
  if (ticker_ != 0) timer_.Cancel(ticker_);
}

}  // namespace agent::plugins
