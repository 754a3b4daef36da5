// The open-file count and limits: /proc/sys/fs/file-nr, /proc/sys/fs/file-max and the "* hard
// nofile" line of /etc/security/limits.conf. Thread-safe (no shared state).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::sys {

// The distinct condition "limits.conf has no usable line"; compare with IsLimitUnable.
absl::Status LimitUnable();
bool IsLimitUnable(const absl::Status& s);

// The fields of one line of `text`. Mode 0: the first line (an empty text gives "bad mode").
// Mode 1: the first line of exactly the four fields "*", "hard", "nofile" and a value, compared
// literally (commented lines, named users and groups and "-" never match); LimitUnable when there
// is none. Any other mode: "bad mode".
absl::StatusOr<std::vector<std::string>> ParseSysOpenFileStat(std::string_view text, int mode);
// Reads the file at `path` and applies ParseSysOpenFileStat.
absl::StatusOr<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode);

}  // namespace agent::sys
