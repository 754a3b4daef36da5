// /proc/meminfo: memory and swap sizes in KiB, exactly as the kernel gives them. A pure parser and
// a reader under a file-system root. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <string_view>

#include "absl/status/statusor.h"
#include "src/sys/fs_root.h"

namespace agent::sys {

// A reading in KiB; a field whose line is missing stays 0.
struct Mem {
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  uint64_t MemAvailable = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
  uint64_t SwapFree = 0;
};

// Reads the keys "Buffers:", "Cached:", "MemTotal:", "MemFree:", "MemAvailable:", "SwapTotal:"
// and "SwapFree:" from lines of exactly three fields (key, number, unit); other lines and numbers
// that do not parse are skipped. SwapUsed = SwapTotal - SwapFree, never below 0.
Mem ParseMemInfo(std::string_view text);
// Reads and parses `root`/proc/meminfo; an unreadable file is the error.
absl::StatusOr<Mem> MemInfo(const FsRoot& root = FsRoot());

}  // namespace agent::sys
