// A short-lived control group for one plugin run, so that a plugin's memory is limited on its own
// and not charged to the agent's own limit. The run groups live under the sibling group
// "orbis3_agent_plugins", made when first needed beside the agent's "orbis3_agent":
//   - unified hierarchy with the memory controller: under the parent of the agent's own group
//     (or the hierarchy's root), with "memory.max" (and "memory.swap.max" 0 where offered);
//   - otherwise the version-1 memory hierarchy: under its root, with "memory.limit_in_bytes"
//     (and "memory.memsw.limit_in_bytes" where offered, so swap does not stretch the limit).
// The child joins by writing "0" into each of JoinFiles() before exec ("0" is the writing
// process in both hierarchies); the command runner does that (see Cmd::join_groups).
//
// Every group made and not yet removed is known process-wide, so that the agent's stop can remove
// the groups of runs it cut short (RemoveLiveRunGroups), and the groups a crashed agent left are
// swept at the next start (SweepRunGroups). Run groups are named "run-<agent pid>-<n>".
//
// Thread-safety: every function may be called from any thread; one group belongs to one run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::core {

// The name of the group of the `n`th plugin run of the agent whose process id is `pid`.
std::string RunGroupName(int pid, uint64_t n);

// For the agent's stop, after its children were killed: kills what is left in every run group
// still in place and removes the groups (the runs' own removal may not get to run before the
// process ends). Returns the number of groups removed.
int RemoveLiveRunGroups();

// For the agent's start: removes the run groups an earlier agent left under the plugin groups
// of the hierarchy with the memory controller under `root`. A group named for a process that is
// alive is left alone (another agent may be running it); a group that still holds processes is
// left too (they may not be this agent's to end), and such groups are logged in one line.
// Returns the number of groups removed.
int SweepRunGroups(const std::string& root = "/");

// Writes `value` into the swap limit file `path` of a run group where the kernel offers it
// (kernels without swap accounting lack the file). A failed write leaves the run limited by its
// memory limit alone; it is logged once per file name and kind of failure for the life of the
// process, since every later run would meet it again.
void LimitRunGroupSwap(const std::string& path, std::string_view value);

class PluginRunGroup {
 public:
  // Creates the run's group `name` (one path component, unique among the runs in progress) with
  // the memory limit `memoryBytes` in the hierarchy with the memory controller (unified when it
  // has one, else version 1), under the file-system root `root`. Unavailable when the host has
  // no usable hierarchy or the agent may not make groups there (the caller then limits memory
  // with RLIMIT_AS); InvalidArgument for a name that is no single path component.
  static absl::StatusOr<std::unique_ptr<PluginRunGroup>> Create(std::string_view name,
                                                                int64_t memoryBytes,
                                                                const std::string& root = "/");
  // Kills what is left in the group (cgroup.kill where present, else SIGKILL to each process in
  // cgroup.procs), waits up to a second for it to empty, and removes the directory (unless
  // RemoveLiveRunGroups did already); a failure is logged.
  ~PluginRunGroup();
  PluginRunGroup(const PluginRunGroup&) = delete;
  PluginRunGroup& operator=(const PluginRunGroup&) = delete;

  // The files a child writes "0" into before exec to join the group.
  const std::vector<std::string>& JoinFiles() const { return joinFiles_; }
  // The group's directory.
  const std::string& Dir() const { return dir_; }
  // True when the kernel ended a process of the group at the memory limit (unified:
  // memory.events "oom_kill" above 0; version 1: memory.oom_control "oom_kill" above 0, or
  // memory.failcnt above 0 on kernels without that counter).
  bool MemoryLimitHit() const;

 private:
  PluginRunGroup(std::string dir, bool unified);

  const std::string dir_;
  const bool unified_;
  const std::vector<std::string> joinFiles_;
};

}  // namespace agent::core
