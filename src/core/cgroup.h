// The agent's own resource limits: at start it raises its scheduling priority a little and,
// unless switched off or on a 2.6 kernel, moves its whole process into a CPU group with a CFS
// quota and a memory group with a memory limit (version-1 control groups named "orbis3_agent"),
// both taken from the `limit` section of the configuration. Groups left by an earlier run are
// removed first, unless both limits are off. Everything happens once at start; nothing is changed
// later. Every failure is logged and skipped: the agent then runs without that limit.
//
// Where the unified hierarchy holds the cpu and memory controllers, the agent's one group
// "orbis3_agent" is made there instead, beside the agent's own group (under its parent, or under
// the hierarchy's root when the parent does not allow it), with "cpu.max" ("quota period") and
// "memory.max" carrying the same quota and limit. When the agent's own group already has a limit
// (a service unit's CPUQuota= or MemoryMax=), those limits are kept and nothing is made.
//
// The mount table (proc/self/mounts) and the group directories are found under a file-system
// root ("/" for the agent, a fixture tree in tests). Process ids and nice values are the real
// ones.
//
// Thread-safety: every member may be called from any thread; the start order calls them one
// after the other (see ScheduleCGroup).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "src/common/tasks.h"
#include "src/core/cgroup_fs.h"
#include "src/core/config.h"

namespace agent::core {

// The name of the agent's group in both hierarchies.
inline constexpr std::string_view kCGroupName = "orbis3_agent";
// The CFS period the quota is given for, in microseconds.
inline constexpr std::string_view kCpuPeriodUs = "100000";
// The nice value the agent runs at.
inline constexpr int kAgentNice = -5;
// Hosts with more memory than this (kB, 127 GiB) get the fixed limit below.
inline constexpr int64_t kBigHostMemKb = 133169152;
inline constexpr int64_t kBigHostMemLimit = int64_t{1} << 30;
// The delays of the removal of old groups after the start order reaches it, and of the limits
// after the removal.
inline constexpr std::chrono::seconds kCGroupDelay{2};

// The CFS quota in microseconds per 100000-microsecond period for `limit.cpu`, a percentage of
// one processor: its integer part (1 when that is below 1) times 1000.
int64_t CpuQuotaUs(const GlobalConfig& cfg);
// The memory limit in bytes for `limit.memory` MiB (1 MiB when below 1), without the host rule.
int64_t MemLimitBytes(const GlobalConfig& cfg);

// Sets the nice value of every thread of process `pid` (a nice value belongs to a thread, and
// threads made later inherit their maker's). Logs the outcome; returns the first error.
absl::Status SetPriority(int pid, int nice);

// The kernel release from uname(2).
absl::StatusOr<std::string> UnameRelease();

class CGroup {
 public:
  struct Options {
    // The file-system root the mount table and the group directories are found under.
    std::string root = "/";
    // The kernel release; UnameRelease when unset.
    std::function<absl::StatusOr<std::string>()> release;
    // Sets the nice value; SetPriority when unset.
    std::function<void(int pid, int nice)> setPriority;
    // The process moved into the groups; this process when 0.
    int pid = 0;
    // The configuration record read; the current one (Config()) when unset.
    std::function<std::shared_ptr<const GlobalConfig>()> config;
  };

  CGroup();
  explicit CGroup(Options opts);

  // Decides the two switches from the configuration and records the kernel release
  // (SetReleaseVersion); a 2.6 kernel switches both off.
  void SetCGroupSwitch();
  // Removes the groups of an earlier run (one pass, no delay), both of them when either switch is
  // on; with both switches off it touches nothing, as the agent then makes no group of its own.
  void DeleteCGroupsMountPoint();
  // Sets the priority, then creates, limits and joins the switched-on groups (one pass, no
  // delay). `memTotalKb` is the host's total memory, 0 when unknown.
  void StartCGroup(int64_t memTotalKb);

  // Finds the control-group root from the first version-1 control-group mount.
  absl::Status findCGroupsMountPoint();
  // Removes `path` (file or empty directory) when it exists.
  void removeFile(const std::string& path);
  void LimitCpu(const std::string& dir, std::string_view period, std::string_view quota);
  void LimitMem(const std::string& dir, std::string_view limit);
  // Moves the process `pid` (all its threads) into the switched-on groups.
  void AddTask(std::string_view pid);

  bool CpuSwitch() const;
  bool MemSwitch() const;
  // The group directories under the root; empty until findCGroupsMountPoint succeeded.
  std::string CpuDir() const;
  std::string MemDir() const;

 private:
  std::shared_ptr<const GlobalConfig> config() const;
  // The memory limit for a host of `memTotalKb` (0: unknown), with its INFO line.
  int64_t memLimit(int64_t memTotalKb) const;
  // The limits in the unified hierarchy `h`.
  void startUnified(const CGroupHierarchies& h, int64_t memTotalKb);

  const Options opts_;
  mutable absl::Mutex mu_;
  bool cpuSwitch_ ABSL_GUARDED_BY(mu_) = true;
  bool memSwitch_ ABSL_GUARDED_BY(mu_) = true;
  std::string cgroupDir_ ABSL_GUARDED_BY(mu_);
  std::string cpuDir_ ABSL_GUARDED_BY(mu_);
  std::string memDir_ ABSL_GUARDED_BY(mu_);
};

// The start order's two steps without blocking it: the removal of old groups `kCGroupDelay` from
// now, then the limits `kCGroupDelay` after the removal ended, both on the timer's workers.
// `cg` must outlive the timer.
void ScheduleCGroup(common::Timer& timer, CGroup& cg, int64_t memTotalKb);

}  // namespace agent::core
