// The two disk collectors.
//
// DfMetrics reports space and inode usage of every mounted file system the configured lists
// (collector.filesys.*) let through: it reads /proc/mounts and asks for the file-system statistics
// of each mount point at every run, through a runner with a time limit so that a hung mount is
// skipped instead of stopping the run.
//
// IOStatsMetrics reports per-device I/O rates of the devices the configured lists
// (collector.diskstats.deviceName) let through, from a history of /proc/diskstats readings that
// the sampler UpdateDiskStats refreshes once a second: two slots per device, the newest first.
// Each run's figures cover the whole time since the previous run: the collector keeps, per device,
// the newest reading its previous run saw, and measures from it to the newest reading now. A
// bursty device (write-back every few seconds) is idle in most single seconds, so the latest
// one-second window alone would mostly read 0 while the period's average does not.
//
// Thread-safety: every member may be called from any thread. The history is guarded by a
// reader-writer lock (dsLock): UpdateDiskStats writes it, IOStatsMetrics reads it for its whole
// run and GetDiskStats copies it under the shared side. The readings kept between runs are
// guarded by runMu_, which IOStatsMetrics holds for its whole run (taken before dsLock). The
// configuration lists are read from the current configuration snapshot at each run; their
// compiled forms are cached.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "src/collect/metric_value.h"
#include "src/collect/regexp_list.h"
#include "src/common/clock.h"
#include "src/common/mono_clock.h"
#include "src/core/config.h"
#include "src/sys/diskstats.h"
#include "src/sys/fs_root.h"
#include "src/sys/mounts.h"
#include "src/sys/statfs.h"

namespace agent::collect {

// The names the disk collectors' log lines and registry entries use.
inline constexpr char kDfMetricsName[] = "DfMetrics";
inline constexpr char kIOStatsMetricsName[] = "IOStatsMetrics";

// Fixed size of a /proc/diskstats sector in bytes.
inline constexpr uint64_t kSectorSize = 512;

// A mounted file system the lists admit.
struct MountEntry {
  std::string Device;
  std::string MountPoint;
  std::string ReadOnly;  // "1" or "0"
};

// Space and inode usage of one file system (sizes in bytes, percentages 0..100).
struct DeviceUsage {
  std::string MountDevice;
  std::string MountPoint;
  uint64_t BlocksAll = 0;
  uint64_t BlocksUsed = 0;
  uint64_t BlocksFree = 0;
  double BlocksUsedPercent = 0;
  double BlocksFreePercent = 0;
  uint64_t InodesAll = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
  double InodesFreePercent = 0;
  double ReadOnly = 0;
};

// The mount entries of /proc/mounts `lines` the lists admit, in order: a line is considered when
// its device, mount point or type matches a white list, and then dropped when one of them matches
// a black list. A device under /dev is listed once, with the shortest of its mount points (the
// first on equal lengths) and the read-only flag of its first line.
std::vector<MountEntry> FilterMounts(const std::vector<sys::MountLine>& lines,
                                     const PatternList& deviceWhite, const PatternList& deviceBlack,
                                     const PatternList& pointWhite, const PatternList& pointBlack,
                                     const PatternList& typeWhite, const PatternList& typeBlack);

// The usage of a file system from its statistics `s`. Percentages of a file system with no blocks
// (or no inodes) are 100 used; `readOnly` is parsed as a number (0 when it is not one).
DeviceUsage MakeDeviceUsage(const std::string& device, const std::string& point,
                            const std::string& readOnly, const sys::FsStats& s);

class DfCollector {
 public:
  // `statfs` answers the file-system statistics calls (the kernel's by default), each given
  // `limit` to return.
  explicit DfCollector(sys::StatFsFn statfs = sys::StatFs,
                       std::chrono::milliseconds limit = std::chrono::seconds(5));

  // The entries of `root`/proc/mounts the lists of `cfg` admit (see FilterMounts).
  absl::StatusOr<std::vector<MountEntry>> ListMountPoint(const sys::FsRoot& root,
                                                         const core::FileSysConfig& cfg);
  // The usage of the file system mounted at `point`, asked of the mount point under `root`.
  // Unavailable while an earlier call for the mount point has not returned.
  absl::StatusOr<DeviceUsage> BuildDeviceUsage(const sys::FsRoot& root, const std::string& device,
                                               const std::string& point,
                                               const std::string& readOnly);

  // The collector: five records per file system with blocks (used, free, their percentages, the
  // read-only flag) and four inode records for one with inodes, tagged "device=<d>,mount=<m>";
  // sets the df and inode gauges of file systems with inodes. No list when /proc/mounts cannot be
  // read or no file system yields a record.
  CollectResult DfMetrics(const sys::FsRoot& root = sys::FsRoot());

 private:
  PatternCache patterns_{6};
  sys::TimedStatFs statfs_;
};

// Two readings of one device, slot 0 the newest; slot 1 empty until a second reading.
using DiskStatsSlots = std::array<std::optional<sys::DiskStats>, 2>;
using DiskStatsMap = std::map<std::string, DiskStatsSlots>;

// The delta functions of IODelta, on (newer, older), in unsigned 64-bit arithmetic.
using IODeltaFn = uint64_t (*)(const sys::DiskStats& newer, const sys::DiskStats& older);
uint64_t IOReadSectors(const sys::DiskStats& a, const sys::DiskStats& b);
uint64_t IOWriteSectors(const sys::DiskStats& a, const sys::DiskStats& b);
uint64_t IOReadRequests(const sys::DiskStats& a, const sys::DiskStats& b);
uint64_t IOWriteRequests(const sys::DiskStats& a, const sys::DiskStats& b);
uint64_t IOReadMerged(const sys::DiskStats& a, const sys::DiskStats& b);
uint64_t IOWriteMerged(const sys::DiskStats& a, const sys::DiskStats& b);
uint64_t IOMsecTotal(const sys::DiskStats& a, const sys::DiskStats& b);
// Milliseconds per request: (ΔMsecRead + ΔMsecWrite) div (ΔReadRequests + ΔWriteRequests), 0 when
// no request completed.
uint64_t IOAwait(const sys::DiskStats& a, const sys::DiskStats& b);
// The window between the readings in whole milliseconds (0 when the clock went backwards).
uint64_t TS(const sys::DiskStats& a, const sys::DiskStats& b);

class DiskIoCollector {
 public:
  // Readings are also stamped on `mono`, which must outlive the collector.
  explicit DiskIoCollector(const common::MonoClock& mono = common::RealMonoClock()) : mono_(mono) {}

  // Takes one reading of `root`/proc/diskstats at the current time (stamped on both clocks) and
  // merges it into the history: a device read again within the same whole second keeps its entry
  // (every window is at least a second long); otherwise its slots become (new, previous slot 0).
  // When the number of devices changed, the history is rebuilt from this reading alone: devices
  // that are gone leave, and every device starts a fresh window with both slots equal. Lines the
  // kernel version does not accept are skipped and logged at most once per device per hour. A
  // failed reading is logged and returned and leaves the history unchanged.
  absl::Status UpdateDiskStats(const sys::FsRoot& root = sys::FsRoot());

  // f(slot 0, slot 1) of `device`; 0 when it has no history or slot 1 is empty.
  uint64_t IODelta(const std::string& device, IODeltaFn f) const;

  // The collector: for each listed device with a window of at least a second, eight records
  // (read and write bytes, read and write requests, read and write merges per second over the
  // window's exact length; await in milliseconds per request; util in percent), tagged
  // "device=<d>"; sets the I/O gauges (the request gauges hold the window's request counts).
  // The window runs from the reading the previous run kept for the device to the newest one,
  // measured on the monotonic clock. When there is no kept reading, a counter is below the kept
  // one (device reset or replaced) or the window is under a second, the history's latest window
  // (slot 1 to slot 0) is used instead, and nothing when that one is under a second or a counter
  // went back in it too. Every listed device's newest reading is kept for the next run; devices
  // no longer listed or in the history are forgotten. No list when no device qualifies.
  CollectResult IOStatsMetrics();

  // A copy of the history, both slots of each device.
  DiskStatsMap GetDiskStats() const;
  // GetDiskStats as a JSON object from device name to its two readings (null where none), each
  // with the field names of DiskStats as keys and TS as RFC 3339 local time.
  std::string DiskStatsJson() const;

 private:
  // Logs the refusal of `r`'s line unless its device was logged within the hour.
  void logRefusal(const sys::DiskStatsRefusal& r, const absl::StatusOr<sys::KernelVersion>& kv,
                  const std::string& release, common::TimePoint now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(readerMu_);

  mutable absl::Mutex dsLock;
  DiskStatsMap diskStatsMap ABSL_GUARDED_BY(dsLock);

  const common::MonoClock& mono_;

  // Device -> the newest reading the previous IOStatsMetrics run saw.
  absl::Mutex runMu_ ABSL_ACQUIRED_BEFORE(dsLock);
  std::map<std::string, sys::DiskStats> lastRun_ ABSL_GUARDED_BY(runMu_);

  // /proc/diskstats stays open between readings; a reading under another root opens that root's
  // file instead.
  absl::Mutex readerMu_;
  std::optional<sys::DiskStatsReader> reader_ ABSL_GUARDED_BY(readerMu_);
  // Device -> when its last refusal was logged.
  std::map<std::string, common::TimePoint> refusalLogged_ ABSL_GUARDED_BY(readerMu_);

  mutable PatternCache patterns_{2};
};

}  // namespace agent::collect
