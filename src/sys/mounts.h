// /proc/mounts: one line per mounted file system. A pure parser and a reader under a file-system
// root. Thread-safe (no shared state).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "src/sys/fs_root.h"

namespace agent::sys {

inline constexpr std::string_view kProcMounts = "proc/mounts";

// The first four fields of a mounts line, as the kernel writes them (escapes such as "\040" for a
// blank are kept).
struct MountLine {
  std::string device;
  std::string point;
  std::string fstype;
  std::string options;
};

// The lines of the text with at least four white-space separated fields, in order; shorter lines
// are skipped.
std::vector<MountLine> ParseMounts(std::string_view text);
// Reads and parses `root`/proc/mounts.
absl::StatusOr<std::vector<MountLine>> ReadMounts(const FsRoot& root = FsRoot());

}  // namespace agent::sys
