/*
 * Turns mount statistics and block-device counters into metric records, and mirrors most of them
 * as Prometheus gauges. The space side keeps no readings: each run lists the mounts, filters them,
 * queries each one through a time-limited call and does the arithmetic in a pure function. The I/O
 * side has two halves that meet in a history map: a sampler pushes readings into it, and a
 * reporting run subtracts an older reading from the newest. The counters are unsigned, so a pair
 * is checked for going forward before it is subtracted. A run that produces no record returns no
 * list instead of an empty one.
 */
#include "src/collect/disk.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/collect/catalogue.h"
#include "src/common/local_time.h"
#include "src/core/gauges.h"
#include "src/core/log.h"
#include "src/core/release_version.h"
#include "src/sys/mounts.h"
#include "src/sys/parse.h"

namespace agent::collect {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Gauges made on first use, each looked up at most once per collector run.
struct GaugeDef {
  const char* name;
  const char* help;
};

// N is deduced from the table passed in, so the family cache has exactly one slot per definition.
// Only a reference to the table is kept, so the table must outlive the object; the two tables used
// here are namespace-scope constants.
template <size_t N>
class RunGauges {
 public:
  explicit RunGauges(const GaugeDef (&defs)[N]) : defs_(defs) {}
  void Set(size_t i, const prometheus::Labels& labels, double v) {
    if (families_[i] == nullptr) families_[i] = core::GaugeFamily(defs_[i].name, defs_[i].help);
    // Without a family the value is dropped, and the caller's metric records are unaffected.
    if (families_[i] != nullptr) families_[i]->Add(labels).Set(v);
  }

 private:
  const GaugeDef (&defs_)[N];
  std::array<prometheus::Family<prometheus::Gauge>*, N> families_{};
};

// The enumerators index kDfGauges, so both must keep the same order: kDfUsed is 1 and picks
// "sys_host_disk_df_used". A new gauge needs an entry at the same position in each.
enum DfGauge {
  kDfFree,
  kDfUsed,
  kDfFreePercent,
  kDfUsedPercent,
  kInodesFree,
  kInodesUsed,
  kInodesFreePercent,
  kInodesUsedPercent
};
constexpr GaugeDef kDfGauges[] = {
    {"sys_host_disk_df_free", "node disk df free"},
    {"sys_host_disk_df_used", "node disk df used"},
    {"sys_host_disk_df_free_percent", "node disk df free percent"},
    {"sys_host_disk_df_used_percent", "node disk df used percent"},
    {"sys_host_disk_inodes_free", "node disk inodes free"},
    {"sys_host_disk_inodes_used", "node disk inodes used"},
    {"sys_host_disk_inodes_free_percent", "node disk inodes free percent"},
    {"sys_host_disk_inodes_used_percent", "node disk inodes used percent"},
};

// These index kIoGauges by position, under the same rule as DfGauge.
enum IoGauge { kIoReadRequests, kIoWriteRequests, kIoUtil, kIoReadBytes, kIoWriteBytes };
constexpr GaugeDef kIoGauges[] = {
    {"sys_host_disk_io_read_requests", "node disk read iops"},
    {"sys_host_disk_io_write_requests", "node disk write iops"},
    {"sys_host_disk_io_util", "node disk io util"},
    {"sys_host_disk_io_read_bytes", "node disk io read bytes"},
    // The capital W is the name the dashboards know.
    {"sys_host_disk_io_Write_bytes", "node disk io write bytes"},
};

// The slots of the filesys pattern cache.
enum FsList { kDeviceWhite, kDeviceBlack, kPointWhite, kPointBlack, kTypeWhite, kTypeBlack };
// The slots of the diskstats pattern cache.
enum DevList { kDevWhite, kDevBlack };

// A refused line is logged again for the same device after this long.
constexpr auto kRefusalLogGap = std::chrono::hours(1);

// Whether `newer` can be measured against `older`: the same device numbers and no counter below
// its older value. A counter that went back means the device was reset or replaced; a difference
// across it would wrap to an enormous rate.
bool countersForward(const sys::DiskStats& newer, const sys::DiskStats& older) {
  // Equal counters pass, so an idle device still gets a window with rates of 0. IosInProgress is
  // left out because it falls whenever requests finish. Example of what this prevents: ReadSectors
  // going from 1000 to 990 would give 2^64 - 10 as the unsigned difference.
  return newer.Major == older.Major && newer.Minor == older.Minor &&
         newer.ReadRequests >= older.ReadRequests && newer.ReadMerged >= older.ReadMerged &&
         newer.ReadSectors >= older.ReadSectors && newer.MsecRead >= older.MsecRead &&
         newer.WriteRequests >= older.WriteRequests && newer.WriteMerged >= older.WriteMerged &&
         newer.WriteSectors >= older.WriteSectors && newer.MsecWrite >= older.MsecWrite &&
         newer.MsecTotal >= older.MsecTotal;
}

// The time from `older` to `newer` on the monotonic clock in whole milliseconds (0 when `older`
// is not earlier).
uint64_t monoMillis(const sys::DiskStats& newer, const sys::DiskStats& older) {
  // A negative duration cast to uint64_t would become a huge window, so it is cut off before the
  // cast.
  if (newer.Mono <= older.Mono) return 0;
  return static_cast<uint64_t>(duration_cast<milliseconds>(newer.Mono - older.Mono).count());
}

// The eight records and five gauges of one device's window from `b` to `a`, `ms` (at least 1000)
// milliseconds long.
void ioRecords(const std::string& device, const sys::DiskStats& a, const sys::DiskStats& b,
               uint64_t ms, RunGauges<std::size(kIoGauges)>& gauges, MetricValueList& out) {
  // Rates over the window's exact length, in floating point: whole sectors per whole second
  // would floor a trickle of I/O to 0 and overstate a window of 1.9 s as one of 1 s.
  const double secs = static_cast<double>(ms) / 1000;
  // Example: 5 requests in a window of 1900 ms give 5 / 1.9, about 2.63 per second.
  const auto perSecond = [secs](uint64_t delta) { return static_cast<double>(delta) / secs; };

  const uint64_t readRequests = IOReadRequests(a, b);
  const uint64_t writeRequests = IOWriteRequests(a, b);
  const uint64_t msecTotal = IOMsecTotal(a, b);
  // The sectors are multiplied to bytes before the division: 8 sectors are 4096 bytes, which over
  // 2 s is 2048 bytes per second.
  const double readBytes = perSecond(IOReadSectors(a, b) * kSectorSize);
  const double writeBytes = perSecond(IOWriteSectors(a, b) * kSectorSize);
  // Milliseconds per completed request: a time, not a rate, so not divided by the window.
  const uint64_t requests = readRequests + writeRequests;
  // Example: 3 reads taking 10 ms and 2 writes taking 6 ms give 16 / 5 = 3.2 ms. The sums stay
  // integers until the division, and a window without requests yields 0 instead of 0/0.
  const double await =
      requests == 0 ? 0
                    : static_cast<double>((a.MsecRead - b.MsecRead) + (a.MsecWrite - b.MsecWrite)) /
                          static_cast<double>(requests);
  // Busy time over window length: 500 ms busy in 2000 ms is 25. The busy counter and the window
  // come from different clocks, so the ratio can pass 1 slightly and is capped at 100.
  const double util =
      ms < msecTotal ? 100 : static_cast<double>(msecTotal) / static_cast<double>(ms) * 100;

  const std::vector<std::string> tags = {"device=" + device};
  out.push_back(NewMetricValue(DiskIoRead.Name, kGaugeType, tags, readBytes));
  out.push_back(NewMetricValue(DiskIoWrite.Name, kGaugeType, tags, writeBytes));
  out.push_back(NewMetricValue(DiskIoReadReq.Name, kGaugeType, tags, perSecond(readRequests)));
  out.push_back(NewMetricValue(DiskIoWriteReq.Name, kGaugeType, tags, perSecond(writeRequests)));
  out.push_back(NewMetricValue(DiskIoWait.Name, kGaugeType, tags, await));
  out.push_back(NewMetricValue(DiskIoRrqm.Name, kGaugeType, tags, perSecond(IOReadMerged(a, b))));
  out.push_back(NewMetricValue(DiskIoWrqm.Name, kGaugeType, tags, perSecond(IOWriteMerged(a, b))));
  out.push_back(NewMetricValue(DiskIoUtil.Name, kGaugeType, tags, util));

  const prometheus::Labels labels{{"device", device}};
  // The request gauges take the raw counts while the records above take rates: 50 reads in a 10 s
  // window set the gauge to 50 and the record to 5.
  gauges.Set(kIoReadRequests, labels, static_cast<double>(readRequests));
  gauges.Set(kIoWriteRequests, labels, static_cast<double>(writeRequests));
  gauges.Set(kIoUtil, labels, util);
  gauges.Set(kIoReadBytes, labels, readBytes);
  gauges.Set(kIoWriteBytes, labels, writeBytes);
}

}  // namespace

std::vector<MountEntry> FilterMounts(const std::vector<sys::MountLine>& lines,
                                     const PatternList& deviceWhite, const PatternList& deviceBlack,
                                     const PatternList& pointWhite, const PatternList& pointBlack,
                                     const PatternList& typeWhite, const PatternList& typeBlack) {
  std::vector<MountEntry> out;
  for (const sys::MountLine& l : lines) {
    // One white-list match among device, mount point and type is enough to be considered, so the
    // line is skipped only when all three checks fail.
    if (!CheckRegexpList(l.device, deviceWhite, true) &&
        !CheckRegexpList(l.point, pointWhite, true) &&
        !CheckRegexpList(l.fstype, typeWhite, true)) {
      continue;
    }
    // With false as the last argument the check answers false on a match, so a single black-list
    // hit drops the line even if a white list admitted it.
    if (!CheckRegexpList(l.device, deviceBlack, false) ||
        !CheckRegexpList(l.point, pointBlack, false) ||
        !CheckRegexpList(l.fstype, typeBlack, false)) {
      continue;
    }
    std::string readOnly = l.options.starts_with("ro,") ? "1" : "0";
    // Names outside /dev, such as tmpfs, can be shared by unrelated mounts, so each of those lines
    // keeps its own entry.
    if (l.device.starts_with("/dev")) {
      auto same = std::find_if(out.begin(), out.end(),
                               [&](const MountEntry& e) { return e.Device == l.device; });
      if (same != out.end()) {
        // Only the mount point is replaced; position and read-only flag stay those of the first
        // line. Example: /dev/sda1 on /var/lib/app and then on /data ends as one entry with /data.
        // The strict comparison keeps the earlier point on equal lengths.
        if (l.point.size() < same->MountPoint.size()) same->MountPoint = l.point;
        continue;
      }
    }
    out.push_back({l.device, l.point, std::move(readOnly)});
  }
  return out;
}

DeviceUsage MakeDeviceUsage(const std::string& device, const std::string& point,
                            const std::string& readOnly, const sys::FsStats& s) {
  DeviceUsage u;
  u.MountDevice = device;
  u.MountPoint = point;
  u.BlocksAll = s.Blocks * s.Frsize;
  // Used counts every block that is not free, while free below counts only Bavail, the blocks
  // unprivileged users may take. Reserved blocks are therefore in neither, and used plus free can
  // be less than BlocksAll.
  const uint64_t used = s.Blocks - s.Bfree;
  u.BlocksUsed = used * s.Frsize;
  u.BlocksFree = s.Bavail * s.Frsize;
  // A file system with blocks but none usable (all free ones reserved) is full, not 0/0.
  const uint64_t usable = used + s.Bavail;
  // Example: Blocks 1000, Bfree 300, Bavail 250 give used 700 and usable 950, so 73.7 percent used
  // and 26.3 free. The 50 reserved blocks do not enter the ratio.
  u.BlocksUsedPercent = s.Blocks == 0 || usable == 0
                            ? 100
                            : static_cast<double>(used) * 100 / static_cast<double>(usable);
  u.BlocksFreePercent = 100 - u.BlocksUsedPercent;
  u.InodesAll = s.Files;
  u.InodesFree = s.Ffree;
  u.InodesUsed = s.Files - s.Ffree;
  // Inodes have no reserved share here, so the base is the plain total: 200 used of 1000 is 20
  // percent.
  u.InodesUsedPercent =
      s.Files == 0 ? 100 : static_cast<double>(u.InodesUsed) * 100 / static_cast<double>(s.Files);
  u.InodesFreePercent = 100 - u.InodesUsedPercent;
  auto ro = sys::ParseFloat(readOnly);
  u.ReadOnly = ro.ok() ? *ro : 0;
  return u;
}

DfCollector::DfCollector(sys::StatFsFn statfs, std::chrono::milliseconds limit)
    : statfs_(std::move(statfs), limit) {}

absl::StatusOr<std::vector<MountEntry>> DfCollector::ListMountPoint(
    const sys::FsRoot& root, const core::FileSysConfig& cfg) {
  auto lines = sys::ReadMounts(root);
  if (!lines.ok()) return lines.status();
  // Each list has its own cache slot, numbered by FsList from 0 to 5, which matches the size given
  // to patterns_. Another list needs a new enumerator and a larger cache.
  return FilterMounts(*lines, *patterns_.Get(kDeviceWhite, cfg.mountDevice.whitelist),
                      *patterns_.Get(kDeviceBlack, cfg.mountDevice.blacklist),
                      *patterns_.Get(kPointWhite, cfg.mountPoint.whitelist),
                      *patterns_.Get(kPointBlack, cfg.mountPoint.blacklist),
                      *patterns_.Get(kTypeWhite, cfg.fileSystem.whitelist),
                      *patterns_.Get(kTypeBlack, cfg.fileSystem.blacklist));
}

// The root only changes where the statistics are asked for: the returned usage still carries
// `point` as the host names it. For another root the leading slash is removed first, so "/data" is
// handed to root.Path as "data".
absl::StatusOr<DeviceUsage> DfCollector::BuildDeviceUsage(const sys::FsRoot& root,
                                                          const std::string& device,
                                                          const std::string& point,
                                                          const std::string& readOnly) {
  // Mount points are absolute paths of the host; under another root they are looked up there.
  const std::string path =
      root.root() == "/"
          ? point
          : root.Path(std::string_view(point).substr(point.starts_with('/') ? 1 : 0));
  auto stats = statfs_.Stat(path);
  if (!stats.ok()) return stats.status();
  return MakeDeviceUsage(device, point, readOnly, *stats);
}

// Failure is handled at two levels: an unreadable mount table ends the run without a list, while a
// mount that cannot be queried is skipped and the rest are still reported.
CollectResult DfCollector::DfMetrics(const sys::FsRoot& root) {
  const auto cfg = core::Config();
  auto mounts = ListMountPoint(root, cfg->collector.filesys);
  if (!mounts.ok()) {
    core::ERROR("[funcs][DfMetrics] get disk mount point failed:", mounts.status());
    return std::nullopt;
  }
  RunGauges gauges(kDfGauges);
  MetricValueList out;
  for (const MountEntry& m : *mounts) {
    auto usage = BuildDeviceUsage(root, m.Device, m.MountPoint, m.ReadOnly);
    if (!usage.ok()) {
      // A mount whose earlier call hangs was logged when that call passed its limit.
      if (!absl::IsUnavailable(usage.status())) {
        core::ERROR("[funcs][DfMetrics] collect disk capacity failed:", usage.status(), m.Device,
                    m.MountPoint);
      }
      continue;
    }
    const DeviceUsage& u = *usage;
    // Pseudo file systems such as proc report no blocks; their percentages would be a meaningless
    // 100 used.
    if (u.BlocksAll == 0) continue;
    // Device and mount point share one tag string, joined by a comma, so this is a list of one
    // element.
    const std::vector<std::string> tags = {"device=" + m.Device + ",mount=" + m.MountPoint};
    out.push_back(
        NewMetricValue(DiskUsed.Name, kGaugeType, tags, static_cast<double>(u.BlocksUsed)));
    out.push_back(
        NewMetricValue(DiskFree.Name, kGaugeType, tags, static_cast<double>(u.BlocksFree)));
    out.push_back(NewMetricValue(DiskUsedPercent.Name, kGaugeType, tags, u.BlocksUsedPercent));
    out.push_back(NewMetricValue(DiskFreePercent.Name, kGaugeType, tags, u.BlocksFreePercent));
    out.push_back(NewMetricValue(DiskFsReadOnly.Name, kGaugeType, tags, u.ReadOnly));
    // The five space records are already in the list at this point, but skipping here also passes
    // over all the gauges below, the space gauges included.
    if (u.InodesAll == 0) continue;
    out.push_back(
        NewMetricValue(DiskInodesUsed.Name, kGaugeType, tags, static_cast<double>(u.InodesUsed)));
    out.push_back(
        NewMetricValue(DiskInodesFree.Name, kGaugeType, tags, static_cast<double>(u.InodesFree)));
    out.push_back(
        NewMetricValue(DiskInodesUsedPercent.Name, kGaugeType, tags, u.InodesUsedPercent));
    out.push_back(
        NewMetricValue(DiskInodesFreePercent.Name, kGaugeType, tags, u.InodesFreePercent));

    const prometheus::Labels labels{{"device", m.Device}, {"mount", m.MountPoint}};
    gauges.Set(kDfFree, labels, static_cast<double>(u.BlocksFree));
    gauges.Set(kDfUsed, labels, static_cast<double>(u.BlocksUsed));
    gauges.Set(kDfFreePercent, labels, u.BlocksFreePercent);
    gauges.Set(kDfUsedPercent, labels, u.BlocksUsedPercent);
    gauges.Set(kInodesFree, labels, static_cast<double>(u.InodesFree));
    gauges.Set(kInodesUsed, labels, static_cast<double>(u.InodesUsed));
    gauges.Set(kInodesFreePercent, labels, u.InodesFreePercent);
    gauges.Set(kInodesUsedPercent, labels, u.InodesUsedPercent);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// In this and the delta functions below, `a` is the newer reading. Swapped arguments or a counter
// that went back wrap around instead of going negative; ioRecords receives only pairs that
// countersForward accepted.
uint64_t IOReadSectors(const sys::DiskStats& a, const sys::DiskStats& b) {
  return a.ReadSectors - b.ReadSectors;
}
uint64_t IOWriteSectors(const sys::DiskStats& a, const sys::DiskStats& b) {
  return a.WriteSectors - b.WriteSectors;
}
uint64_t IOReadRequests(const sys::DiskStats& a, const sys::DiskStats& b) {
  return a.ReadRequests - b.ReadRequests;
}
uint64_t IOWriteRequests(const sys::DiskStats& a, const sys::DiskStats& b) {
  return a.WriteRequests - b.WriteRequests;
}
uint64_t IOReadMerged(const sys::DiskStats& a, const sys::DiskStats& b) {
  return a.ReadMerged - b.ReadMerged;
}
uint64_t IOWriteMerged(const sys::DiskStats& a, const sys::DiskStats& b) {
  return a.WriteMerged - b.WriteMerged;
}
uint64_t IOMsecTotal(const sys::DiskStats& a, const sys::DiskStats& b) {
  return a.MsecTotal - b.MsecTotal;
}
// Integer division drops the fraction: 16 ms over 5 requests is 3 here, while the await record
// from ioRecords is 3.2.
uint64_t IOAwait(const sys::DiskStats& a, const sys::DiskStats& b) {
  const uint64_t requests = IOReadRequests(a, b) + IOWriteRequests(a, b);
  if (requests == 0) return 0;
  return ((a.MsecRead - b.MsecRead) + (a.MsecWrite - b.MsecWrite)) / requests;
}
// Uses the wall-clock stamps, unlike monoMillis, so a clock set back between the readings gives 0,
// which IOStatsMetrics treats as no window.
uint64_t TS(const sys::DiskStats& a, const sys::DiskStats& b) {
  if (a.TS < b.TS) return 0;
  return static_cast<uint64_t>(duration_cast<milliseconds>(a.TS - b.TS).count());
}

void DiskIoCollector::logRefusal(const sys::DiskStatsRefusal& r,
                                 const absl::StatusOr<sys::KernelVersion>& kv,
                                 const std::string& release, common::TimePoint now) {
  auto it = refusalLogged_.find(r.device);
  // The last condition covers a wall clock that was set back: the stored time then lies in the
  // future, and without it the line would stay silent until the clock caught up.
  if (it != refusalLogged_.end() && now - it->second < kRefusalLogGap && now >= it->second) return;
  // Forget devices not refused for an hour, so the record stays as small as the refusals.
  std::erase_if(refusalLogged_, [&](const auto& e) { return now - e.second >= kRefusalLogGap; });
  refusalLogged_[r.device] = now;
  // The message depends on how the kernel release was parsed: with a usable version the line's
  // field count is reported against it, otherwise the parse failure itself is.
  if (kv.ok()) {
    core::ERRORF(
        "[util][KernelVersion][Compare] compare kernel version got false, version: %s, "
        "size: %d",
        kv->Text(), r.fields);
  } else if (sys::IsSplitFailure(kv.status())) {
    core::ERRORF("[sys][CheckKernelRelease] InValid kernel version: %s, Parse failed when split\n",
                 release);
  } else {
    core::ERROR("[sys][CheckKernelRelease]", kv.status());
  }
}

// Works in two phases under separate locks: read and parse the file under readerMu_, then merge
// under dsLock. Both clocks are read once before the file, so all devices of one reading share the
// same stamps.
absl::Status DiskIoCollector::UpdateDiskStats(const sys::FsRoot& root) {
  const common::TimePoint now = common::Now();
  const common::MonoClock::time_point mono = mono_.Now();
  absl::StatusOr<std::vector<sys::DiskStats>> reading;
  {
    // This lock is released before dsLock is taken, so a slow file read does not hold up those
    // reading the history.
    absl::MutexLock lock(&readerMu_);
    if (!reader_.has_value() || reader_->root() != root.root()) reader_.emplace(root);
    const std::string release = core::ReleaseVersion();
    const auto kv = sys::GeneKernelVersion(release);
    std::vector<sys::DiskStatsRefusal> refused;
    reading = reader_->ListDiskStats(now, kv, &refused);
    for (const auto& r : refused) logRefusal(r, kv, release, now);
  }
  if (!reading.ok()) {
    core::ERROR("[func][UpdateDiskStats] collect disk stats failed:", reading.status());
    return reading.status();
  }

  absl::MutexLock lock(&dsLock);
  // Decides between updating the map in place and building a new one in `temp`.
  const bool same = reading->size() == diskStatsMap.size();
  DiskStatsMap temp;
  const auto second = [](common::TimePoint t) {
    return duration_cast<seconds>(t.time_since_epoch()).count();
  };
  for (sys::DiskStats& d : *reading) {
    d.Mono = mono;
    auto it = diskStatsMap.find(d.Device);
    // Whole seconds are compared, not elapsed time: readings at 5.1 s and 5.9 s count as the same
    // second, while 5.9 s and 6.1 s push a new pair only 200 ms apart. IOStatsMetrics therefore
    // checks the window length itself.
    if (it != diskStatsMap.end() && it->second[0] && second(d.TS) == second(it->second[0]->TS)) {
      // In a rebuild the unchanged pair must be carried over, or the device would vanish with the
      // old map; in place it is simply left alone.
      if (!same) temp.emplace(d.Device, it->second);
      continue;
    }
    if (same) {
      DiskStatsSlots& slots = diskStatsMap[d.Device];
      // The old newest reading must move down before slot 0 is overwritten. For a device new to
      // the map slot 0 is empty, so slot 1 stays empty too.
      slots[1] = std::move(slots[0]);
      slots[0] = std::move(d);
    } else {
      std::string name = d.Device;
      // Two equal slots make a window of 0 ms, so the history yields no rates for this device
      // until another reading is pushed. A reading kept in lastRun_ can still be measured from.
      temp[name] = {d, d};
    }
  }
  if (!same) diskStatsMap = std::move(temp);
  return absl::OkStatus();
}

// The function runs while the shared lock is held, so it must not call back into the collector's
// history. A result of 0 does not tell a missing pair from an idle device.
uint64_t DiskIoCollector::IODelta(const std::string& device, IODeltaFn f) const {
  absl::ReaderMutexLock lock(&dsLock);
  auto it = diskStatsMap.find(device);
  if (it == diskStatsMap.end() || !it->second[0] || !it->second[1]) return 0;
  return f(*it->second[0], *it->second[1]);
}

// For each admitted device, picks the older reading to measure from: first the one the previous
// run kept, then slot 1 of the history. Example: a kept reading at 100 s and a newest one at 115 s
// on the monotonic clock give 15000 ms, so 300 requests become 20 per second.
CollectResult DiskIoCollector::IOStatsMetrics() {
  const auto cfg = core::Config();
  const auto white = patterns_.Get(kDevWhite, cfg->collector.diskstats.deviceName.whitelist);
  const auto black = patterns_.Get(kDevBlack, cfg->collector.diskstats.deviceName.blacklist);
  RunGauges gauges(kIoGauges);
  MetricValueList out;

  // Held for the whole run because each run reads lastRun_ and then replaces it; overlapping runs
  // would otherwise measure from each other's baselines. It is taken before dsLock, the order the
  // header declares.
  absl::MutexLock runLock(&runMu_);
  std::map<std::string, sys::DiskStats> seen;
  {
    absl::ReaderMutexLock lock(&dsLock);
    for (const auto& [device, slots] : diskStatsMap) {
      if (!CheckRegexpList(device, *white, true) || !CheckRegexpList(device, *black, false)) {
        continue;
      }
      if (!slots[0]) continue;
      const sys::DiskStats& a = *slots[0];
      // The time since the previous run, when it kept a reading this one can be measured from.
      const sys::DiskStats* b = nullptr;
      uint64_t ms = 0;
      auto last = lastRun_.find(device);
      if (last != lastRun_.end() && countersForward(a, last->second)) {
        ms = monoMillis(a, last->second);
        if (ms >= 1000) b = &last->second;
      }
      // Otherwise the history's latest window. Under a second (or a wall clock that went back)
      // it yields nothing.
      if (b == nullptr && slots[1] && countersForward(a, *slots[1])) {
        // Overwrites a too short length from the first attempt, so `ms` always belongs to the
        // reading `b` points to when records are made.
        ms = TS(a, *slots[1]);
        if (ms >= 1000) b = &*slots[1];
      }
      if (b != nullptr) ioRecords(device, a, *b, ms, gauges, out);
      // Kept even when no record was made, so a device seen for the first time has a baseline at
      // the next run.
      seen.emplace(device, a);
    }
  }
  // Replaced only after the loop because `b` may point into the old map. Replacing instead of
  // merging is what forgets devices that left the history or the lists.
  lastRun_ = std::move(seen);
  if (out.empty()) return std::nullopt;
  return out;
}

DiskStatsMap DiskIoCollector::GetDiskStats() const {
  absl::ReaderMutexLock lock(&dsLock);
  return diskStatsMap;
}

// Formats a copy from GetDiskStats, so dsLock is not held while the text is built. Devices come
// out in name order from the map, and the ordered JSON type keeps the fields in the order written
// here.
std::string DiskIoCollector::DiskStatsJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [device, slots] : GetDiskStats()) {
    nlohmann::ordered_json pair = nlohmann::ordered_json::array();
    for (const auto& s : slots) {
      if (!s) {
        pair.push_back(nullptr);
        continue;
      }
      pair.push_back({{"Major", s->Major},
                      {"Minor", s->Minor},
                      {"Device", s->Device},
                      {"ReadRequests", s->ReadRequests},
                      {"ReadMerged", s->ReadMerged},
                      {"ReadSectors", s->ReadSectors},
                      {"MsecRead", s->MsecRead},
                      {"WriteRequests", s->WriteRequests},
                      {"WriteMerged", s->WriteMerged},
                      {"WriteSectors", s->WriteSectors},
                      {"MsecWrite", s->MsecWrite},
                      {"IosInProgress", s->IosInProgress},
                      {"MsecTotal", s->MsecTotal},
                      {"MsecWeightedTotal", s->MsecWeightedTotal},
                      {"TS", common::FormatRfc3339(s->TS)}});
    }
    out[device] = std::move(pair);
  }
  return out.dump();
}

}  // namespace agent::collect
