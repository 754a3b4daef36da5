// The per-plugin counters of plugin runs: the last and the largest run duration and the number of
// failed runs, each keyed by the item's whole ScriptName text, plus the process-wide count of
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

// Copies of the three maps, each taken under its read lock.
PluginCounterMap GetCurrentLatencyMap();
PluginCounterMap GetMaxLantencyMap();
PluginCounterMap GetFailedNumMap();

// Values decoded from numeric plugins since start.
void AddPluginProcesNum(int64_t n);
int64_t PluginProcesNum();

// Empties the maps and zeroes the count (tests).
void ResetPluginStatsForTest();

}  // namespace agent::plugins
