// The file-system root every reader of /proc, /sys and /etc works under. The agent uses "/";
// tests point it at a fixture tree, so no reader spells an absolute path of its own.
// Immutable value; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace agent::sys {

// Paths of the files the host collectors read, relative to the root.
inline constexpr std::string_view kProcStat = "proc/stat";
inline constexpr std::string_view kProcMeminfo = "proc/meminfo";
inline constexpr std::string_view kProcLoadavg = "proc/loadavg";
inline constexpr std::string_view kProcFileNr = "proc/sys/fs/file-nr";
inline constexpr std::string_view kProcFileMax = "proc/sys/fs/file-max";
inline constexpr std::string_view kLimitsConf = "etc/security/limits.conf";

class FsRoot {
 public:
  FsRoot() : root_("/") {}
  explicit FsRoot(std::string root) : root_(root.empty() ? "/" : std::move(root)) {}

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
