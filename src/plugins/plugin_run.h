// One run of a plugin: make sure its script files are present and match their MD5 sums
// (downloading them when not), execute the first script with a time limit, decode what it prints
// and hand the values to the batch sender (src/buffer/receive_data.h): numeric values go on the
// receive queue with the collectors' (gray copy included), text values wait beside the batch;
// both are retried, spilled and replayed like every collected value. Every run updates the
// plugin's latency and, when it fails, its failure count. The script runs under the resource
// limits of the configuration (see plugin_limits.h); a run ended by one is a failed run, counted
// per limit too, and sends the timeout sample of value 0 as a run killed at its time limit does.
// A run waits for its script in the process's one child loop, so a script that runs for hours
// holds no thread (PluginRunAsync).
// Thread-safety: runs of different plugins may go on at once; the schedule of one plugin never
// starts a second run of it while one is under way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "proto/metric_value.h"
#include "proto/orbis3.pb.h"
#include "src/common/tasks.h"

namespace agent::plugins {

// The most bytes kept of a script's standard output and of its standard error; a script that
// writes more fails its run.
inline constexpr size_t kPluginOutputCap = size_t{16} << 20;
// The longest time limit of a run, whatever the item asks for.
inline constexpr int64_t kMaxScriptTimeout = 24 * 3600;

// A run's time limit in seconds: `scriptTimeout`, 30 when it is below 1, at most one day.
int64_t pluginTimeLimit(int64_t scriptTimeout);

// Runs `item` once (see the file comment); returns when the run is over.
void PluginRun(const orbis3::MonitorItem& item);
// The same run without holding the calling thread while the script runs: the checks and the start
// happen here, the wait in the process's child loop (src/common/cmd.h), and what follows the
// script's end (judging, decoding, delivery, counters) as a pass of `pool`; `done` is called after
// that, or here when the run ended before its script started. `pool` must outlive the run.
void PluginRunAsync(const orbis3::MonitorItem& item, common::WorkerPool& pool,
                    std::function<void()> done);

// The "sys.host.plugin.timeout" sample of `item`: value 1 after a numeric plugin's output was
// decoded, 0 after a run was killed at its time limit or ended by a resource limit.
MetricValuePtr generatePluginTimeoutPoint(const orbis3::MonitorItem& item, int64_t timestamp,
                                          double value);
// Delivers the timeout sample of `item` with value 0 and the current time.
void sendTimeoutPoint(const orbis3::MonitorItem& item);

}  // namespace agent::plugins
