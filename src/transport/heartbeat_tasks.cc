/*
 * Runs the heartbeat client's calls as repeating timer passes on worker threads. Each starter puts
 * its task's counters in a shared_ptr captured by the pass, so they live as long as the task and
 * carry over from one pass to the next. The alive and rules tasks delegate a round to a function
 * that can be called without a timer, while the version task keeps its small state machine in the
 * pass and in the gap function that chooses the next delay.
 */
#include "src/transport/heartbeat_tasks.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "src/common/log_quote.h"
#include "src/core/cmdline.h"
#include "src/core/config.h"
#include "src/core/klog_conf.h"
#include "src/core/log.h"
#include "src/transport/heartbeat_client.h"

namespace agent::transport::cron {

int64_t heartbeatAliveOnce(int64_t count, std::chrono::nanoseconds interval) {
  // The limit itself is still sent: 518399 becomes 518400 and goes out, and the round after that
  // resets to 0 and sends 1.
  if (count >= kAliveCountLimit) {
    core::INFO(
        "[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
    count = 0;
  }
  ++count;
  auto resp = MineHeartbeatAlive(count, core::Config()->ip);
  if (!resp.ok()) {
    // The raised count is returned on failure too, so the number counts attempts, not answers. A
    // failure already marked as logged is not logged a second time.
    if (core::IsConditionLogged(resp.status())) return count;
    core::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %d: %s",
                 count, common::QuoteForLog(std::string(resp.status().message())));
    return count;
  }
  core::INFOF(
      "[cron][UpdateHeartbeatAlive] Count %d alive signal got response, timestamp: %d, "
      "duration:%d\n",
      resp->count(), resp->timestamp(), static_cast<int64_t>(interval.count()));
  return count;
}

common::Timer::TaskId UpdateHeartbeatAlive(common::Timer& timer, int64_t startCount) {
  std::chrono::seconds interval{core::Config()->heartbeat.alive_interval};
  if (interval.count() <= 0) interval = kDefaultAliveInterval;
  // Passes of one task never overlap, and the timer orders them, so the count needs no lock.
  auto count = std::make_shared<int64_t>(startCount);
  return timer.EachAfter(
      "heartbeat alive", interval, interval,
      [count, interval](std::stop_token) { *count = heartbeatAliveOnce(*count, interval); },
      common::Timer::kOnWorker);
}

int updateKlogConfOnce(int64_t attempt, core::SteadyCondition& noRules) {
  auto resp = MineKernelLogKeywords(core::Config()->ip);
  if (!resp.ok()) {
    if (!core::IsConditionLogged(resp.status())) {
      core::ERRORF("[cron][UpdataKlogConf] klog config update failed in count %d: %s", attempt,
                   common::QuoteForLog(std::string(resp.status().message())));
    }
    // noRules is left as it is on a failed fetch, so an outage between two empty answers does not
    // make the second one log again.
    return 0;
  }
  int n = core::KlogConfPointer().UpdateKlogConfCache(*resp);
  if (n == 0) {
    if (noRules.Begins("no rule")) {
      core::ERRORF("[cron][UpdataKlogConf] klog config answer holds no rule, count:%d\n", attempt);
    }
    return 0;
  }
  noRules.Clear();
  core::DEBUGF("[cron][UpdataKlogConf] %d klog config updated, count:%d\n", n, attempt);
  core::KlogConfInited().Set(true);
  return n;
}

common::Timer::TaskId UpdateKlogConf(common::Timer& timer) {
  // Reset before the task is added, because its first round starts at once and its true must not
  // be overwritten.
  core::KlogConfInited().Set(false);
  struct State {
    int64_t attempt = 0;
    core::SteadyCondition noRules;
  };
  // Rounds never overlap, so the count needs no lock.
  auto state = std::make_shared<State>();
  return timer.Every(
      "klog conf", std::chrono::seconds(0), kKlogConfPeriod,
      [state](std::stop_token) { updateKlogConfOnce(++state->attempt, state->noRules); },
      common::Timer::kOnWorker);
}

common::Timer::TaskId ReportVersion(common::Timer& timer) {
  struct State {
    common::Timer* timer = nullptr;
    std::atomic<common::Timer::TaskId> id{0};
    // A success waiting out its pause; it is counted when the pause ends.
    std::atomic<bool> paused{false};
    int successes = 0;
  };
  auto state = std::make_shared<State>();
  state->timer = &timer;
  auto pass = [state](std::stop_token) {
    // A set flag means the last report succeeded and its pause is over. If every report succeeds,
    // they go out at about 1, 601 and 1201 s; the pass at 1801 s counts the third and ends the
    // task without a fourth. A failure in between leaves successes unchanged.
    if (state->paused.exchange(false)) {
      if (++state->successes >= kVersionReports) {
        core::INFO("[cron][ReportVersion] Report version success");
        state->timer->Cancel(state->id.load());
        return;
      }
    }
    // The qualifier is needed: inside cron, a plain ReportVersion would name the starter below,
    // not the client call.
    if (transport::ReportVersion(core::Config()->ip, core::kVersion).ok()) {
      state->paused.store(true);
    }
  };
  auto gap = [state]() -> common::MonoClock::duration {
    return state->paused.load() ? common::MonoClock::duration(kVersionPause)
                                : common::MonoClock::duration(kVersionRetry);
  };
  // The id sits in the shared state because the pass needs it to cancel its own task.
  state->id.store(
      timer.EachAfter("report version", kVersionRetry, gap, pass, common::Timer::kOnWorker));
  return state->id.load();
}

}  // namespace agent::transport::cron
