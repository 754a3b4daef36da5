/*
 * Records collection cycle latencies in shared atomics and zeroes the counters one by one, not as
 * a single step.
 */
#include "src/core/collect_stats.h"

namespace agent::core {

void UpdateBuiltInLatency(int64_t ms) {
  BuiltInCurrentLatency.store(ms);
  if (BuiltInMaxLatency.load() < ms) BuiltInMaxLatency.store(ms);
}

void ResetCollectStatsForTest() {
  BuiltInProcesNum.store(0);
  BuiltInCurrentLatency.store(0);
  BuiltInMaxLatency.store(0);
  LastUploadTime.store(0);
}

}  // namespace agent::core
