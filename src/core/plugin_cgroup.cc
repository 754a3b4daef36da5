#include "src/core/plugin_cgroup.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "src/common/file.h"
#include "src/common/strings.h"
#include "src/core/cgroup_fs.h"
#include "src/core/log.h"

namespace agent::core {
namespace {

using cgroupfs::Join;
using cgroupfs::WriteFile;

// How long the removal waits for the killed members to end.
constexpr std::chrono::milliseconds kEmptyWait{1000};
// Rounds of killing and removing: members forked while a round ran are caught by the next.
constexpr int kRemoveRounds = 3;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

absl::Status unavailable(std::string_view what, const absl::Status& why) {
  return absl::UnavailableError(absl::StrCat(common::AbslView(what), ": ", why.message()));
}

// Makes `dir` as a new, empty group: a group of the same name left by an earlier run is removed
// first (its counters would tell of that run).
absl::Status freshGroup(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0) return absl::OkStatus();
  if (errno == EEXIST && ::rmdir(dir.c_str()) == 0 && ::mkdir(dir.c_str(), 0777) == 0) {
    return absl::OkStatus();
  }
  return absl::ErrnoToStatus(errno, "mkdir " + dir);
}

// Writes the limit; a failure removes the new group again.
absl::Status limitOrRemove(const std::string& dir, std::string_view file, int64_t bytes) {
  absl::Status s = WriteFile(Join(dir, file), std::to_string(bytes));
  if (!s.ok()) ::rmdir(dir.c_str());
  return s;
}

// The run groups made and not yet removed: directory -> whether it is in the unified hierarchy.
struct LiveGroups {
  absl::Mutex mu;
  std::map<std::string, bool> dirs ABSL_GUARDED_BY(mu);
};
LiveGroups& liveGroups() {
  static auto* live = new LiveGroups();  // used by plugin runs until the process ends
  return *live;
}

// One round of killing what the group `dir` holds and waiting for it to end.
void killMembers(const std::string& dir, bool unified) {
  if (const std::string kill = Join(dir, "cgroup.kill"); unified && exists(kill)) {
    if (absl::Status s = WriteFile(kill, "1"); !s.ok()) {
      ERROR("[cgroup][PluginRunGroup] kill failed:", s);
    }
  }
  absl::StatusOr<std::string> procs = common::ToString(Join(dir, "cgroup.procs"));
  if (!procs.ok()) return;
  // Each member through a process descriptor, so that a process id reused meanwhile is never
  // signalled, and so that its end can be waited for.
  std::vector<pollfd> fds;
  for (absl::string_view line : absl::StrSplit(*procs, '\n', absl::SkipWhitespace())) {
    int pid = 0;
    if (!absl::SimpleAtoi(line, &pid) || pid <= 0) continue;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
      if (errno != ESRCH) ::kill(pid, SIGKILL);  // no process descriptors on this kernel
      continue;
    }
    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    fds.push_back(pollfd{.fd = fd, .events = POLLIN, .revents = 0});
  }
  // A process descriptor turns readable when its process ends.
  const auto deadline = std::chrono::steady_clock::now() + kEmptyWait;
  size_t left = fds.size();
  while (left > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (ms.count() <= 0) break;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(ms.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (pollfd& p : fds) {
      if (p.fd >= 0 && p.revents != 0) {
        ::close(p.fd);
        p.fd = -1;  // poll skips negative descriptors
        --left;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

// Kills what is left in the group and removes it; a failure is logged. True when the group is
// gone (also when it was gone already).
bool removeRunGroup(const std::string& dir, bool unified) {
  int err = 0;
  for (int round = 0; round < kRemoveRounds; ++round) {
    killMembers(dir, unified);
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return true;
    err = errno;
    if (err != EBUSY) break;
  }
  ERRORF("[cgroup][PluginRunGroup] remove %s failed: %v\n", dir, absl::ErrnoToStatus(err, "rmdir"));
  return false;
}

// The agent process id in a run group's name "run-<pid>-<n>"; 0 for any other name.
int runGroupPid(std::string_view name) {
  if (!name.starts_with("run-")) return 0;
  std::vector<absl::string_view> parts = absl::StrSplit(common::AbslView(name.substr(4)), '-');
  int pid = 0;
  uint64_t n = 0;
  if (parts.size() != 2 || !absl::SimpleAtoi(parts[0], &pid) || !absl::SimpleAtoi(parts[1], &n) ||
      pid <= 0) {
    return 0;
  }
  return pid;
}

bool processAlive(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The plugin groups the runs of an agent under `root` are made in, whether they exist or not.
std::vector<std::string> pluginGroupDirs(const CGroupHierarchies& h) {
  std::vector<std::string> dirs;
  if (h.UnifiedHas("memory")) {
    for (const std::string& parent : h.UnifiedParents()) {
      dirs.push_back(Join(parent, kPluginsCGroupName));
    }
  } else if (auto v1 = h.v1.find("memory"); v1 != h.v1.end()) {
    dirs.push_back(Join(v1->second, kPluginsCGroupName));
  }
  return dirs;
}

}  // namespace

std::string RunGroupName(int pid, uint64_t n) { return absl::StrCat("run-", pid, "-", n); }

int RemoveLiveRunGroups() {
  std::map<std::string, bool> dirs;
  {
    LiveGroups& live = liveGroups();
    absl::MutexLock lock(&live.mu);
    dirs.swap(live.dirs);
  }
  int removed = 0;
  for (const auto& [dir, unified] : dirs) {
    if (removeRunGroup(dir, unified)) ++removed;
  }
  return removed;
}

int SweepRunGroups(const std::string& root) {
  const absl::StatusOr<CGroupHierarchies>& h = CGroupHierarchiesAt(root);
  if (!h.ok()) return 0;
  int removed = 0;
  std::vector<std::string> stay;
  for (const std::string& plugins : pluginGroupDirs(*h)) {
    DIR* d = ::opendir(plugins.c_str());
    if (d == nullptr) continue;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    for (const std::string& name : names) {
      const int pid = runGroupPid(name);
      if (pid == 0 || pid == ::getpid() || processAlive(pid)) continue;
      const std::string dir = Join(plugins, name);
      if (::rmdir(dir.c_str()) == 0) {
        ++removed;
      } else if (errno != ENOENT) {
        stay.push_back(absl::StrCat(dir, " (", std::strerror(errno), ")"));
      }
    }
  }
  if (removed > 0) {
    INFOF("[cgroup][SweepRunGroups] removed %d plugin run groups an earlier agent left\n", removed);
  }
  if (!stay.empty()) {
    WARNF(
        "[cgroup][SweepRunGroups] %d plugin run groups an earlier agent left cannot be removed "
        "and stay: %s\n",
        static_cast<int64_t>(stay.size()), absl::StrJoin(stay, ", "));
  }
  return removed;
}

void LimitRunGroupSwap(const std::string& path, std::string_view value) {
  if (!exists(path)) return;
  absl::Status s = WriteFile(path, value);
  if (s.ok()) return;
  // Once per file and kind of failure: every later run would meet the same one.
  struct Seen {
    absl::Mutex mu;
    std::set<std::string> keys ABSL_GUARDED_BY(mu);
  };
  static auto* seen = new Seen();  // used by plugin runs until the process ends
  const std::string key =
      absl::StrCat(path.substr(path.rfind('/') + 1), "/", absl::StatusCodeToString(s.code()));
  {
    absl::MutexLock lock(&seen->mu);
    if (!seen->keys.insert(key).second) return;
  }
  WARNF(
      "[cgroup][PluginRunGroup] set swap limit failed, plugin runs may use swap past their "
      "memory limit: %v\n",
      s);
}

absl::StatusOr<std::unique_ptr<PluginRunGroup>> PluginRunGroup::Create(std::string_view name,
                                                                       int64_t memoryBytes,
                                                                       const std::string& root) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return absl::InvalidArgumentError(
        absl::StrCat("plugin group name \"", common::AbslView(name), "\""));
  }
  const absl::StatusOr<CGroupHierarchies>& h = CGroupHierarchiesAt(root);
  if (!h.ok()) return unavailable("control groups", h.status());

  if (h->UnifiedHas("memory")) {
    absl::StatusOr<std::string> plugins =
        cgroupfs::MakeUnifiedGroup(h->UnifiedParents(), kPluginsCGroupName, {"memory"});
    if (!plugins.ok()) return unavailable("plugin groups", plugins.status());
    // The run groups get the memory controller from their parent.
    const std::string subtree = Join(*plugins, "cgroup.subtree_control");
    absl::StatusOr<std::string> on = common::ToString(subtree);
    if (!on.ok() || !cgroupfs::Words(*on).contains("memory")) {
      if (absl::Status s = WriteFile(subtree, "+memory"); !s.ok()) {
        return unavailable("plugin groups", s);
      }
    }
    const std::string dir = Join(*plugins, name);
    if (absl::Status s = freshGroup(dir); !s.ok()) return unavailable("plugin group", s);
    if (absl::Status s = limitOrRemove(dir, "memory.max", memoryBytes); !s.ok()) {
      return unavailable("plugin group", s);
    }
    // Swap would let a run go past its limit; kernels without swap accounting lack the file.
    LimitRunGroupSwap(Join(dir, "memory.swap.max"), "0");
    return std::unique_ptr<PluginRunGroup>(new PluginRunGroup(dir, true));
  }

  auto v1 = h->v1.find("memory");
  if (v1 == h->v1.end()) {
    return absl::UnavailableError("no control-group hierarchy with the memory controller");
  }
  const std::string plugins = Join(v1->second, kPluginsCGroupName);
  if (::mkdir(plugins.c_str(), 0777) != 0 && errno != EEXIST) {
    return unavailable("plugin groups", absl::ErrnoToStatus(errno, "mkdir " + plugins));
  }
  const std::string dir = Join(plugins, name);
  if (absl::Status s = freshGroup(dir); !s.ok()) return unavailable("plugin group", s);
  if (absl::Status s = limitOrRemove(dir, "memory.limit_in_bytes", memoryBytes); !s.ok()) {
    return unavailable("plugin group", s);
  }
  // Memory and swap together (written after the memory limit, which it may not be below).
  LimitRunGroupSwap(Join(dir, "memory.memsw.limit_in_bytes"), std::to_string(memoryBytes));
  return std::unique_ptr<PluginRunGroup>(new PluginRunGroup(dir, false));
}

PluginRunGroup::PluginRunGroup(std::string dir, bool unified)
    : dir_(std::move(dir)), unified_(unified), joinFiles_{Join(dir_, "cgroup.procs")} {
  LiveGroups& live = liveGroups();
  absl::MutexLock lock(&live.mu);
  live.dirs[dir_] = unified_;
}

bool PluginRunGroup::MemoryLimitHit() const {
  if (unified_) {
    absl::StatusOr<std::string> events = common::ToString(Join(dir_, "memory.events"));
    return events.ok() && cgroupfs::KeyedValue(*events, "oom_kill") > 0;
  }
  if (absl::StatusOr<std::string> oom = common::ToString(Join(dir_, "memory.oom_control"));
      oom.ok()) {
    if (int64_t kills = cgroupfs::KeyedValue(*oom, "oom_kill"); kills >= 0) return kills > 0;
  }
  absl::StatusOr<std::string> failcnt = common::ToString(Join(dir_, "memory.failcnt"));
  int64_t n = 0;
  return failcnt.ok() && absl::SimpleAtoi(absl::StripAsciiWhitespace(*failcnt), &n) && n > 0;
}

PluginRunGroup::~PluginRunGroup() {
  {
    LiveGroups& live = liveGroups();
    absl::MutexLock lock(&live.mu);
    live.dirs.erase(dir_);
  }
  removeRunGroup(dir_, unified_);
}

}  // namespace agent::core
