// Counters of the built-in collection: values gathered, cycle latencies and the time the latest
// cycle finished queueing. Process-wide atomics, never reset by reading; the statistics route
// reads them with atomic loads.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::core {

// Sum of the values gathered by all cycles of all collection groups.
inline std::atomic<int64_t> BuiltInProcesNum{0};
// Milliseconds spent in the collector calls of the latest cycle (any group).
inline std::atomic<int64_t> BuiltInCurrentLatency{0};
// The largest such duration seen.
inline std::atomic<int64_t> BuiltInMaxLatency{0};
// Unix seconds at which the latest cycle that produced values finished queueing them.
inline std::atomic<int64_t> LastUploadTime{0};

// Stores `ms` as the current latency and raises the maximum when `ms` is greater. The raise is a
// load followed by a store, so a concurrent raise may be lost; both are single atomic operations.
void UpdateBuiltInLatency(int64_t ms);

// Sets the four counters back to 0 (tests).
void ResetCollectStatsForTest();

}  // namespace agent::core
