/*
 * Turns the mount table and the process's group file into a picture of which control-group
 * hierarchy holds which controller, and makes groups in the unified one. Discovery reads the files
 * and hands their texts to a parser that touches no file itself; the result is cached per root
 * behind a mutex. The directories from UnifiedParents can be passed to MakeUnifiedGroup as the
 * candidates to try. The small path and text helpers serve both halves, and failures come back as
 * statuses naming the operation and path.
 */
#include "src/core/cgroup_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "absl/base/const_init.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "src/common/file.h"
#include "src/common/strings.h"

namespace agent::core {
namespace cgroupfs {
namespace {

absl::Status errnoError(std::string_view op, const std::string& path, int err) {
  return absl::ErrnoToStatus(err, std::string(op) + " " + path);
}

}  // namespace

// Leading slashes of `path` are dropped so that one slash joins the two: "/" with
// "/proc/self/mounts" gives "/proc/self/mounts", and "/tmp/fx" gives "/tmp/fx/proc/self/mounts".
// An empty root behaves like "/".
std::string UnderRoot(const std::string& root, std::string_view path) {
  std::string p = root;
  if (p.empty() || p.back() != '/') p += '/';
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  p += path;
  return p;
}

std::string Join(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

absl::Status WriteFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errnoError("open", path, errno);
  size_t off = 0;
  // A write may take fewer bytes than asked, so the loop goes on from `off`. An empty text skips
  // the loop, leaving the file just truncated.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close, which may overwrite it; a write of 0 bytes sets no errno, so
      // it is reported as EIO instead of looping forever.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return errnoError("write", path, err);
    }
    off += static_cast<size_t>(n);
  }
  // On Linux the descriptor is already released when close reports EINTR, so that case counts as
  // success and must not be retried.
  if (::close(fd) != 0 && errno != EINTR) return errnoError("close", path, errno);
  return absl::OkStatus();
}

absl::Status MkdirAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return errnoError("mkdir", dir, ec.value());
  return absl::OkStatus();
}

std::set<std::string, std::less<>> Words(std::string_view text) {
  std::set<std::string, std::less<>> out;
  for (absl::string_view w :
       absl::StrSplit(common::AbslView(text), absl::ByAnyChar(" \t\n"), absl::SkipEmpty())) {
    out.emplace(w);
  }
  return out;
}

int64_t KeyedValue(std::string_view text, std::string_view key) {
  for (absl::string_view line : absl::StrSplit(common::AbslView(text), '\n')) {
    std::vector<absl::string_view> f = absl::StrSplit(line, ' ', absl::SkipEmpty());
    int64_t v = 0;
    // The whole first field must equal the key, so "oom" does not match "oom_kill 3". A matching
    // line with a bad number is passed over and the search goes on.
    if (f.size() == 2 && f[0] == common::AbslView(key) && absl::SimpleAtoi(f[1], &v)) return v;
  }
  return -1;
}

// Each parent goes through the same steps: read what it offers, enable what its children lack,
// make the directory. A failure at a step is kept in `last` and the next parent is tried, so the
// caller sees the final parent's error; the initial value is returned when `parents` is empty.
absl::StatusOr<std::string> MakeUnifiedGroup(const std::vector<std::string>& parents,
                                             std::string_view name,
                                             const std::vector<std::string>& controllers) {
  absl::Status last = absl::UnavailableError("no unified control-group hierarchy");
  for (const std::string& parent : parents) {
    absl::StatusOr<std::string> offered = common::ToString(Join(parent, "cgroup.controllers"));
    if (!offered.ok()) {
      last = offered.status();
      continue;
    }
    const auto have = Words(*offered);
    std::vector<std::string> missing;
    for (const std::string& c : controllers) {
      if (!have.contains(c)) missing.push_back(c);
    }
    if (!missing.empty()) {
      last = absl::UnavailableError(parent + " offers no " + absl::StrJoin(missing, ",") +
                                    " controller");
      continue;
    }
    // Controllers a parent does not pass on to its children yet are switched on for them.
    absl::StatusOr<std::string> enabled = common::ToString(Join(parent, "cgroup.subtree_control"));
    // An unreadable subtree_control counts as nothing enabled, so every wanted controller is
    // requested and the write below decides.
    const auto on = Words(enabled.ok() ? *enabled : std::string());
    std::string enable;
    for (const std::string& c : controllers) {
      // Builds the kernel's enabling syntax from the missing names: with "cpu" already on, {"cpu",
      // "memory"} gives "+memory"; with neither on, "+cpu +memory".
      if (!on.contains(c)) absl::StrAppend(&enable, enable.empty() ? "+" : " +", c);
    }
    if (!enable.empty()) {
      // This must come before the mkdir result is used, since a child has a controller's files
      // only once its parent passes that controller on. The kernel may refuse, for example when a
      // non-root parent holds processes itself.
      if (absl::Status s = WriteFile(Join(parent, "cgroup.subtree_control"), enable); !s.ok()) {
        last = s;
        continue;
      }
    }
    const std::string dir = Join(parent, name);
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
      last = errnoError("mkdir", dir, errno);
      continue;
    }
    return dir;
  }
  return last;
}

}  // namespace cgroupfs

std::vector<MountEntry> ParseMountTable(std::string_view text) {
  std::vector<MountEntry> out;
  for (absl::string_view line : absl::StrSplit(common::AbslView(text), '\n')) {
    std::vector<absl::string_view> f = absl::StrSplit(line, ' ');
    // This also drops the empty piece after the text's final newline.
    if (f.size() < 3) continue;
    out.push_back(MountEntry{std::string(f[0]), std::string(f[1]), std::string(f[2]),
                             f.size() > 3 ? std::string(f[3]) : std::string()});
  }
  return out;
}

bool CGroupHierarchies::UnifiedHas(std::string_view controller) const {
  return !unified.empty() && unifiedControllers.contains(controller);
}

std::vector<std::string> CGroupHierarchies::UnifiedParents() const {
  std::vector<std::string> out;
  if (unified.empty()) return out;
  std::string_view self = unifiedSelf;
  while (!self.empty() && self.back() == '/') self.remove_suffix(1);
  size_t slash = self.rfind('/');
  // "/system.slice/x.service" has its last slash at 13, so "/system.slice" under the mount point
  // is tried first. For "/x.service" the slash is at 0 and for "/" nothing is left after trimming;
  // both give just the hierarchy's root, which is then not listed twice.
  if (slash != std::string_view::npos && slash > 0) {
    out.push_back(cgroupfs::UnderRoot(unified, self.substr(0, slash)));
  }
  out.push_back(unified);
  return out;
}

CGroupHierarchies ParseCGroupHierarchies(const std::string& root, std::string_view mounts,
                                         std::string_view unifiedControllers,
                                         std::string_view selfGroups) {
  CGroupHierarchies h;
  for (const MountEntry& m : ParseMountTable(mounts)) {
    if (m.fsType == "cgroup") {
      for (absl::string_view opt : absl::StrSplit(m.options, ',')) {
        // Named hierarchies ("name=systemd") and mount flags are no controllers, but listing
        // them does no harm: only controller names are looked up.
        h.v1.try_emplace(std::string(opt), cgroupfs::UnderRoot(root, m.mountPoint));
      }
    } else if (m.fsType == "cgroup2" && h.unified.empty()) {
      h.unified = cgroupfs::UnderRoot(root, m.mountPoint);
    }
  }
  if (!h.unified.empty()) h.unifiedControllers = cgroupfs::Words(unifiedControllers);
  for (absl::string_view line : absl::StrSplit(common::AbslView(selfGroups), '\n')) {
    // Cutting three characters keeps the leading slash: "0::/a/b" gives "/a/b". Without such a
    // line unifiedSelf stays "/".
    if (absl::StartsWith(line, "0::/")) h.unifiedSelf = std::string(line.substr(3));
  }
  return h;
}

absl::StatusOr<CGroupHierarchies> DiscoverCGroupHierarchies(const std::string& root) {
  absl::StatusOr<std::string> mounts =
      common::ToString(cgroupfs::UnderRoot(root, "/proc/self/mounts"));
  if (!mounts.ok()) return mounts.status();
  // The unified root's controllers: where its mount point is needs the mount table first.
  std::string controllers;
  // A first parse with empty texts serves just to learn the unified mount point; the full parse at
  // the end repeats it with the controllers and groups filled in.
  if (const CGroupHierarchies first = ParseCGroupHierarchies(root, *mounts, "", "");
      !first.unified.empty()) {
    if (auto c = common::ToString(cgroupfs::Join(first.unified, "cgroup.controllers")); c.ok()) {
      controllers = std::move(*c);
    }
  }
  // Unreadable group or controller files leave the defaults: no controllers, the root group.
  absl::StatusOr<std::string> groups =
      common::ToString(cgroupfs::UnderRoot(root, "/proc/self/cgroup"));
  return ParseCGroupHierarchies(root, *mounts, controllers, groups.ok() ? *groups : "");
}

namespace {
// Constant initialization makes the mutex usable even from other files' static initializers.
ABSL_CONST_INIT absl::Mutex gHierarchiesMu(absl::kConstInit);
}  // namespace

const absl::StatusOr<CGroupHierarchies>& CGroupHierarchiesAt(const std::string& root) {
  // Kept for the life of the process: callers hold references to the entries.
  using Found = std::map<std::string, std::unique_ptr<absl::StatusOr<CGroupHierarchies>>>;
  // Allocated once and not freed, so references handed out stay valid during static destruction
  // too.
  static Found* found = new Found();
  absl::MutexLock l(&gHierarchiesMu);
  auto& slot = (*found)[root];
  if (slot == nullptr) {
    // The lock is held while the files are read, so concurrent first callers share one discovery.
    // An error is stored like a success and is not retried. A filled slot is not changed again,
    // which lets callers read the returned reference without the lock.
    slot = std::make_unique<absl::StatusOr<CGroupHierarchies>>(DiscoverCGroupHierarchies(root));
  }
  return *slot;
}

}  // namespace agent::core
