// The per-plugin counters of plugin runs: the last and the largest run duration, the number of
// failed runs and, among them, the runs ended by a resource limit (per limit), each keyed by the
// item's whole ScriptName text, plus the process-wide count of
// values decoded from numeric plugins. Entries are created on first use and never removed, so a
// plugin that has left the set keeps its last figures. The gauge task and the statistics route read
// copies.
// Thread-safety: every function may be called from any thread; each map has its own reader-writer
// lock, and the decoded-value count is atomic.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "proto/orbis3.pb.h"

namespace agent::plugins {

using PluginCounterMap = std::map<std::string, int64_t>;

// Records the run of `item` that began at `start`: its duration in whole milliseconds (truncated)
// becomes the current latency and, when larger than any seen before, the maximum; logged at INFO.
// `now` is a parameter for tests.
void updateLatency(std::chrono::steady_clock::time_point start, const orbis3::MonitorItem& item,
                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Counts one failed run of `item`.
void updateFailedNum(const orbis3::MonitorItem& item);

// Counts one run of `item` ended by a resource limit; `reason` names the limit ("cpu limit",
// "memory limit", "open files limit"). The run counts as failed through updateFailedNum too.
void updateLimitNum(const orbis3::MonitorItem& item, std::string_view reason);

// Copies of the maps, each taken under its read lock.
PluginCounterMap GetCurrentLatencyMap();
PluginCounterMap GetMaxLantencyMap();
PluginCounterMap GetFailedNumMap();
// The runs ended by the limit `reason`, per script (empty for a reason never counted).
PluginCounterMap GetLimitNumMap(std::string_view reason);

// Values decoded from numeric plugins since start.
void AddPluginProcesNum(int64_t n);
int64_t PluginProcesNum();

// Empties the maps and zeroes the count (tests).
void ResetPluginStatsForTest();

}  // namespace agent::plugins
