// Cost of the disk collectors. The I/O round (one sampler update plus one collector run) works on
// the live /proc/diskstats, beside a bare read of that file. The space collector works on a
// synthetic table of 30 mounts with a white list of 4 patterns and a black list of 4, its lists
// compiled once (as the agent runs it) against compiled at every test; the file-system statistics
// are answered in memory there, so the figures are the collector's own work. A last benchmark runs
// it over the host's real mounts with the kernel's statistics through the time-limit helper.
#include <sys/utsname.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/collect/disk.h"
#include "src/common/clock.h"
#include "src/common/file.h"
#include "src/common/mono_clock.h"
#include "src/core/config.h"
#include "src/core/release_version.h"
#include "src/sys/mounts.h"

namespace {

using namespace agent;

void setUp(const std::function<void(core::CollectorConfig&)>& lists) {
  struct utsname u {};
  ::uname(&u);
  core::SetReleaseVersion(u.release);
  core::GlobalConfig cfg;
  lists(cfg.collector);
  core::SetConfig(cfg);
}

void BM_ReadDiskstats(benchmark::State& state) {
  for (auto _ : state) {
    auto s = common::ToString("/proc/diskstats");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ReadDiskstats);

// One sampler update and one collector run over every device but loop devices. Both clocks the
// readings are stamped with move one second per round, so every round shifts the window and
// reports every device over the time since the previous run (one second here).
void BM_UpdateDiskStatsAndIOStatsMetrics(benchmark::State& state) {
  setUp([](core::CollectorConfig& c) {
    c.diskstats.deviceName.whitelist = {".*"};
    c.diskstats.deviceName.blacklist = {"^loop"};
  });
  common::TimePoint now = common::Now();
  common::SetClockForTest([&now] { return now; });
  common::FakeMonoClock mono;
  collect::DiskIoCollector io(mono);
  size_t records = 0;
  for (auto _ : state) {
    now += std::chrono::seconds(1);
    mono.Advance(std::chrono::seconds(1));
    (void)io.UpdateDiskStats();
    auto r = io.IOStatsMetrics();
    records = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  common::SetClockForTest(nullptr);
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_UpdateDiskStatsAndIOStatsMetrics);

// 30 mounts: 10 disks, 10 overlays of containers, 5 tmpfs, 5 pseudo file systems.
std::string thirtyMounts() {
  std::string t;
  for (int i = 0; i < 10; ++i) {
    t += "/dev/sd" + std::string(1, static_cast<char>('a' + i)) + "1 /data" + std::to_string(i) +
         " ext4 rw,relatime 0 0\n";
  }
  for (int i = 0; i < 10; ++i) {
    t += "overlay /var/lib/docker/overlay2/" + std::to_string(1000 + i) +
         "/merged overlay rw,relatime,lowerdir=/a:/b 0 0\n";
  }
  for (int i = 0; i < 5; ++i) t += "tmpfs /run/user/" + std::to_string(i) + " tmpfs rw 0 0\n";
  const char* pseudo[] = {"proc /proc proc", "sysfs /sys sysfs", "cgroup2 /sys/fs/cgroup cgroup2",
                          "devpts /dev/pts devpts", "mqueue /dev/mqueue mqueue"};
  for (const char* p : pseudo) t += std::string(p) + " rw 0 0\n";
  return t;
}

void fourAndFour(core::CollectorConfig& c) {
  c.filesys.fileSystem.whitelist = {"^ext4$", "^xfs$", "^tmpfs$", "^overlay$"};
  c.filesys.mountPoint.blacklist = {"^/proc", "^/sys", "^/run/user/[1-9]", "docker"};
}

// A root holding only proc/mounts with the 30 mounts; removed at the end.
struct SyntheticHost {
  std::string dir;
  SyntheticHost() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "disk-bench.XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir + "/proc");
    std::ofstream(dir + "/proc/mounts") << thirtyMounts();
  }
  ~SyntheticHost() { std::filesystem::remove_all(dir); }
};

absl::StatusOr<sys::FsStats> inMemory(const std::string&) {
  return sys::FsStats{1 << 20, 1 << 19, 1 << 18, 1 << 16, 1 << 15, 4096};
}

void BM_ListMountPointCompiledOnce(benchmark::State& state) {
  setUp(fourAndFour);
  SyntheticHost host;
  collect::DfCollector df(inMemory);
  const sys::FsRoot root(host.dir);
  for (auto _ : state) {
    auto r = df.ListMountPoint(root, core::Config()->collector.filesys);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ListMountPointCompiledOnce);

// The same filter with every pattern compiled at each test.
void BM_ListMountPointCompiledPerTest(benchmark::State& state) {
  setUp(fourAndFour);
  SyntheticHost host;
  const sys::FsRoot root(host.dir);
  for (auto _ : state) {
    const auto cfg = core::Config();
    const core::FileSysConfig& f = cfg->collector.filesys;
    auto lines = sys::ReadMounts(root);
    std::vector<collect::MountEntry> out;
    for (const auto& l : *lines) {
      using collect::CheckRegexpList;
      if (!CheckRegexpList(l.device, f.mountDevice.whitelist, true) &&
          !CheckRegexpList(l.point, f.mountPoint.whitelist, true) &&
          !CheckRegexpList(l.fstype, f.fileSystem.whitelist, true)) {
        continue;
      }
      if (!CheckRegexpList(l.device, f.mountDevice.blacklist, false) ||
          !CheckRegexpList(l.point, f.mountPoint.blacklist, false) ||
          !CheckRegexpList(l.fstype, f.fileSystem.blacklist, false)) {
        continue;
      }
      out.push_back({l.device, l.point, "0"});
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ListMountPointCompiledPerTest);

// The whole collector over the synthetic table (statistics answered in memory, through the
// helper thread).
void BM_DfMetricsSynthetic(benchmark::State& state) {
  setUp(fourAndFour);
  SyntheticHost host;
  collect::DfCollector df(inMemory);
  const sys::FsRoot root(host.dir);
  size_t records = 0;
  for (auto _ : state) {
    auto r = df.DfMetrics(root);
    records = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_DfMetricsSynthetic);

// The host's own mounts of ext4, overlay and tmpfs with the kernel's statistics.
void BM_DfMetricsRealHost(benchmark::State& state) {
  setUp([](core::CollectorConfig& c) {
    c.filesys.fileSystem.whitelist = {"^ext4$", "^overlay$", "^tmpfs$"};
  });
  collect::DfCollector df;
  size_t records = 0;
  for (auto _ : state) {
    auto r = df.DfMetrics();
    records = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_DfMetricsRealHost);

void BM_ReadMounts(benchmark::State& state) {
  for (auto _ : state) {
    auto s = common::ToString("/proc/mounts");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ReadMounts);

}  // namespace

BENCHMARK_MAIN();
