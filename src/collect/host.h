// The host's memory and swap, load averages, open files and TCP socket summary: four collectors
// that each take one reading and return it, with no state between runs (apart from registering
// the memory gauges once). Thread-safe.
#pragma once

#include <chrono>
#include <string_view>

#include "src/collect/metric_value.h"
#include "src/sys/fs_root.h"
#include "src/sys/socket_stat.h"

namespace agent::collect {

// Eight records from /proc/meminfo (KiB and percentages); sets the memory gauges, registering
// them on the first run. No list when the file cannot be read.
CollectResult MemMetrics(const sys::FsRoot& root = sys::FsRoot());
// The three load averages; sets the load gauges. No list on any read or parse error.
CollectResult LoadAvgMetrics(const sys::FsRoot& root = sys::FsRoot());
// Open files in use, their share of the limit (a ratio 0..1) and the limit: the smaller of
// file-max and the "* hard nofile" value of limits.conf (file-max alone when limits.conf has no
// such line). No list on any failure.
CollectResult OpenFileNum(const sys::FsRoot& root = sys::FsRoot());
// Established, TIME-WAIT and CLOSE-WAIT TCP sockets from `command` (the real one by default).
// No list when the command fails.
CollectResult SocketStatSummaryMetrics(
    std::string_view command = sys::kSocketStatCmd,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

}  // namespace agent::collect
