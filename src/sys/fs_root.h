// The file-system root every reader of /proc, /sys and /etc works under. The agent uses "/" unless
// AGENT_FS_ROOT names another tree (a whole-process test runs the real binary over a fixture
// tree that way); unit tests pass fixture trees directly, so no reader spells an absolute path of
// its own. Immutable value; thread-safe.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace agent::sys {

// Paths of the files the host collectors read, relative to the root.
inline constexpr std::string_view kProcStat = "proc/stat";
inline constexpr std::string_view kProcMeminfo = "proc/meminfo";
inline constexpr std::string_view kProcLoadavg = "proc/loadavg";
inline constexpr std::string_view kProcFileNr = "proc/sys/fs/file-nr";
inline constexpr std::string_view kProcFileMax = "proc/sys/fs/file-max";
inline constexpr std::string_view kLimitsConf = "etc/security/limits.conf";

// The environment variable naming the root of the whole process.
inline constexpr char kFsRootEnv[] = "AGENT_FS_ROOT";

class FsRoot {
 public:
  FsRoot() : root_("/") {}
  explicit FsRoot(std::string root) : root_(root.empty() ? "/" : std::move(root)) {}

  // The root named by AGENT_FS_ROOT; "/" when it is unset or empty. A relative path is taken
  // from the working directory at each use. The agent reads it once at start and hands the value
  // to everything it starts.
  static FsRoot FromEnvironment() {
    const char* v = std::getenv(kFsRootEnv);
    return FsRoot(v == nullptr ? std::string() : std::string(v));
  }

  // `rel` (no leading "/") under the root: "/proc/stat" for the real root.
  std::string Path(std::string_view rel) const {
    std::string p = root_;
    if (p.back() != '/') p += '/';
    p += rel;
    return p;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace agent::sys
