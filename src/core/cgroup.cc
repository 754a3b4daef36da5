/*
 * Lowers the agent's priority and puts its process under a CPU and a memory limit through Linux
 * control groups. ScheduleCGroup runs it in two delayed passes: the first removes groups left
 * under the agent's group name, the second makes them anew, writes the limits and then moves the
 * process in. Both passes choose between the unified hierarchy and the version-1 ones by the same
 * test, and both act on the switches that SetCGroupSwitch stores. The switches and the version-1
 * directories are shared state under mu_. Failures are logged and leave the agent running without
 * the limit concerned.
 */
#include "src/core/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "absl/strings/str_cat.h"
#include "src/common/file.h"
#include "src/common/log_quote.h"
#include "src/common/strings.h"
#include "src/core/cgroup_fs.h"
#include "src/core/log.h"
#include "src/core/release_version.h"
#include "src/core/stdlog.h"

namespace agent::core {
namespace {

absl::Status errnoError(std::string_view op, const std::string& path, int err) {
  return absl::ErrnoToStatus(err, std::string(op) + " " + path);
}

using cgroupfs::Join;
using cgroupfs::MkdirAll;
using cgroupfs::UnderRoot;
using cgroupfs::WriteFile;

// The unified hierarchy is used where it holds both controllers the agent limits itself with;
// everywhere else the version-1 hierarchies are.
const CGroupHierarchies* unifiedWithLimits(const std::string& root) {
  // Null stands both for hierarchies that could not be read and for a missing controller; either
  // way the callers go on to the version-1 code.
  const absl::StatusOr<CGroupHierarchies>& h = CGroupHierarchiesAt(root);
  if (!h.ok() || !h->UnifiedHas("cpu") || !h->UnifiedHas("memory")) return nullptr;
  return &*h;
}

}  // namespace

// The setting is a percentage of one CPU and the result is microseconds per 100000 us period. An
// effective 150.7 is cut to 150 and gives 150000, one and a half CPUs.
int64_t CpuQuotaUs(const GlobalConfig& cfg) {
  // The configuration's fallback gives 1 for a value whose integer part is below 1.
  const ConfigField* f = FindConfigField("limit.cpu");
  double cpu = f != nullptr ? std::get<double>(f->Effective(cfg)) : cfg.limit.cpu;
  // A value too large for the quota's integer is taken as the largest that fits.
  constexpr int64_t kMaxQ = std::numeric_limits<int64_t>::max() / 1000;
  // Written as !(cpu >= 1) so that NaN also ends up as 1. The upper bound is tested before the
  // cast, because casting a double that is out of range is undefined, and it keeps the
  // multiplication by 1000 from overflowing.
  int64_t q = !(cpu >= 1)                         ? 1
              : cpu >= static_cast<double>(kMaxQ) ? kMaxQ
                                                  : static_cast<int64_t>(std::trunc(cpu));
  return q * 1000;  // q * 100000 / 100
}

// The setting counts MiB: 512 gives 536870912 bytes. Widening to 64 bits comes before the
// multiplication, since 2048 MiB would already overflow an int32_t. Zero or a negative value
// becomes 1 MiB.
int64_t MemLimitBytes(const GlobalConfig& cfg) {
  const ConfigField* f = FindConfigField("limit.memory");
  int32_t m = f != nullptr ? std::get<int32_t>(f->Effective(cfg)) : cfg.limit.memory;
  if (m <= 0) m = 1;
  return int64_t{m} * 1048576;
}

absl::StatusOr<std::string> UnameRelease() {
  struct utsname u {};
  if (::uname(&u) != 0) return absl::ErrnoToStatus(errno, "uname");
  return std::string(u.release, strnlen(u.release, sizeof u.release));
}

// Linux keeps the nice value per thread, so setting it for the process id alone would leave the
// other running threads as they were. Threads created later inherit the value of the thread that
// creates them.
absl::Status SetPriority(int pid, int nice) {
  // Every thread listed for the process; the process id alone (its main thread) when the list
  // cannot be read.
  std::vector<int> tids;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str()); d != nullptr) {
    while (struct dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long tid = std::strtol(e->d_name, &end, 10);
      // Keeps names that are wholly a positive number, which drops "." and "..".
      if (end != e->d_name && *end == '\0' && tid > 0) tids.push_back(static_cast<int>(tid));
    }
    ::closedir(d);
  }
  if (tids.empty()) tids.push_back(pid);
  absl::Status first;
  for (int tid : tids) {
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) {
      // A thread that ended since the list was read is no failure.
      if (errno == ESRCH && tid != pid) continue;
      // Only the first error is kept for the result; the loop goes on so that one refused thread
      // does not leave the rest unchanged.
      if (first.ok()) first = absl::ErrnoToStatus(errno, "setpriority");
    }
  }
  if (!first.ok()) {
    ERRORF("[cgroup][SetPriority] set nice error:%v\n", first);
  } else {
    INFOF("[cgroup][SetPriority] succeed to set nice: %d\n", nice);
  }
  return first;
}

CGroup::CGroup() : CGroup(Options{}) {}

CGroup::CGroup(Options opts) : opts_(std::move(opts)) {}

// Asked anew on each call, so the two passes may see different configurations. The shared pointer
// keeps the one returned alive while the caller reads it.
std::shared_ptr<const GlobalConfig> CGroup::config() const {
  return opts_.config ? opts_.config() : Config();
}

// Takes mu_, as do the three getters below, so none of them may be called with mu_ held:
// absl::Mutex is not reentrant.
bool CGroup::CpuSwitch() const {
  absl::MutexLock l(&mu_);
  return cpuSwitch_;
}

bool CGroup::MemSwitch() const {
  absl::MutexLock l(&mu_);
  return memSwitch_;
}

std::string CGroup::CpuDir() const {
  absl::MutexLock l(&mu_);
  return cpuDir_;
}

std::string CGroup::MemDir() const {
  absl::MutexLock l(&mu_);
  return memDir_;
}

// The passes read the switches stored here and not the configuration's disable flags, so a changed
// flag counts only after another call. When the kernel release cannot be read, the switches stay
// as configured; a 2.6 kernel turns both off.
void CGroup::SetCGroupSwitch() {
  auto cfg = config();
  {
    absl::MutexLock l(&mu_);
    cpuSwitch_ = !cfg->limit.cpu_disable;
    memSwitch_ = !cfg->limit.memory_disable;
  }
  absl::StatusOr<std::string> release = opts_.release ? opts_.release() : UnameRelease();
  if (!release.ok()) {
    ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: %v\n", release.status());
    return;
  }
  SetReleaseVersion(*release);
  const std::string recorded = ReleaseVersion();
  if (recorded.starts_with("2.6")) {
    {
      absl::MutexLock l(&mu_);
      cpuSwitch_ = false;
      memSwitch_ = false;
    }
    STDLOGF("[cgroup][SetCGroupSwitch] cgroup is off, release version: %s\n", recorded);
  } else {
    STDLOGF("[cgroup][SetCGroupSwitch] cgroup is on, release version: %s\n", recorded);
  }
}

// Takes the first version-1 mount and assumes that its siblings include cpu and memory. A mount at
// /sys/fs/cgroup/cpuset gives /sys/fs/cgroup, and from it the cpu and memory paths ending in
// kCGroupName. Must succeed before CpuDir and MemDir are used, and locks mu_ itself.
absl::Status CGroup::findCGroupsMountPoint() {
  const std::string mounts = UnderRoot(opts_.root, "/proc/self/mounts");
  absl::StatusOr<std::string> text = common::ToString(mounts);
  if (!text.ok()) {
    ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:", text.status());
    return text.status();
  }
  for (const MountEntry& m : ParseMountTable(*text)) {
    // An exact match, so the unified hierarchy's "cgroup2" mounts are passed over.
    if (m.fsType != "cgroup") continue;
    std::string_view mountPoint = m.mountPoint;
    size_t slash = mountPoint.rfind('/');
    std::string dir(slash == std::string_view::npos ? mountPoint : mountPoint.substr(0, slash));
    absl::MutexLock l(&mu_);
    cgroupDir_ = UnderRoot(opts_.root, dir);
    cpuDir_ = UnderRoot(opts_.root, dir + "/cpu/" + std::string(kCGroupName));
    memDir_ = UnderRoot(opts_.root, dir + "/memory/" + std::string(kCGroupName));
    return absl::OkStatus();
  }
  return absl::NotFoundError("cgroup is not mount");
}

void CGroup::removeFile(const std::string& path) {
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link is unlinked and its target left alone. A path
  // that does not exist returns silently, the normal case when no earlier group is left.
  if (::lstat(path.c_str(), &st) != 0) return;
  // A control group goes away with a plain rmdir although its directory shows control files, which
  // cannot be unlinked one by one. The kernel refuses while the group still holds processes or
  // child groups.
  int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (rc != 0) {
    absl::Status err = errnoError("remove", path, errno);
    ERRORF("[cgroup][removeFile]  remove file err: %v\n", err);
    std::printf("[cgroup] remove file err: %s\n", std::string(err.message()).c_str());
    std::fflush(stdout);
    return;
  }
  STDLOGF("[cgroup][removeFile] remove file: %s\n", path);
}

void CGroup::DeleteCGroupsMountPoint() {
  // The removal clears the way for this run's limits. An agent that applies neither makes and
  // joins no group, so the host's groups of this name are not its own to remove: another agent
  // may be using them.
  if (!CpuSwitch() && !MemSwitch()) return;
  if (const CGroupHierarchies* h = unifiedWithLimits(opts_.root)) {
    // The group may have been made under any of the candidate parents that startUnified offers to
    // MakeUnifiedGroup, so each of them is tried.
    for (const std::string& parent : h->UnifiedParents()) removeFile(Join(parent, kCGroupName));
    return;
  }
  if (absl::Status s = findCGroupsMountPoint(); !s.ok()) {
    ERROR("[cgroup][deleteCGroupsMountPoint] start cgroup failed,", s);
    return;
  }
  removeFile(CpuDir());
  removeFile(MemDir());
}

// The quota only has meaning against the period: 50000 is half a CPU in 100000 us but a whole one
// in 50000 us. So the period is written first, and when that fails the quota is not written.
void CGroup::LimitCpu(const std::string& dir, std::string_view period, std::string_view quota) {
  if (absl::Status s = MkdirAll(dir); !s.ok()) {
    ERRORF("[cgroup][LimitCpu] mkdir %s failed,%s", dir, s);
    return;
  }
  if (absl::Status s = WriteFile(Join(dir, "cpu.cfs_period_us"), period); !s.ok()) {
    ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us,", s);
    return;
  }
  if (absl::Status s = WriteFile(Join(dir, "cpu.cfs_quota_us"), quota); !s.ok()) {
    ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_quota_us,", s);
  }
}

void CGroup::LimitMem(const std::string& dir, std::string_view limit) {
  if (absl::Status s = MkdirAll(dir); !s.ok()) {
    ERRORF("[cgroup][LimitMem] mkdir %s failed,%s", dir, s);
    return;
  }
  if (absl::Status s = WriteFile(Join(dir, "memory.limit_in_bytes"), limit); !s.ok()) {
    ERROR("[cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes,", s);
  }
}

// Each version-1 hierarchy keeps its own membership, so the process is written to both groups.
// Runs after the limits are set. A failed CPU join returns before the memory join is tried.
void CGroup::AddTask(std::string_view pid) {
  std::printf("%s", log_internal::Sprintln("add pid", pid).c_str());
  std::fflush(stdout);
  if (CpuSwitch()) {
    // cgroup.procs moves every thread of the process.
    if (absl::Status s = WriteFile(Join(CpuDir(), "cgroup.procs"), pid); !s.ok()) {
      ERROR("[cgroup][AddTask] failed to add cpu tasks,", s);
      return;
    }
  }
  if (MemSwitch()) {
    if (absl::Status s = WriteFile(Join(MemDir(), "cgroup.procs"), pid); !s.ok()) {
      ERROR("[cgroup][AddTask] failed to add memory tasks,", s);
    }
  }
}

// On a host above kBigHostMemKb the fixed kBigHostMemLimit replaces whatever is configured. A
// total of zero or less counts as unknown and leaves the configured limit in place.
int64_t CGroup::memLimit(int64_t memTotalKb) const {
  int64_t limit = MemLimitBytes(*config());
  if (memTotalKb > 0) {
    if (memTotalKb <= kBigHostMemKb) {
      INFOF("[cgroup][StartCGroup] Memory <= 127GB, %d, set cgroup limit memory as %d\n",
            memTotalKb, limit);
    } else {
      INFOF("[cgroup][StartCGroup] Memory > 127GB, %d, set cgroup limit memory as 1GB\n",
            memTotalKb);
      limit = kBigHostMemLimit;
    }
  }
  return limit;
}

void CGroup::startUnified(const CGroupHierarchies& h, int64_t memTotalKb) {
  const bool cpu = CpuSwitch(), mem = MemSwitch();
  // A group that already carries limits (a service unit's CPUQuota= or MemoryMax=) keeps the
  // agent: those limits are preferred to the agent's own.
  const std::string own = UnderRoot(h.unified, h.unifiedSelf);
  // An unlimited group reads "max" in memory.max and "max 100000" in cpu.max, while "50000 100000"
  // is a real limit. A file that is missing or unreadable counts as no limit.
  auto limited = [&own](std::string_view file) {
    absl::StatusOr<std::string> v = common::ToString(Join(own, file));
    return v.ok() && !v->empty() && !v->starts_with("max");
  };
  // Only controllers that are switched on are looked at: with the CPU switch off, a CPU limit on
  // the current group does not keep the agent there. One existing limit is enough to skip both of
  // the agent's own.
  if (own != h.unified && ((cpu && limited("cpu.max")) || (mem && limited("memory.max")))) {
    INFOF(
        "[cgroup][StartCGroup] the agent's group %s has limits of its own, the agent keeps "
        "them\n",
        common::QuoteForLog(h.unifiedSelf));
    return;
  }
  std::vector<std::string> controllers;
  if (cpu) controllers.emplace_back("cpu");
  if (mem) controllers.emplace_back("memory");
  absl::StatusOr<std::string> dir =
      cgroupfs::MakeUnifiedGroup(h.UnifiedParents(), kCGroupName, controllers);
  if (!dir.ok()) {
    ERRORF(
        "[cgroup][StartCGroup] no group of the agent in the unified hierarchy %s, limits "
        "skipped: %v\n",
        h.unified, dir.status());
    return;
  }
  if (cpu) {
    // cpu.max takes quota and period together in one write, quota first, where version 1 has two
    // files.
    const std::string max = absl::StrCat(CpuQuotaUs(*config()), " ", std::string(kCpuPeriodUs));
    if (absl::Status s = WriteFile(Join(*dir, "cpu.max"), max); !s.ok()) {
      ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.max,", s);
    }
  }
  if (mem) {
    const std::string limit = std::to_string(memLimit(memTotalKb));
    if (absl::Status s = WriteFile(Join(*dir, "memory.max"), limit); !s.ok()) {
      ERROR("[cgroup][LimitMem] failed to set cgroups memory.max,", s);
    }
  }
  const std::string pid = std::to_string(opts_.pid != 0 ? opts_.pid : ::getpid());
  std::printf("%s", log_internal::Sprintln("add pid", pid).c_str());
  std::fflush(stdout);
  // Joining comes last, so the limits that could be written already hold when the process enters.
  // One write covers both controllers, and the process joins even if writing a limit failed.
  if (absl::Status s = WriteFile(Join(*dir, "cgroup.procs"), pid); !s.ok()) {
    ERROR("[cgroup][AddTask] failed to add tasks,", s);
  }
}

// The priority is set before the switches are tested, so it is lowered even when neither limit
// applies.
void CGroup::StartCGroup(int64_t memTotalKb) {
  const int pid = opts_.pid != 0 ? opts_.pid : static_cast<int>(::getpid());
  if (opts_.setPriority) {
    opts_.setPriority(pid, kAgentNice);
  } else {
    (void)SetPriority(pid, kAgentNice);
  }
  if (!CpuSwitch() && !MemSwitch()) return;
  if (const CGroupHierarchies* h = unifiedWithLimits(opts_.root)) {
    startUnified(*h, memTotalKb);
    return;
  }
  // Looks the directories up again, so this pass does not depend on what the removal pass found.
  if (absl::Status s = findCGroupsMountPoint(); !s.ok()) {
    ERROR("[cgroup][StartCGroup] start cgroup failed,", s);
    return;
  }
  auto cfg = config();
  if (CpuSwitch()) LimitCpu(CpuDir(), kCpuPeriodUs, std::to_string(CpuQuotaUs(*cfg)));
  if (MemSwitch()) LimitMem(MemDir(), std::to_string(memLimit(memTotalKb)));
  AddTask(std::to_string(pid));
}

// The start is scheduled from inside the removal pass, so it cannot overtake it, and its delay
// counts from the end of the removal. The passes hold `timer` and `cg` by reference: both must
// outlive them. Both run on workers because they do file system calls that may block.
void ScheduleCGroup(common::Timer& timer, CGroup& cg, int64_t memTotalKb) {
  timer.After(
      "delete cgroups", kCGroupDelay,
      [&timer, &cg, memTotalKb](std::stop_token) {
        cg.DeleteCGroupsMountPoint();
        timer.After(
            "start cgroup", kCGroupDelay,
            [&cg, memTotalKb](std::stop_token) { cg.StartCGroup(memTotalKb); },
            common::Timer::kOnWorker);
      },
      common::Timer::kOnWorker);
}

}  // namespace agent::core
