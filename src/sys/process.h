// The process-statistics reader: the per-process facts of /proc under a file-system root, and the
// counts over all processes. A Process reads each of its files at most once (its command line is
// kept once read), so matching many watched names against one process list reads each process's
// files once per run. Failed reads are returned with the path and the system's text, e.g.
// "open /proc/12/cmdline: No such file or directory" for a process that ended meanwhile.
// Thread-safety: a Process belongs to one task at a time; the free functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "src/sys/fs_root.h"

namespace agent::sys {

inline constexpr std::string_view kProcPidMax = "proc/sys/kernel/pid_max";

// The fields of /proc/<pid>/stat the agent uses.
struct PidStat {
  char State = 0;
  int64_t Ppid = 0;
  uint64_t Utime = 0;      // clock ticks
  uint64_t Stime = 0;      // clock ticks
  uint64_t StartTime = 0;  // clock ticks after boot
};

// Parses the text of /proc/<pid>/stat: the fields after the command name, which is enclosed in
// the first "(" and the last ")" (it may hold blanks and parentheses itself).
absl::StatusOr<PidStat> ParsePidStat(std::string_view text);
// Splits the text of /proc/<pid>/cmdline at NUL bytes after dropping one trailing NUL; an empty
// text gives an empty list.
std::vector<std::string> ParseCmdline(std::string_view text);
// The first letter of the value of the "State:" line of a /proc/<pid>/status text; an empty text
// when the line is missing or its value is empty.
std::string ParseStatusState(std::string_view text);

class Process {
 public:
  Process(const FsRoot& root, int32_t pid);

  int32_t Pid() const { return pid_; }

  // The command line; read once and kept (errors are not kept).
  absl::StatusOr<std::vector<std::string>> Cmdline();
  // The fourth field of stat.
  absl::StatusOr<int64_t> Ppid() const;
  // The first letter of the "State" line of status; empty when there is none.
  absl::StatusOr<std::string> Status() const;
  // Entries of fd whose link target can be read.
  absl::StatusOr<int32_t> NumFDs() const;
  // (boot time + start ticks div 100) * 1000, milliseconds since the epoch.
  absl::StatusOr<int64_t> CreateTime() const;
  // User + system time in seconds (ticks / 100).
  absl::StatusOr<double> CpuSeconds() const;
  // Resident set in bytes: the second field of statm times the page size.
  absl::StatusOr<uint64_t> Rss() const;
  // 100 * RSS / MemTotal, in single precision.
  absl::StatusOr<float> MemoryPercent() const;
  // Two readings of CpuSeconds `wait` apart: the difference over the elapsed wall seconds, * 100.
  // Blocks for `wait`.
  absl::StatusOr<double> CpuPercent(std::chrono::milliseconds wait = std::chrono::seconds(1)) const;

 private:
  std::string path(std::string_view file) const;
  absl::StatusOr<PidStat> stat() const;

  FsRoot root_;
  int32_t pid_;
  std::string dir_;  // <root>/proc/<pid>/
  std::optional<std::vector<std::string>> cmdline_;
};

// Every numeric entry of <root>/proc whose directory can be opened, in pid order.
absl::StatusOr<std::vector<Process>> Processes(const FsRoot& root = FsRoot());

// The boot time in Unix seconds: btime of /proc/stat (read once per root), or now minus the
// uptime of /proc/uptime inside an lxc or docker guest.
absl::StatusOr<int64_t> BootTime(const FsRoot& root = FsRoot());
// True when the root looks like an lxc or docker guest: /.dockerenv exists, or the environment or
// control groups of process 1 name docker or lxc.
bool InContainer(const FsRoot& root = FsRoot());

// The number of distinct thread ids under <root>/proc/<digit entry>/task (entries beginning with
// a digit). Errors: "[sys][ProcessPercentThread] read file /proc/ error" is logged when /proc
// cannot be listed, "[sys][ProcessPercentThread] read file %s error" when one task directory
// cannot be, and the error is returned.
absl::StatusOr<size_t> CountThreads(const FsRoot& root = FsRoot());

}  // namespace agent::sys
