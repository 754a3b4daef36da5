// The collection scheduler: the table of collection groups built from a registry of collectors,
// one timer task per group that calls its collectors at the group's period and stamps and queues
// every value, and the sampler tasks that refresh the collectors' histories (the 1-second history
// loop, and a task of its own for a sampler with a period of its own).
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
#include <vector>

#include "proto/metric_value.h"
#include "src/collect/metric_value.h"
#include "src/collect/registry.h"
#include "src/common/bounded_queue.h"
#include "src/common/clock.h"
#include "src/common/tasks.h"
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
int64_t collectOnce(int64_t interval, const std::vector<NamedCollector>& fs, common::TimePoint now,
                    const MetricSink& sink, std::stop_token st = {});

// Adds one task per group to `timer` (its passes run on the worker pool), in table order, unless
// transfer.enabled is false (then it logs a warning and adds nothing). A group's first cycle comes
// `first_delay` (1 s in the agent), a random delay of 0 to interval-1 seconds (RandInt) and one
// period after the call, then one cycle per tick of an `interval`-second ticker; a tick that falls
// during a cycle is held, further ones are dropped. The groups run until the timer stops.
std::vector<common::Timer::TaskId> Collect(
    const Mappers& mappers, MetricSink sink, common::Timer& timer,
    std::chrono::milliseconds first_delay = std::chrono::seconds(1));

// One pass of the 1-second history loop: the passes of `reg`'s samplers that run on that loop, in
// registration order.
void historyPass(const Registry& reg, const sys::FsRoot& root);
// Adds the history loop to `timer`: the passes of `reg`'s history-loop samplers, first at once and
// then once a second, on the timer thread itself (such passes are short reads of a file); and one
// task per sampler with a period of its own, on the worker pool, first at once and then period()
// after each pass. `reg` must outlive the timer's tasks.
void StartSamplers(common::Timer& timer, const Registry& reg, const sys::FsRoot& root);
// StartSamplers over the process-wide registry.
void InitDataHistory(common::Timer& timer, const sys::FsRoot& root = sys::FsRoot());

}  // namespace agent::collect
