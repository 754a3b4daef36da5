// The three periodic tasks over the heartbeat client, each a one-pass function on the process
// timer (passes run on the worker pool, since the calls block):
// - the alive task sends an alive signal with a running count every heartbeat.alive_interval;
// - the rules task fetches the kernel-log rules at once and then every 5 minutes, and hands them
//   to the rule list of the kernel-log watcher;
// - the version task reports the agent's version until it has succeeded three times, ten
//   minutes apart, retrying each second after a failure, then ends.
// Every call reports the configured `ip`, read anew at each call. The counters are private to
// their tasks.
// Thread-safety: the starters may be called from any thread; a task never runs two passes at once.
#pragma once

#include <chrono>
#include <cstdint>

#include "src/common/tasks.h"
#include "src/core/log_repeat.h"

namespace agent::transport::cron {

// The alive count runs 1, 2, ..., kAliveCountLimit, 1, 2, ... (one year of 60-second intervals).
inline constexpr int64_t kAliveCountLimit = 518400;
inline constexpr std::chrono::seconds kDefaultAliveInterval{60};
inline constexpr std::chrono::seconds kKlogConfPeriod{300};
inline constexpr std::chrono::seconds kVersionRetry{1};
inline constexpr std::chrono::seconds kVersionPause{600};
inline constexpr int kVersionReports = 3;

// One round of the alive task with the count before it; returns the count after it. A count at
// the limit is reset to 0 (logged), then raised by 1 and sent, whether the call succeeds or not.
// `interval` is shown in the success line (in nanoseconds).
int64_t heartbeatAliveOnce(int64_t count, std::chrono::nanoseconds interval);

// Starts the alive task: heartbeat.alive_interval (read once; 60 seconds when 0 or less) between
// the end of one round and the next, the first round one interval from now. `startCount` is the
// count before the first round (0; tests start near the limit).
common::Timer::TaskId UpdateHeartbeatAlive(common::Timer& timer, int64_t startCount = 0);

// One round of the rules task, number `attempt` (from 1): fetches the rules and hands them to the
// rule list; sets KlogConfInited once an answer holds at least one rule. Returns the number of
// rules the answer held (0 on error or an answer without rules). Answers without rules are a
// lasting state, noted in `noRules`: logged when they begin, not at every round.
int updateKlogConfOnce(int64_t attempt, core::SteadyCondition& noRules);

// Starts the rules task: KlogConfInited is set to false, then a round at once and one every
// 5 minutes.
common::Timer::TaskId UpdateKlogConf(common::Timer& timer);

// Starts the version task: a report one second from now, again each second after a failure;
// after a success the task pauses ten minutes, then counts the success; at the third it logs and
// ends, otherwise it reports again at once.
common::Timer::TaskId ReportVersion(common::Timer& timer);

}  // namespace agent::transport::cron
