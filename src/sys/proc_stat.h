// /proc/stat: the kernel's cumulative CPU time counters per CPU line, plus the context-switch and
// process counters. Pure parsers over the file's text, which report what they skipped and never
// log, and a reader under a file-system root, which logs. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "src/common/file.h"
#include "src/sys/fs_root.h"

namespace agent::sys {

// The counters of one "cpu" line, in clock ticks.
struct CpuUsage {
  uint64_t User = 0;
  uint64_t Nice = 0;
  uint64_t System = 0;
  uint64_t Idle = 0;
  uint64_t Iowait = 0;
  uint64_t Irq = 0;
  uint64_t SoftIrq = 0;
  uint64_t Steal = 0;
  uint64_t Guest = 0;
  // Sum of every numeric column of the line, the tenth (guest nice) and later ones included.
  uint64_t Total = 0;

  bool operator==(const CpuUsage&) const = default;
};

// One reading of /proc/stat.
struct ProcStat {
  // "cpu" for the host total, "cpu0", "cpu1", ... for each CPU.
  std::map<std::string, CpuUsage, std::less<>> Cpus;
  uint64_t Ctxt = 0;
  uint64_t Processes = 0;
  uint64_t ProcsRunning = 0;
  uint64_t ProcsBlocked = 0;

  bool operator==(const ProcStat&) const = default;
};

// Parses the columns after the first word of a cpu line. A column that is not a number is skipped:
// it neither sets its field nor adds to Total; its parse error is appended to `skipped` when
// given.
CpuUsage ParseCpuFields(std::string_view line_without_name,
                        std::vector<absl::Status>* skipped = nullptr);
// Parses the whole text of /proc/stat. Lines with fewer than two fields and unknown lines are
// skipped; a later line with the same cpu name replaces the earlier one. The parse errors of
// skipped cpu columns are appended to `skipped` when given, in line order.
ProcStat ParseProcStat(std::string_view text, std::vector<absl::Status>* skipped = nullptr);
// Reads and parses `root`/proc/stat. An unreadable file is logged as an error and returned; each
// skipped cpu column is logged as a warning.
absl::StatusOr<ProcStat> CurrentProcStat(const FsRoot& root = FsRoot());

// `root`/proc/stat kept open between readings (see common::KeptFile): the reader for a sampler
// that reads the file every second. Read parses and logs exactly as CurrentProcStat does. Used by
// one task at a time.
class ProcStatReader {
 public:
  explicit ProcStatReader(const FsRoot& root = FsRoot());
  absl::StatusOr<ProcStat> Read();
  // The root it reads under.
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  common::KeptFile file_;
};

}  // namespace agent::sys
