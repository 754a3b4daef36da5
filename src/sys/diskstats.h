// /proc/diskstats: the I/O counters of every block device, and the kernel version that tells
// which line layout the kernel writes. A pure parser and a reader that keeps the file open between
// readings. The parser and KernelVersion are thread-safe; a DiskStatsReader is used by one task at
// a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "src/common/clock.h"
#include "src/common/file.h"
#include "src/common/mono_clock.h"
#include "src/sys/fs_root.h"

namespace agent::sys {

inline constexpr std::string_view kProcDiskstats = "proc/diskstats";

// One line of /proc/diskstats: the device numbers and name and the first eleven counters, TS, the
// wall-clock time at which the reading holding the line was started, and Mono, the same moment on
// the monotonic clock (stamped by the sampler that takes the reading; the parser leaves it at the
// clock's epoch).
struct DiskStats {
  int64_t Major = 0;
  int64_t Minor = 0;
  std::string Device;
  uint64_t ReadRequests = 0;
  uint64_t ReadMerged = 0;
  uint64_t ReadSectors = 0;
  uint64_t MsecRead = 0;
  uint64_t WriteRequests = 0;
  uint64_t WriteMerged = 0;
  uint64_t WriteSectors = 0;
  uint64_t MsecWrite = 0;
  uint64_t IosInProgress = 0;
  uint64_t MsecTotal = 0;
  uint64_t MsecWeightedTotal = 0;
  common::TimePoint TS;
  common::MonoClock::time_point Mono;
};

// The major and minor numbers of a kernel release ("5.10.0-28-amd64" -> 5, 10).
struct KernelVersion {
  int64_t Major = 0;
  int64_t Minor = 0;

  // The number of fields of a /proc/diskstats line this kernel writes: 14 below 4.18, 18 from 4.18
  // to 5.4, 20 from 5.5 on.
  size_t DiskStatsFields() const;
  // Whether a line of `fields` fields can be read as this kernel's layout: it has at least the
  // layout's fields (a newer kernel may append counters; only the first fourteen are read).
  bool Compare(size_t fields) const;
  // "<major>.<minor>".
  std::string Text() const;
};

// Parses a release text: split at "."; fewer than two pieces is "InValid kernel version: <text>",
// otherwise the first two pieces as decimal integers, failing with "parse major version: <piece>
// failed, err: <error>" or "parse minor version: ...".
absl::StatusOr<KernelVersion> GeneKernelVersion(std::string_view release);
// True when `status` is GeneKernelVersion's error for a text that does not split in two.
bool IsSplitFailure(const absl::Status& status);
// Whether a line of `fields` fields is read under the kernel version `kv`: false when the version
// could not be parsed.
inline bool CheckKernelRelease(const absl::StatusOr<KernelVersion>& kv, size_t fields) {
  return kv.ok() && kv->Compare(fields);
}

// A line refused because its field count does not fit the kernel's layout (or the kernel version
// is unknown).
struct DiskStatsRefusal {
  std::string device;
  size_t fields = 0;
};

// The lines of a /proc/diskstats text, each with TS = `ts`. Lines with fewer than 4 fields and
// devices never read (fourth field "0") are skipped; a line whose field count `kv` does not accept,
// or every line when `kv` is an error, is skipped and added to `refused` (when not null). The first
// field of a used line that does not parse fails the whole text with its error.
absl::StatusOr<std::vector<DiskStats>> ParseDiskStats(std::string_view text, common::TimePoint ts,
                                                      const absl::StatusOr<KernelVersion>& kv,
                                                      std::vector<DiskStatsRefusal>* refused);

// Reads `root`/proc/diskstats again and again through one open descriptor.
class DiskStatsReader {
 public:
  explicit DiskStatsReader(const FsRoot& root = FsRoot());

  // One reading started at `ts` (see ParseDiskStats). A missing file is "<path> not exists".
  absl::StatusOr<std::vector<DiskStats>> ListDiskStats(common::TimePoint ts,
                                                       const absl::StatusOr<KernelVersion>& kv,
                                                       std::vector<DiskStatsRefusal>* refused);
  // The root it reads under.
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  common::KeptFile file_;
};

}  // namespace agent::sys
