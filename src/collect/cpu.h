// CPU percentages from /proc/stat. The collector object owns its history of the two newest
// readings: its sampler pass (UpdateCpuStat, once a second) pushes a reading, and CpuMetrics turns
// the pair into ten percentages per CPU line plus the counts of cores with a high soft-interrupt
// share, and sets the CPU gauges.
//
// Thread-safety: every member may be called from any thread. The history is guarded by a
// reader-writer lock: UpdateCpuStat and GetProcStats take the exclusive side, CpuPrepared and
// CpuMetrics the shared side.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "src/collect/metric_value.h"
#include "src/collect/two_slot_history.h"
#include "src/sys/fs_root.h"
#include "src/sys/proc_stat.h"

namespace agent::collect {

// The name the CPU collector's log lines and registry entry use.
inline constexpr char kCpuMetricsName[] = "CpuMetrics";

class CpuCollector {
 public:
  // Takes one reading of `root`/proc/stat and pushes it into the history (slot 0 newest, slot 1
  // the one before). A CPU whose Total did not move since slot 0 keeps the pair of the previous
  // update, so it repeats its last percentages instead of dividing 0 by 0. A failed reading is
  // returned and leaves the history unchanged.
  absl::Status UpdateCpuStat(const sys::FsRoot& root = sys::FsRoot());

  // True once two readings exist.
  bool CpuPrepared() const;

  // The collector: an empty list until two readings exist; otherwise ten records per CPU present
  // in both slots (usage, iowait, irq, softirq, idle, user, nice, system, steal, guest, tagged
  // "cpu=<name>") and then the four soft-interrupt core counts. A CPU with a NaN value (no ticks
  // between its readings) is logged and left out. Never returns no list.
  CollectResult CpuMetrics() const;

  // A copy of the two history slots, newest first; an empty slot stays empty.
  std::array<std::optional<sys::ProcStat>, 2> GetProcStats() const;
  // GetProcStats as JSON: a two-element array of {"Cpus": {name: {"User", ..., "Total"}},
  // "Ctxt", "Processes", "ProcsRunning", "ProcsBlocked"} objects, null for an empty slot.
  std::string ProcStatsJson() const;

 private:
  TwoSlotHistory<sys::ProcStat> procStatHistory_;
  // /proc/stat stays open between readings (read again from its start each time); a reading under
  // another root opens that root's file instead.
  absl::Mutex readerMu_;
  std::optional<sys::ProcStatReader> reader_ ABSL_GUARDED_BY(readerMu_);
};

}  // namespace agent::collect
