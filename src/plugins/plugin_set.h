// The set of running plugins and its synchronisation with the heartbeat service.
//
// The heartbeat service decides which scripts run on the host. Every heartbeat.interval the
// synchronisation task asks for the list, replaces the process and port watch lists with the
// answer's, removes the files of plugin.dir that no listed plugin names, stops the plugins that
// are no longer listed and starts the new ones. A plugin is keyed by its whole ScriptMD5 text, so a
// changed script (a new MD5) replaces the old schedule, while any other change of a listed item
// (Frequency, time limit, ...) is ignored until its MD5 changes. A failed call changes nothing.
// A second task publishes the per-plugin latency and failure counters as gauges.
//
// Thread-safety: a PluginSet belongs to the synchronisation task (tests own theirs): only one task
// calls its members. The watch lists it writes and the counters it reads are safe for any task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "proto/orbis3.pb.h"
#include "src/common/mono_clock.h"
#include "src/common/tasks.h"
#include "src/plugins/plugin_scheduler.h"

namespace agent::plugins {

// Plugin key (the item's ScriptMD5 text) to item.
using PluginItems = std::map<std::string, std::shared_ptr<orbis3::MonitorItem>>;
using PluginSchedulers = std::map<std::string, std::unique_ptr<PluginScheduler>>;

// A Frequency of 0 or less means this many seconds.
inline constexpr int64_t kDefaultPluginFrequency = 60;
// heartbeat.interval of 0 or less means this.
inline constexpr std::chrono::seconds kDefaultSyncInterval{60};
// Threads of the plugin pool (named "agent-plugin", started on demand): a run checks or downloads
// its scripts and decodes its output there (its script runs without holding a thread), so runs
// get a pool of their own; more runs due at once wait in its queue.
inline constexpr size_t kPluginPoolThreads = 16;

class PluginSet {
 public:
  // Schedules run their passes on `pluginPool` through `timer`, each calling `run`.
  PluginSet(common::Timer& timer, common::WorkerPool& pluginPool, PluginRunFn run);
  // Leaves the schedules on the timer (ClearAllPlugins stops them): the set may go with the
  // timer's own tasks, when the timer can no longer be called.
  ~PluginSet() = default;
  PluginSet(const PluginSet&) = delete;
  PluginSet& operator=(const PluginSet&) = delete;

  // Starts every plugin of `set` whose key is not running; running keys keep their item.
  void AddNewPlugins(const PluginItems& set);
  // Stops every running plugin whose key is not in `set`.
  void DelNoUsePlugins(const PluginItems& set);
  // Stops every running plugin.
  void ClearAllPlugins();
  // Stops the plugin `key` and forgets it; unknown keys are ignored.
  void deletePlugin(const std::string& key);
  // A scheduler for `item`, not yet scheduled. A Frequency of 0 or less becomes 60 in the item
  // itself, so the set and the scheduler both read 60.
  std::unique_ptr<PluginScheduler> NewPluginScheduler(std::shared_ptr<orbis3::MonitorItem> item);

  // One synchronisation round (see the file comment): the heartbeat call, the watch lists, the
  // sweep of plugin.dir and the reconciliation. Blocks for the call.
  void syncMinePlugins();

  // The running plugins and their schedules (the same keys).
  const PluginItems& Plugins() const { return plugins_; }
  const PluginSchedulers& PluginsWithScheduler() const { return schedulers_; }

 private:
  common::Timer& timer_;
  common::WorkerPool& pool_;
  PluginRunFn run_;
  PluginItems plugins_;
  PluginSchedulers schedulers_;
};

// The set of an answer: key to item in answer order, items without ScriptMD5 left out, a later
// item with the same key replacing an earlier one.
PluginItems PluginSetOf(const orbis3::MonitorItemsResponse& resp);

// One gauge export: sets sys_host_plugin_current_latency, sys_host_plugin_max_latency and
// sys_host_plugin_fail_num {plugin="plugin=<ScriptName>"} from copies of the run counters.
void pluginsToPrometheus();

// heartbeat.interval as read now: 60 seconds when 0 or less, at most kLongestPluginPeriod.
common::MonoClock::duration SyncInterval();

struct PluginSyncTasks {
  common::Timer::TaskId sync = 0;
  common::Timer::TaskId gauges = 0;
};

// Starts the two tasks on `timer` and returns: the synchronisation one interval from now and
// then one interval after each round ends (on the timer's worker pool, as the call blocks), the
// gauge export at once and then each interval (on the timer thread). The plugin set belongs to
// the synchronisation task; its schedules run `run` on `pluginPool`.
PluginSyncTasks SyncMinePlugins(common::Timer& timer, common::WorkerPool& pluginPool,
                                PluginRunFn run);

}  // namespace agent::plugins
