// The control-group hierarchies of the host as the agent sees them, and the file helpers both the
// agent's own groups (cgroup.h) and the per-run plugin groups (plugin_cgroup.h) use.
//
// A host mounts version-1 hierarchies (file-system type "cgroup", one or more controllers each),
// the unified hierarchy (type "cgroup2", every controller the kernel gives it), or both (the
// hybrid layout). A controller is attached to one hierarchy at a time, so a unified hierarchy
// that offers "memory" means no version-1 memory hierarchy is usable, and the other way round.
//
// Every path is found under a file-system root ("/" for the agent, a fixture tree in tests).
//
// Thread-safety: free functions; CGroupHierarchiesAt is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::core {

// The name of the sibling group the plugin runs' groups live under.
inline constexpr std::string_view kPluginsCGroupName = "orbis3_agent_plugins";

// One line of a mount table split at single blanks: the device, the mount point, the file-system
// type and the mount options (empty when the line has only three fields).
struct MountEntry {
  std::string device;
  std::string mountPoint;
  std::string fsType;
  std::string options;
};
// The lines of `text` (the format of /proc/self/mounts) that have at least three fields.
std::vector<MountEntry> ParseMountTable(std::string_view text);

// What the mount table and the process's group file say, under one file-system root.
struct CGroupHierarchies {
  // The version-1 hierarchies by controller ("cpu", "memory", ...): their mount points under the
  // root.
  std::map<std::string, std::string, std::less<>> v1;
  // The unified hierarchy's mount point under the root; empty when it is not mounted.
  std::string unified;
  // The controllers the unified hierarchy offers at its root (its "cgroup.controllers").
  std::set<std::string, std::less<>> unifiedControllers;
  // This process's group in the unified hierarchy, "/" for its root (the "0::" line of
  // proc/self/cgroup).
  std::string unifiedSelf = "/";

  // True when the unified hierarchy is mounted and offers `controller`.
  bool UnifiedHas(std::string_view controller) const;
  // The directories a group beside this process's own is made under, in the order they are
  // tried: the parent of the process's own group, then the hierarchy's root.
  std::vector<std::string> UnifiedParents() const;
};

// The hierarchies under `root` from the texts of proc/self/mounts, the unified root's
// cgroup.controllers and proc/self/cgroup.
CGroupHierarchies ParseCGroupHierarchies(const std::string& root, std::string_view mounts,
                                         std::string_view unifiedControllers,
                                         std::string_view selfGroups);
// Reads proc/self/mounts, proc/self/cgroup and the unified root's cgroup.controllers under
// `root`. Only an unreadable mount table is an error.
absl::StatusOr<CGroupHierarchies> DiscoverCGroupHierarchies(const std::string& root);
// The same, read once per root for the life of the process (the hierarchies of a host do not
// change while the agent runs).
const absl::StatusOr<CGroupHierarchies>& CGroupHierarchiesAt(const std::string& root);

namespace cgroupfs {

// `path` (absolute on the host) under the file-system root `root`.
std::string UnderRoot(const std::string& root, std::string_view path);
std::string Join(const std::string& dir, std::string_view name);
// Writes `text` as the whole content of `path` (created or truncated, mode 0644 before the
// process mask).
absl::Status WriteFile(const std::string& path, std::string_view text);
// Creates `dir` with its parents (mode 0777 before the process mask).
absl::Status MkdirAll(const std::string& dir);
// The blank-separated words of a control-group file ("cpu memory pids").
std::set<std::string, std::less<>> Words(std::string_view text);
// The value of `key` in a flat keyed file ("oom_kill 3\n"); -1 when absent or not a number.
int64_t KeyedValue(std::string_view text, std::string_view key);

// Makes the group `name` under one of `parents` (tried in order) in the unified hierarchy with
// `controllers` available in it: a parent qualifies when its cgroup.controllers lists them all;
// those missing from its cgroup.subtree_control are enabled there; an existing group is reused.
// Returns the group's directory, or the last parent's failure (Unavailable when none qualified).
absl::StatusOr<std::string> MakeUnifiedGroup(const std::vector<std::string>& parents,
                                             std::string_view name,
                                             const std::vector<std::string>& controllers);

}  // namespace cgroupfs
}  // namespace agent::core
