// /proc/loadavg: the 1-, 5- and 15-minute load averages. A pure parser and a reader under a
// file-system root. Thread-safe (no shared state).
#pragma once

#include <string_view>

#include "absl/status/statusor.h"
#include "src/sys/fs_root.h"

namespace agent::sys {

struct Loadavg {
  double Avg1min = 0;
  double Avg5min = 0;
  double Avg15min = 0;
};

// The first three white-space separated fields of the text as numbers; fewer than three fields or
// a field that is not a number is an error (the first such error).
absl::StatusOr<Loadavg> ParseLoadAvg(std::string_view text);
// Reads and parses `root`/proc/loadavg.
absl::StatusOr<Loadavg> LoadAvg(const FsRoot& root = FsRoot());

}  // namespace agent::sys
