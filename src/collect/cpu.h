// CPU percentages from /proc/stat. A sampler (UpdateCpuStat, once a second) keeps the two newest
// readings; the collector CpuMetrics turns the pair into ten percentages per CPU line plus the
// counts of cores with a high soft-interrupt share, and sets the CPU gauges.
//
// Thread-safety: the history is process-wide and guarded by a reader-writer lock: UpdateCpuStat
// and GetProcStats write, CpuPrepared and CpuMetrics read.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "src/collect/metric_value.h"
#include "src/sys/fs_root.h"
#include "src/sys/proc_stat.h"

namespace agent::collect {

// Takes one reading of `root`/proc/stat and pushes it into the history (slot 0 newest, slot 1 the
// one before). A CPU whose Total did not move since slot 0 keeps the pair of the previous update,
// so it repeats its last percentages instead of dividing 0 by 0. A failed reading is returned
// and leaves the history unchanged.
absl::Status UpdateCpuStat(const sys::FsRoot& root = sys::FsRoot());

// True once two readings exist.
bool CpuPrepared();

// The collector: an empty list until two readings exist; otherwise ten records per CPU present in
// both slots (usage, iowait, irq, softirq, idle, user, nice, system, steal, guest, tagged
// "cpu=<name>") and then the four soft-interrupt core counts. A CPU with a NaN value (no ticks
// between its readings) is logged and left out. Never returns no list.
CollectResult CpuMetrics();

// A copy of the two history slots, newest first; an empty slot stays empty.
std::array<std::optional<sys::ProcStat>, 2> GetProcStats();
// GetProcStats as JSON: a two-element array of {"Cpus": {name: {"User", ..., "Total"}}, "Ctxt",
// "Processes", "ProcsRunning", "ProcsBlocked"} objects, null for an empty slot.
std::string ProcStatsJson();

// Empties the history (tests).
void ResetCpuHistoryForTest();

}  // namespace agent::collect
