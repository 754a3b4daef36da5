// Readings of the agent's own process for the statistics document: resident memory, CPU use
// averaged over the process's whole life, start time, and the number of threads (the agent's
// tasks run on them). The first three read <root>/proc/<own pid>, so tests can point them at a
// tree where the process statistics cannot be read.
// Thread-safe: every function reads afresh and keeps nothing.
#pragma once

#include <cstdint>

#include "absl/status/statusor.h"
#include "src/common/clock.h"
#include "src/sys/fs_root.h"

namespace agent::http {

// The resident set size in MiB, truncated.
absl::StatusOr<int32_t> GetMemUsage(const sys::FsRoot& root = sys::FsRoot());
// 100 * (user + system seconds) / (seconds from the process's start to `now`); 0 when that span is
// not positive.
absl::StatusOr<double> GetCPUPercent(const sys::FsRoot& root = sys::FsRoot(),
                                     common::TimePoint now = common::Now());
// The start time: boot time plus the start offset, to whole seconds.
absl::StatusOr<common::TimePoint> GetCreateTime(const sys::FsRoot& root = sys::FsRoot());
// The threads of the agent process at this moment (entries of /proc/self/task).
absl::StatusOr<int64_t> TaskCount();

}  // namespace agent::http
