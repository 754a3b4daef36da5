// The collection scheduler: the table of collection groups built from a registry of collectors,
// one task per group that calls its collectors at the group's period and stamps and queues every
// value, and the history task that runs the registry's sampler passes (the 1-second loop, and a
// task of its own for a sampler with a period of its own).
//
// Thread-safety: the table is built once and only read afterwards. Each group task runs its
// collectors one after another; different groups run concurrently, so collectors guard their own
// shared state. The counters in src/core/collect_stats.h are atomics.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "proto/metric_value.h"
#include "src/collect/metric_value.h"
#include "src/collect/registry.h"
#include "src/common/bounded_queue.h"
#include "src/common/clock.h"
#include "src/core/config.h"
#include "src/sys/fs_root.h"

namespace agent::collect {

// A collector and the name its log lines use.
struct NamedCollector {
  std::string name;
  std::function<CollectResult()> fn;
};

// One collection group: its collectors in calling order and its period in seconds.
struct FuncsAndInterval {
  std::vector<NamedCollector> Fs;
  int64_t Interval = 60;
};

using Mappers = std::vector<FuncsAndInterval>;

// Where a group hands each stamped value: blocks while the receive queue is full; false when the
// value could not be queued (queue closed, or `st` stopped).
using MetricSink = std::function<bool(MetricValuePtr, std::stop_token)>;
// A sink that pushes into `q`; `q` must outlive every task using the sink.
MetricSink QueueSink(common::BoundedQueue<MetricValuePtr>& q);

// The group table of `reg` in the fixed group order, with each group's period from `cfg` (60 when
// below 1). Collectors read their files under `root`. Periods are fixed here: a later
// configuration reload does not change them. The table refers to the collectors' state objects,
// which it keeps alive.
Mappers BuildMappers(const Registry& reg, const core::GlobalConfig& cfg, const sys::FsRoot& root);
// The same for the process-wide registry.
Mappers BuildMappers(const core::GlobalConfig& cfg, const sys::FsRoot& root = sys::FsRoot());
// The same from the current configuration and the real root.
Mappers BuildMappers();

// One cycle of a group at time `now`: calls the collectors in order (logging a failed or empty
// result by name), counts the values and the latency, stamps Endpoint (the current `ip`),
// Timestamp (`now` in whole seconds) and Frequency (`interval`), hands them to `sink` in order
// and, when there were any, records LastUploadTime. Returns the number of values queued.
int64_t collectOnce(int64_t interval, const std::vector<NamedCollector>& fs,
                    common::TimePoint now, const MetricSink& sink, std::stop_token st = {});

// When the cycle after one that started at `cycle_start` and ended at `cycle_end` begins, for a
// ticker of `period` whose ticks fall at origin + k * period (k >= 1). Ticks are not
// accumulated: if one fell during the cycle it is held and the next cycle starts at `cycle_end`
// at once; the others are dropped. Otherwise the next cycle waits for the next tick.
std::chrono::steady_clock::time_point nextCycleStart(std::chrono::steady_clock::time_point origin,
                                                     std::chrono::steady_clock::duration period,
                                                     std::chrono::steady_clock::time_point
                                                         cycle_start,
                                                     std::chrono::steady_clock::time_point
                                                         cycle_end);

// The loop of one group until `st` is stopped: a random delay of 0 to interval-1 seconds (RandInt),
// then one cycle per tick of an `interval`-second ticker, the first one period after the delay.
void collect(std::stop_token st, int64_t interval, const std::vector<NamedCollector>& fs,
             const MetricSink& sink);

// Sleeps `first_sleep` (1 s in the agent), then starts one task per group in table order, unless
// transfer.enabled is false (then it logs a warning and starts nothing). The tasks run until their
// threads are asked to stop; keep the returned threads for the life of the process.
std::vector<std::jthread> Collect(const Mappers& mappers, MetricSink sink,
                                  std::chrono::milliseconds first_sleep = std::chrono::seconds(1));

// One pass of the 1-second history loop: the passes of `reg`'s samplers that run on that loop, in
// registration order.
void historyPass(const Registry& reg, const sys::FsRoot& root);
// Starts one task per sampler of `reg` with a period of its own (in registration order), then
// runs the 1-second history loop, all until `st` is stopped; returns once every task has ended.
// Each sampler does its first pass at once and sleeps after each pass. `reg` must outlive the
// call.
void RunSamplers(std::stop_token st, const Registry& reg, const sys::FsRoot& root);
// RunSamplers over the process-wide registry. Run it as a task: std::jthread(InitDataHistory,
// root).
void InitDataHistory(std::stop_token st, sys::FsRoot root = sys::FsRoot());

}  // namespace agent::collect
