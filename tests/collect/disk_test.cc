// The disk space and disk I/O collectors over fixture trees, with the file-system statistics
// answered by a stand-in and the clock pinned.
#include "src/collect/disk.h"

#include <atomic>
#include <charconv>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/collect/registry.h"
#include "src/common/clock.h"
#include "src/core/gauges.h"
#include "src/core/release_version.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace agent::collect {
namespace {

using namespace std::chrono_literals;
using agent::testing::LogCapture;
using agent::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// "metric|tags=value" of each record, in order.
std::vector<std::string> lines(const CollectResult& r) {
  std::vector<std::string> out;
  // A result without a list and an empty list both come out as no lines, so tests that care about
  // the difference check has_value() themselves.
  if (!r) return out;
  for (const auto& v : *r) {
    EXPECT_EQ(v->metrictype(), "gauge");
    char value[64];
    // Fixed format without a precision writes the shortest digits that read back as the same
    // double: 75 gives "75", 66.7 gives "66.7", and large byte counts get no exponent.
    auto end = std::to_chars(value, value + sizeof value, v->value(), std::chars_format::fixed);
    out.push_back(v->metric() + "|" + v->tags() + "=" + std::string(value, end.ptr));
  }
  return out;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character after the last hit, so overlapping occurrences would be
  // counted too.
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Sets the configuration's lists for one test and puts back an empty configuration after.
class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override { core::ResetGaugesForTest(); }
  // The configuration is process-wide; without this, the lists of one test would still be in force
  // in the next.
  void TearDown() override { core::SetConfig(core::GlobalConfig()); }
  void setLists(const std::function<void(core::CollectorConfig&)>& f) {
    // Starts from an empty configuration, not the current one, so each call replaces all lists:
    // those that `f` does not set end up empty. Several tests use this to drop a white list.
    core::GlobalConfig cfg;
    f(cfg.collector);
    core::SetConfig(cfg);
  }
};

// ---------------------------------------------------------------------------------------------
// Mounts and space

const char kMounts[] =
    "/dev/sda1 /data/backup ext4 ro,relatime 0 0\n"
    "/dev/sda1 /data ext4 rw,relatime 0 0\n"
    "/dev/sda2 / ext4 rw 0 0\n"
    "/dev/sdb1 /mnt/ro xfs ro,noatime 0 0\n"
    "/dev/sdc1 /mnt/rwro xfs rw,ro 0 0\n"
    "tmpfs /run tmpfs rw,nosuid 0 0\n"
    "proc /proc proc rw 0 0\n"
    "overlay /var/lib/docker/overlay2/x/merged overlay rw 0 0\n"
    "/dev/loop0 /snap/core squashfs ro 0 0\n"
    "/dev/sdd1 /mnt/my\\040disk ext4 rw 0 0\n"
    "/dev/sde1 /aa ext4 ro,x 0 0\n"
    "/dev/sde1 /bb ext4 rw 0 0\n"
    "tmpfs /dev/shm tmpfs rw 0 0\n"
    "short line\n";

// The mounts table above holds the awkward cases: /dev/sda1 and /dev/sde1 are mounted twice,
// /dev/sdc1 has "rw,ro", the loop device has a bare "ro", one mount point contains an escaped
// space, and the last line has too few fields.
TEST(FilterMountsTest, WhiteAndBlackListsAndTheOneEntryPerDeviceRule) {
  // White and black list for device, mount point and type, in that order; in the table below, a
  // case's six braces follow the same order.
  struct Case {
    std::string name;
    std::vector<std::string> devW, devB, pointW, pointB, typeW, typeB;
    std::vector<std::string> want;  // "device point ro"
  };
  // In the types case, /dev/sda1 is listed first at /data/backup with "ro," and then at /data with
  // "rw,". The shorter path wins but the first line's flag stays, giving "/data 1". /aa and /bb
  // are equally long, so the first one is kept. "rw,ro" has no "ro," in it and gives 0.
  const Case cases[] = {
      {"empty white lists admit nothing", {}, {}, {}, {}, {}, {"ext4"}, {}},
      {"types; the shortest mount point with the first line's flag; ro only as 'ro,'",
       {},
       {},
       {},
       {},
       {"ext4", "xfs"},
       {},
       {"/dev/sda1 /data 1", "/dev/sda2 / 0", "/dev/sdb1 /mnt/ro 1", "/dev/sdc1 /mnt/rwro 0",
        "/dev/sdd1 /mnt/my\\040disk 0", "/dev/sde1 /aa 1"}},
      {"devices minus a black device pattern",
       {"^/dev/"},
       {"loop", "sd[a-c]"},
       {},
       {},
       {},
       {},
       {"/dev/sdd1 /mnt/my\\040disk 0", "/dev/sde1 /aa 1"}},
      {"any white list admits; devices outside /dev repeat",
       {},
       {},
       {"^/run$"},
       {},
       {"overlay", "tmpfs"},
       {},
       {"tmpfs /run 0", "overlay /var/lib/docker/overlay2/x/merged 0", "tmpfs /dev/shm 0"}},
      {"black lists of each kind",
       {},
       {"sde"},
       {},
       {"^/data", "shm"},
       {".*"},
       {"^(proc|squashfs|xfs)$"},
       {"/dev/sda2 / 0", "tmpfs /run 0", "overlay /var/lib/docker/overlay2/x/merged 0",
        "/dev/sdd1 /mnt/my\\040disk 0"}},
      {"invalid patterns never match",
       {"("},
       {"("},
       {},
       {},
       {"ext4", "("},
       {"["},
       {"/dev/sda1 /data 1", "/dev/sda2 / 0", "/dev/sdd1 /mnt/my\\040disk 0", "/dev/sde1 /aa 1"}},
  };
  const auto mounts = sys::ParseMounts(kMounts);
  for (const Case& c : cases) {
    // A mount is admitted if one of the three white lists matches it, and dropped if one of the
    // three black lists does. An invalid pattern such as "(" therefore admits nothing in a white
    // list and drops nothing in a black one.
    auto got = FilterMounts(mounts, PatternList(c.devW, false), PatternList(c.devB, false),
                            PatternList(c.pointW, false), PatternList(c.pointB, false),
                            PatternList(c.typeW, false), PatternList(c.typeB, false));
    std::vector<std::string> have;
    // The mount point is compared as it stands in the table, with "\040" for the space left
    // undecoded.
    for (const auto& e : got) have.push_back(e.Device + " " + e.MountPoint + " " + e.ReadOnly);
    EXPECT_EQ(have, c.want) << c.name;
  }
}

TEST(DeviceUsageTest, SizesPercentagesAndEmptyFileSystems) {
  // In order: blocks, free blocks, blocks available to ordinary users, inodes, free inodes, block
  // size. The 100 blocks between free and available are reserved.
  sys::FsStats s{1000, 400, 300, 100, 25, 4096};
  DeviceUsage u = MakeDeviceUsage("/dev/sda1", "/data", "1", s);
  EXPECT_EQ(u.BlocksAll, 4096000u);
  EXPECT_EQ(u.BlocksUsed, 600u * 4096);
  EXPECT_EQ(u.BlocksFree, 300u * 4096) << "available to unprivileged users";
  // Used is 1000 - 400 = 600 blocks, and the base is used plus available, 600 + 300 = 900, which
  // leaves out the 100 reserved blocks. That gives 66.67 percent, where dividing by all 1000 would
  // give 60.
  EXPECT_DOUBLE_EQ(u.BlocksUsedPercent, 600.0 * 100 / 900);
  EXPECT_DOUBLE_EQ(u.BlocksFreePercent, 100 - 600.0 * 100 / 900);
  EXPECT_EQ(u.InodesAll, 100u);
  EXPECT_EQ(u.InodesUsed, 75u);
  EXPECT_EQ(u.InodesFree, 25u);
  EXPECT_DOUBLE_EQ(u.InodesUsedPercent, 75);
  EXPECT_DOUBLE_EQ(u.InodesFreePercent, 25);
  EXPECT_EQ(u.ReadOnly, 1);

  u = MakeDeviceUsage("d", "/m", "x", sys::FsStats{0, 0, 0, 0, 0, 4096});
  // With no blocks or inodes the division would be 0/0; such a file system is expected to read as
  // full.
  EXPECT_EQ(u.BlocksUsedPercent, 100);
  EXPECT_EQ(u.BlocksFreePercent, 0);
  EXPECT_EQ(u.InodesUsedPercent, 100);
  EXPECT_EQ(u.ReadOnly, 0) << "a flag that is not a number";
  // Blocks, all of them free but reserved: full, not 0/0.
  u = MakeDeviceUsage("d", "/m", "0", sys::FsStats{10, 10, 0, 1, 1, 4096});
  EXPECT_EQ(u.BlocksUsedPercent, 100);
}

// File-system statistics by mount point (the path under the fixture root); the mount points in
// `hang` block until released.
class FakeStatFs {
 public:
  explicit FakeStatFs(std::string root) : root_(std::move(root)) {}
  std::map<std::string, sys::FsStats> stats;
  std::set<std::string> hang;
  std::vector<std::string> asked;

  // The returned function holds `this`, so the fake has to outlive the calls made through it,
  // including one that is still blocked.
  sys::StatFsFn fn() {
    return [this](const std::string& path) -> absl::StatusOr<sys::FsStats> {
      // Cuts off the root so that `stats` and `hang` can be keyed by plain mount points: the root
      // followed by "/data" becomes "/data". The path must begin with the root.
      const std::string point = path.substr(root_.size());
      {
        // The lock guards `asked` and is given up before the wait below; held across it, one hung
        // mount would block the calls for the others. `stats` and `hang` are read without it, so
        // they have to be filled before a collection starts.
        std::lock_guard lk(mu_);
        asked.push_back(path);
      }
      // Waits until Release(), and passes straight through on calls made after it.
      if (hang.count(point)) released_.wait();
      auto it = stats.find(point);
      // A mount point without an entry in `stats` fails, which is how the tests get an error for
      // "/".
      if (it == stats.end()) return absl::InternalError("statfs " + path + ": boom");
      return it->second;
    };
  }
  // To be called once per object: a promise throws when it is set a second time.
  void Release() { release_.set_value(); }

 private:
  std::string root_;
  std::mutex mu_;
  std::promise<void> release_;
  // Has to stand after `release_`, because members are initialised in declaration order and this
  // one takes its future. It is shared so that several blocked calls can wait on it.
  std::shared_future<void> released_ = release_.get_future().share();
};

class DfTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    root_.Write("proc/mounts", kMounts);
    fake_.stats["/data"] = {1000, 400, 300, 100, 25, 4096};
    fake_.stats["/run"] = {50, 50, 50, 0, 0, 4096};    // no inodes
    fake_.stats["/mnt/ro"] = {0, 0, 0, 10, 10, 4096};  // no blocks
    // These lists let four mounts through: /data, /, /mnt/ro and /run. The first yields nine
    // records, "/" fails for want of statistics, /mnt/ro has no blocks, and /run gives five
    // records because it has no inodes.
    setLists([](core::CollectorConfig& c) {
      c.filesys.fileSystem.whitelist = {"ext4", "xfs", "tmpfs"};
      c.filesys.mountDevice.blacklist = {"sd[cde]"};
      c.filesys.mountPoint.blacklist = {"shm"};
    });
  }

  // Declared before `fake_`, whose constructor takes this directory.
  TempDir root_{"df"};
  FakeStatFs fake_{root_.dir()};
};

TEST_F(DfTest, RecordsPerFileSystemGaugesOnlyWithInodesAndFailuresLoggedWithTheMount) {
  LogCapture log;
  DfCollector df(fake_.fn());
  auto r = df.DfMetrics(sys::FsRoot(root_.dir()));
  const std::string data = "|device=/dev/sda1,mount=/data=";
  const std::string run = "|device=tmpfs,mount=/run=";
  EXPECT_THAT(
      lines(r),
      ElementsAre(
          "sys.host.disk.df.used" + data + "2457600", "sys.host.disk.df.free" + data + "1228800",
          "sys.host.disk.df.used.percent" + data + "66.7",
          "sys.host.disk.df.free.percent" + data + "33.3", "sys.host.disk.fs.ro" + data + "1",
          "sys.host.disk.inodes.used" + data + "75", "sys.host.disk.inodes.free" + data + "25",
          "sys.host.disk.inodes.used.percent" + data + "75",
          "sys.host.disk.inodes.free.percent" + data + "25", "sys.host.disk.df.used" + run + "0",
          "sys.host.disk.df.free" + run + "204800", "sys.host.disk.df.used.percent" + run + "0",
          "sys.host.disk.df.free.percent" + run + "100", "sys.host.disk.fs.ro" + run + "0"));
  EXPECT_THAT(fake_.asked, ::testing::Contains(root_.Path("data")))
      << "mount points are looked up under the root";

  // The error of "/" does not end the run: /run stands after it in the table and is still reported
  // above.
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[funcs][DfMetrics] collect disk capacity failed: statfs " +
                              root_.Path("") + ": boom /dev/sda2 /\n"));

  const std::string gauges = core::SerializeGauges();
  EXPECT_THAT(gauges,
              HasSubstr("sys_host_disk_df_free{device=\"/dev/sda1\",mount=\"/data\"} 1228800"));
  EXPECT_THAT(
      gauges,
      HasSubstr("sys_host_disk_inodes_used_percent{device=\"/dev/sda1\",mount=\"/data\"} 75"));
  EXPECT_THAT(gauges, Not(HasSubstr("mount=\"/run\""))) << "no inodes, no gauges";
  // /mnt/ro does have 10 inodes, but without blocks it yields neither records nor gauges.
  EXPECT_THAT(gauges, Not(HasSubstr("mount=\"/mnt/ro\"")));
}

TEST_F(DfTest, NoListWithoutMountsWithoutWhiteListsOrWithoutRecords) {
  DfCollector df(fake_.fn());
  {
    LogCapture log;
    EXPECT_FALSE(df.DfMetrics(sys::FsRoot(root_.Path("nowhere"))).has_value());
    EXPECT_THAT(log.Text(), HasSubstr("[funcs][DfMetrics] get disk mount point failed: open " +
                                      root_.Path("nowhere/proc/mounts")));
  }
  // Empty white lists admit no mount, so the collection ends before any statistics are asked for,
  // as the empty `asked` confirms.
  setLists([](core::CollectorConfig&) {});
  EXPECT_FALSE(df.DfMetrics(sys::FsRoot(root_.dir())).has_value());
  EXPECT_TRUE(fake_.asked.empty());
  setLists([](core::CollectorConfig& c) { c.filesys.mountPoint.whitelist = {"^/mnt/ro$"}; });
  EXPECT_FALSE(df.DfMetrics(sys::FsRoot(root_.dir())).has_value()) << "0 blocks: no record";
}

TEST_F(DfTest, AHungMountIsLoggedOnceAndSkippedUntilItsCallReturns) {
  LogCapture log;
  // Has to be set before the first collection, since the fake reads the set without a lock.
  fake_.hang.insert("/data");
  DfCollector df(fake_.fn(), 50ms);
  const sys::FsRoot root(root_.dir());
  const std::string failed = "[funcs][DfMetrics] collect disk capacity failed: statfs " +
                             root_.Path("data") + ": no answer within 50ms /dev/sda1 /data";
  // The first run waits out the 50 ms and logs. The call is still blocked in the later runs, which
  // skip the mount without a further log line.
  for (int run = 0; run < 3; ++run) {
    auto r = df.DfMetrics(root);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 5u) << "the tmpfs records are still reported";
  }
  EXPECT_EQ(count(log.Text(), failed), 1u) << log.Text();

  // The blocked call can end only through this; until then /data would stay skipped.
  fake_.Release();
  // The freed call finishes at a time the test does not control, so it polls. The full list has 9
  // records of /data and 5 of /run, 14 in all.
  EXPECT_TRUE(agent::testing::Eventually([&] {
    auto r = df.DfMetrics(root);
    return r.has_value() && r->size() == 14u;
  }));
  EXPECT_EQ(count(log.Text(), failed), 1u);
}

// ---------------------------------------------------------------------------------------------
// Disk I/O

struct Counters {
  // The tests fill this by position, so the order matters: in {100, 0, 2000} the third number is
  // sectors read, and the tenth field is the total busy milliseconds. It is also the order of the
  // columns in the kernel's file.
  uint64_t rreq = 0, rmerge = 0, rsect = 0, rms = 0, wreq = 0, wmerge = 0, wsect = 0, wms = 0,
           inprog = 0, mstotal = 0, weighted = 0;
};

// A 20-field line.
std::string line(const std::string& dev, const Counters& c) {
  std::ostringstream s;
  // Three leading fields, eleven counters and six zeros make 20. The number of fields matters
  // because the collector checks it against the kernel release.
  s << "8 0 " << dev << " " << c.rreq << " " << c.rmerge << " " << c.rsect << " " << c.rms << " "
    << c.wreq << " " << c.wmerge << " " << c.wsect << " " << c.wms << " " << c.inprog << " "
    << c.mstotal << " " << c.weighted << " 0 0 0 0 0 0\n";
  return s.str();
}

class DiskIoTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    // The 20-field lines from line() are accepted under this release, while 18-field lines are
    // refused.
    core::SetReleaseVersion("5.10.0-28-amd64");
    // The function holds `this`, so TearDown has to take it back before the fixture is destroyed.
    common::SetClockForTest([this] { return now_.load(); });
    setLists([](core::CollectorConfig& c) {
      c.diskstats.deviceName.whitelist = {".*"};
      c.diskstats.deviceName.blacklist = {"^loop"};
    });
  }
  void TearDown() override {
    common::SetClockForTest(nullptr);
    core::SetReleaseVersion("");
    ConfigFixture::TearDown();
  }

  // Writes the file and takes a reading at `at` after the first instant, on both clocks (which
  // only move forward).
  absl::Status update(std::chrono::milliseconds at, const std::string& text) {
    root_.Write("proc/diskstats", text);
    // Must come before `now_` is changed, as the step is the difference from the old time: going
    // from 1000 ms to 1700 ms advances the monotonic clock by 700 ms. Both clocks thus stay in
    // step.
    mono_.Advance(t0_ + at - now_.load());
    now_ = t0_ + at;
    return io_.UpdateDiskStats(sys::FsRoot(root_.dir()));
  }

  TempDir root_{"diskio"};
  const common::TimePoint t0_ = common::TimePoint(std::chrono::seconds(1700000000));
  // Atomic: the log's rotation thread reads the clock too.
  std::atomic<common::TimePoint> now_ = t0_;
  common::FakeMonoClock mono_;
  // Stands last because it is constructed with `mono_`, which has to exist by then.
  DiskIoCollector io_{mono_};
};

TEST_F(DiskIoTest, RatesOverTheExactLengthOfTheWindow) {
  Counters a{100, 10, 2000, 50, 40, 20, 800, 60, 0, 5000, 0};
  // loop0 gets the same counters as sda throughout, so a leak through the black list would show up
  // as extra records.
  ASSERT_TRUE(update(0ms, line("sda", a) + line("loop0", a)).ok());
  EXPECT_FALSE(io_.IOStatsMetrics().has_value()) << "a fresh history has no window";

  // 1.7 seconds: every rate is divided by 1.7; await is milliseconds per request.
  Counters b = a;
  // Expected from these steps over 1.7 s: 1000 sectors * 512 / 1.7 = 301176.5 bytes read a second,
  // 10 / 1.7 = 5.9 read requests, await (30 + 15) / (10 + 5) = 3 ms, and util 850 / 1700 = 50
  // percent.
  b.rreq += 10, b.rmerge += 3, b.rsect += 1000, b.rms += 30;
  b.wreq += 5, b.wmerge += 4, b.wsect += 300, b.wms += 15, b.mstotal += 850;
  ASSERT_TRUE(update(1700ms, line("sda", b) + line("loop0", b)).ok());
  EXPECT_EQ(io_.IODelta("sda", IOReadSectors), 1000u);
  // The window's length is given in milliseconds, unlike the other deltas, which are counts or,
  // for await, milliseconds per request.
  EXPECT_EQ(io_.IODelta("sda", TS), 1700u);
  EXPECT_EQ(io_.IODelta("sda", IOAwait), 3u);
  EXPECT_EQ(io_.IODelta("nosuch", IOReadSectors), 0u);
  const std::string sda = "|device=sda=";
  EXPECT_THAT(lines(io_.IOStatsMetrics()),
              ElementsAre("sys.host.disk.io.read.bytes" + sda + "301176.5",
                          "sys.host.disk.io.write.bytes" + sda + "90352.9",
                          "sys.host.disk.io.read.requests" + sda + "5.9",
                          "sys.host.disk.io.write.requests" + sda + "2.9",
                          "sys.host.disk.io.await" + sda + "3",
                          "sys.host.disk.io.rrqm.requests" + sda + "1.8",
                          "sys.host.disk.io.wrqm.requests" + sda + "2.4",
                          "sys.host.disk.io.util" + sda + "50"));

  // A reading in the same whole second leaves the window as it is.
  ASSERT_TRUE(update(1900ms, line("sda", a) + line("loop0", a)).ok());
  EXPECT_EQ(io_.IODelta("sda", IOReadSectors), 1000u);

  // 2.3 seconds; 85 ms over 15 requests; util is capped.
  Counters c = b;
  // Measured from the run at 1.7 s to 4.0 s: await is (50 + 35) / (10 + 5) = 5.7 ms, and util
  // would be 2400 / 2300 = 104 percent without the cap.
  c.rreq += 10, c.rsect += 1000, c.rms += 50, c.wreq += 5, c.wsect += 1, c.wms += 35;
  c.mstotal += 2400;
  ASSERT_TRUE(update(4000ms, line("sda", c) + line("loop0", c)).ok());
  EXPECT_THAT(lines(io_.IOStatsMetrics()),
              ElementsAre("sys.host.disk.io.read.bytes" + sda + "222608.7",
                          // A trickle: one sector in 2.3 s, not 0.
                          "sys.host.disk.io.write.bytes" + sda + "222.6",
                          "sys.host.disk.io.read.requests" + sda + "4.3",
                          "sys.host.disk.io.write.requests" + sda + "2.2",
                          "sys.host.disk.io.await" + sda + "5.7",
                          "sys.host.disk.io.rrqm.requests" + sda + "0",
                          "sys.host.disk.io.wrqm.requests" + sda + "0",
                          "sys.host.disk.io.util" + sda + "100"));

  // The request gauges hold the raw deltas and the byte gauges the rates before rounding; the
  // write-bytes gauge keeps its capital W.
  const std::string g = core::SerializeGauges();
  // 10 is the number of requests in the window; the record for the same run says 10 / 2.3 = 4.3 a
  // second.
  EXPECT_THAT(g, HasSubstr("sys_host_disk_io_read_requests{device=\"sda\"} 10\n"));
  EXPECT_THAT(g, HasSubstr("sys_host_disk_io_write_requests{device=\"sda\"} 5\n"));
  EXPECT_THAT(g, HasSubstr("sys_host_disk_io_util{device=\"sda\"} 100\n"));
  EXPECT_THAT(g, HasSubstr("sys_host_disk_io_read_bytes{device=\"sda\"} 222608.69"));
  EXPECT_THAT(g, HasSubstr("sys_host_disk_io_Write_bytes{device=\"sda\"} 222.60"));
  EXPECT_THAT(g, Not(HasSubstr("loop0")));

  // A run 0.2 s after the previous one measures the history's window instead, and that one is
  // under a second too (readings in two seconds 0.2 s apart): nothing.
  ASSERT_TRUE(update(5900ms, line("sda", c) + line("loop0", c)).ok());
  // This run matters for the next step: it makes 5.9 s the point from which the following run
  // measures.
  ASSERT_EQ(lines(io_.IOStatsMetrics()).size(), 8u);
  ASSERT_TRUE(update(6100ms, line("sda", c) + line("loop0", c)).ok());
  EXPECT_EQ(io_.IODelta("sda", TS), 200u);
  EXPECT_FALSE(io_.IOStatsMetrics().has_value());
}

TEST_F(DiskIoTest, ARunReportsTheAverageSinceThePreviousRun) {
  const std::string sda = "|device=sda=";
  // Builds the eight records of a device that is not written to, so the write and merge values are
  // fixed at 0. The arguments are read bytes, read requests, await and util.
  const auto records = [&](const std::string& rb, const std::string& rreq, const std::string& aw,
                           const std::string& ut) {
    return std::vector<std::string>{"sys.host.disk.io.read.bytes" + sda + rb,
                                    "sys.host.disk.io.write.bytes" + sda + "0",
                                    "sys.host.disk.io.read.requests" + sda + rreq,
                                    "sys.host.disk.io.write.requests" + sda + "0",
                                    "sys.host.disk.io.await" + sda + aw,
                                    "sys.host.disk.io.rrqm.requests" + sda + "0",
                                    "sys.host.disk.io.wrqm.requests" + sda + "0",
                                    "sys.host.disk.io.util" + sda + ut};
  };
  // The first run has nothing kept: it reports the history's one-second window.
  Counters c{100, 0, 2000, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(update(0ms, line("sda", c)).ok());
  // Over one second: 200 sectors * 512 = 102400 bytes, 2 requests, await 6 / 2 = 3 ms, util 100 /
  // 1000 = 10 percent.
  c.rreq += 2, c.rsect += 200, c.rms += 6, c.mstotal += 100;
  ASSERT_TRUE(update(1000ms, line("sda", c)).ok());
  EXPECT_EQ(lines(io_.IOStatsMetrics()), records("102400", "2", "3", "10"));

  // A burst in the first seconds of a 60-second period, then nothing: the last second reads 0,
  // the period's average does not.
  for (int s = 2; s <= 61; ++s) {
    // Seconds 2 to 5 add 40 requests, 4000 sectors, 80 ms of waiting and 2000 busy ms. Over the 60
    // s since the previous run that is 4000 * 512 / 60 = 34133.3 bytes a second, 0.7 requests,
    // await 2 and util 3.3 percent.
    if (s <= 5) c.rreq += 10, c.rsect += 1000, c.rms += 20, c.mstotal += 500;
    ASSERT_TRUE(update(std::chrono::seconds(s), line("sda", c)).ok());
  }
  EXPECT_EQ(io_.IODelta("sda", IOReadSectors), 0u) << "the latest second is idle";
  EXPECT_EQ(lines(io_.IOStatsMetrics()), records("34133.3", "0.7", "2", "3.3"));
  EXPECT_THAT(core::SerializeGauges(),
              HasSubstr("sys_host_disk_io_read_requests{device=\"sda\"} 40\n"))
      << "the request gauge holds the count of the window used";

  // Counters below the kept reading (device reset): the history's window, from the reset on.
  Counters reset{5, 0, 50, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(update(62s, line("sda", reset)).ok());
  // The window from 62 s to 63 s holds 1 request and 100 sectors, so 51200 bytes a second, await 4
  // and util 4 / 1000 = 0.4 percent.
  reset.rreq += 1, reset.rsect += 100, reset.rms += 4, reset.mstotal += 4;
  ASSERT_TRUE(update(63s, line("sda", reset)).ok());
  EXPECT_EQ(lines(io_.IOStatsMetrics()), records("51200", "1", "4", "0.4"));
  // Reset again within the history's window as well: nothing, never a wrapped difference.
  ASSERT_TRUE(update(64s, line("sda", Counters{1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0})).ok());
  EXPECT_FALSE(io_.IOStatsMetrics().has_value());
  // The reset reading was kept: the next run measures from it.
  ASSERT_TRUE(update(65s, line("sda", Counters{2, 0, 308, 1, 0, 0, 0, 0, 0, 1, 0})).ok());
  // From the reading kept at 64 s to 66 s: 408 - 8 = 400 sectors * 512 / 2 s = 102400 bytes, and 2
  // requests in 2 s. The history's window alone, 65 s to 66 s, would give 51200.
  ASSERT_TRUE(update(66s, line("sda", Counters{3, 0, 408, 2, 0, 0, 0, 0, 0, 2, 0})).ok());
  EXPECT_EQ(lines(io_.IOStatsMetrics()), records("102400", "1", "1", "0.1"));
}

TEST_F(DiskIoTest, NeverReadAndHotPluggedDevicesStartAFreshWindow) {
  Counters a{100, 0, 2000, 0, 0, 0, 0, 0, 0, 0, 0};
  Counters zero{};
  // sdb's counters are all 0 here, which is what makes it count as not yet read.
  ASSERT_TRUE(update(0ms, line("sda", a) + line("sdb", zero)).ok());
  ASSERT_TRUE(update(1000ms, line("sda", a) + line("sdb", zero)).ok());
  auto map = io_.GetDiskStats();
  EXPECT_EQ(map.count("sdb"), 0u) << "a device never read stays out";
  ASSERT_EQ(map.count("sda"), 1u);
  ASSERT_TRUE(map["sda"][1].has_value());
  EXPECT_EQ(map["sda"][1]->TS, t0_);
  EXPECT_EQ(map["sda"][0]->TS, t0_ + 1000ms);
  // This run also keeps sda's reading at 1 s, the starting point for the value expected after sdb
  // appears.
  EXPECT_EQ(lines(io_.IOStatsMetrics()).size(), 8u);
  // The view of the HTTP cache route: both readings, the field names as keys, TS as RFC 3339.
  auto view = nlohmann::json::parse(io_.DiskStatsJson());
  ASSERT_EQ(view["sda"].size(), 2u);
  EXPECT_EQ(view["sda"][0]["Device"], "sda");
  EXPECT_EQ(view["sda"][0]["ReadRequests"], 100);
  EXPECT_EQ(view["sda"][1]["ReadSectors"], 2000);
  const std::string ts = view["sda"][0]["TS"];
  // The time zone of the machine decides between "Z" and an offset, and a fraction is optional, so
  // the shape is checked and not the exact text.
  EXPECT_TRUE(std::regex_match(
      ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")))
      << ts;

  // sdb is read for the first time (plugged in): every device starts a fresh history with both
  // slots equal. sda still reports the time since the previous run; sdb has no window for a
  // second, then reports too.
  Counters b = a;
  // 512 sectors of 512 bytes are 262144 bytes; with one second between the runs that is also the
  // rate expected below.
  b.rsect += 512;
  Counters sdb{1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(update(2000ms, line("sda", b) + line("sdb", sdb)).ok());
  map = io_.GetDiskStats();
  ASSERT_EQ(map.size(), 2u);
  // Equal slots mean a history window of length 0. sda can still report because its window starts
  // at the previous run.
  EXPECT_EQ(map["sda"][0]->TS, map["sda"][1]->TS);
  auto got = lines(io_.IOStatsMetrics());
  EXPECT_EQ(got.size(), 8u);
  EXPECT_THAT(got, ::testing::Contains("sys.host.disk.io.read.bytes|device=sda=262144"));
  b.rsect += 512;
  // 1024 sectors * 512 = 524288 bytes over the second since sdb was first read.
  sdb.rsect += 1024;
  ASSERT_TRUE(update(3000ms, line("sda", b) + line("sdb", sdb)).ok());
  got = lines(io_.IOStatsMetrics());
  EXPECT_THAT(got, ::testing::Contains("sys.host.disk.io.read.bytes|device=sda=262144"));
  EXPECT_THAT(got, ::testing::Contains("sys.host.disk.io.read.bytes|device=sdb=524288"));

  // A device that disappears leaves the history, and the collector forgets its kept reading:
  // back again (with counters that happen to be higher), it starts like a new device.
  ASSERT_TRUE(update(4000ms, line("sdb", sdb)).ok());
  EXPECT_EQ(io_.GetDiskStats().count("sda"), 0u);
  // This run has to take place while sda is gone, as it is the point where its kept reading is
  // dropped. Without it, the 5120 sectors added below could be reported as traffic of the next
  // window.
  ASSERT_TRUE(io_.IOStatsMetrics().has_value());
  b.rsect += 5120;
  // sda's return starts fresh histories again, so sdb reports from its kept reading at 4 s while
  // sda has neither a kept reading nor a window.
  ASSERT_TRUE(update(5000ms, line("sda", b) + line("sdb", sdb)).ok());
  got = lines(io_.IOStatsMetrics());
  EXPECT_EQ(got.size(), 8u) << "sdb only";
  EXPECT_THAT(got, Not(::testing::Contains(HasSubstr("device=sda"))));
}

TEST_F(DiskIoTest, EmptyWhiteListReportsNoDevice) {
  Counters a{1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(update(0ms, line("sda", a)).ok());
  ASSERT_TRUE(update(1000ms, line("sda", a)).ok());
  ASSERT_TRUE(io_.IOStatsMetrics().has_value());
  // Replacing the configuration also clears the ".*" white list from SetUp. No new reading is
  // taken: the lists are applied when reporting, and the history stays.
  setLists([](core::CollectorConfig& c) { c.diskstats.deviceName.blacklist = {"^loop"}; });
  EXPECT_FALSE(io_.IOStatsMetrics().has_value());
  setLists([](core::CollectorConfig& c) { c.diskstats.deviceName.whitelist = {"(", "^sd"}; });
  // The clock has not moved since the first run, so there is no time since a previous run to
  // measure; the records come from the one-second window still in the history.
  EXPECT_TRUE(io_.IOStatsMetrics().has_value()) << "the invalid pattern is passed over";
}

TEST_F(DiskIoTest, RefusedLinesAreLoggedOncePerDevicePerHour) {
  LogCapture log;
  Counters a{1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  // 18-field lines on a 5.10 kernel.
  const std::string old =
      "8 0 sda 1 0 8 0 0 0 0 0 0 0 0 0 0 0 0\n"
      "8 16 sdb 1 0 8 0 0 0 0 0 0 0 0 0 0 0 0\n";
  const std::string compare =
      "[util][KernelVersion][Compare] compare kernel version got false, version: 5.10, size: 18";
  // sda and sdb are refused in all three readings, but without failing them: sdc's good line in
  // the same text is still taken.
  for (auto at : {0ms, 1000ms, 2000ms}) ASSERT_TRUE(update(at, old + line("sdc", a)).ok());
  EXPECT_EQ(io_.GetDiskStats().size(), 1u) << "only sdc";
  // The line of sdb repeats sda's: the log holds it back as a repeat until asked for its count.
  core::LogHeldRepeats();
  EXPECT_EQ(count(log.Text(), compare), 2u) << "once for sda, once for sdb";
  // One second past the hour since the first refusal, so both devices may be logged again and the
  // count goes from 2 to 4.
  ASSERT_TRUE(update(std::chrono::hours(1) + 1000ms, old).ok());
  core::LogHeldRepeats();
  EXPECT_EQ(count(log.Text(), compare), 4u) << "again after an hour";

  // An unparsable release refuses every line, with the quoted line of the parse.
  for (const std::string release : {"5", "abc"}) {
    core::SetReleaseVersion(release);
    // The device is named after the release, sdx5 and sdxabc, so the second pass, at the same
    // instant as the first, is not held back by the hourly limit per device.
    ASSERT_TRUE(update(std::chrono::hours(3), line("sdx" + release, a)).ok());
    EXPECT_THAT(log.Text(), HasSubstr("[sys][CheckKernelRelease] InValid kernel version: " +
                                      release + ", Parse failed when split\n"));
  }
  // A reading in which all lines are refused still succeeds and leaves an empty history, unlike a
  // failed one, which keeps the old.
  EXPECT_TRUE(io_.GetDiskStats().empty());
}

TEST_F(DiskIoTest, AFailedReadingIsLoggedAndKeepsTheHistory) {
  LogCapture log;
  Counters a{1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(update(0ms, line("sda", a)).ok());
  // The line has the right 20 fields but an "x" among its counters. That fails the whole reading,
  // so sda's good line beside it is not taken either, as its unchanged TS shows below.
  auto bad = update(1000ms, line("sda", a) + "8 16 sdb 1 x 3 4 5 6 7 8 9 10 11 0 0 0 0 0 0\n");
  EXPECT_FALSE(bad.ok());
  EXPECT_THAT(log.Text(), HasSubstr("[func][UpdateDiskStats] collect disk stats failed: "
                                    "parsing \"x\": invalid syntax\n"));
  auto map = io_.GetDiskStats();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map["sda"][0]->TS, t0_);

  std::filesystem::remove(root_.Path("proc/diskstats"));
  // The clock is set by hand because update() would write the file again.
  now_ = t0_ + 2000ms;
  EXPECT_FALSE(io_.UpdateDiskStats(sys::FsRoot(root_.dir())).ok());
  EXPECT_THAT(log.Text(), HasSubstr("[func][UpdateDiskStats] collect disk stats failed: " +
                                    root_.Path("proc/diskstats") + " not exists\n"));
  EXPECT_EQ(io_.GetDiskStats().size(), 1u);
}

// The example configuration the package installs, loaded as the agent loads it, reports the local
// file systems and the whole block devices of a typical host (partitions, loop, RAM and optical
// devices, pseudo and container file systems left out).
TEST_F(DiskIoTest, ShippedExampleReportsTheUsualFileSystemsAndBlockDevices) {
  const std::string checkout = agent::testing::FixturesDir() + "/../..";
  // Takes the place of the match-all lists from SetUp; TearDown puts back an empty configuration.
  ASSERT_TRUE(core::TryLoadConfig(checkout + "/etc/cfg.json", false).ok());

  root_.Write("proc/mounts",
              agent::testing::ReadFile(agent::testing::FixturesDir() + "/mounts_typical"));
  DfCollector df;
  auto mounts = df.ListMountPoint(sys::FsRoot(root_.dir()), core::Config()->collector.filesys);
  ASSERT_TRUE(mounts.ok()) << mounts.status();
  std::vector<std::string> points;
  for (const MountEntry& m : *mounts) points.push_back(m.Device + " " + m.MountPoint);
  EXPECT_THAT(points, ElementsAre("/dev/mapper/vg0-root /", "/dev/nvme0n1p2 /boot",
                                  "/dev/nvme0n1p1 /boot/efi", "/dev/sda1 /data", "/dev/sdb1 /srv",
                                  "/dev/md0 /backup"));

  const std::string stats =
      agent::testing::ReadFile(agent::testing::FixturesDir() + "/diskstats_typical");
  ASSERT_TRUE(update(0ms, stats).ok());
  // The counters are the same in both readings, so nothing was transferred. Idle devices are
  // reported all the same, and two readings are needed to have a window at all.
  ASSERT_TRUE(update(2000ms, stats).ok());
  std::set<std::string> tags;  // from "metric|tags=value"
  for (const std::string& l : lines(io_.IOStatsMetrics())) {
    // The tags contain an "=" of their own, so the cut is made at the last one:
    // "name|device=sda=0" gives "device=sda". The set then folds the eight records of a device
    // into one entry.
    tags.insert(l.substr(l.find('|') + 1, l.rfind('=') - l.find('|') - 1));
  }
  EXPECT_THAT(tags, ElementsAre("device=dm-0", "device=md0", "device=mmcblk0", "device=nvme0n1",
                                "device=sda", "device=sdb", "device=vda", "device=xvda"));
}

TEST(DiskRegistryTest, BothCollectorsAreRegisteredWithTheirStateAndTheSamplerOnTheHistoryLoop) {
  Registry reg = BuiltinRegistry();
  // Find() gives a pointer to an entry of `reg`, which therefore stays alive to the end of the
  // test.
  const CollectorEntry* io = reg.Find(kIOStatsMetricsName);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->interval, IntervalKey::kDiskIo);
  ASSERT_TRUE(io->sampler.has_value());
  EXPECT_FALSE(io->sampler->period) << "on the 1-second history loop";
  EXPECT_NE(reg.State<DiskIoCollector>(kIOStatsMetricsName), nullptr);
  const CollectorEntry* df = reg.Find(kDfMetricsName);
  ASSERT_NE(df, nullptr);
  EXPECT_EQ(df->interval, IntervalKey::kTransfer);
  EXPECT_FALSE(df->sampler.has_value());
  EXPECT_NE(reg.State<DfCollector>(kDfMetricsName), nullptr);

  // The sampler fills the history the registry hands out.
  TempDir root("diskreg");
  // The release must be set before the sampler runs, since it decides whether the 20-field line is
  // accepted. This test has no fixture to restore it, so it is cleared again right after the pass.
  core::SetReleaseVersion("6.1.0");
  root.Write("proc/diskstats", line("vda", Counters{3, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  io->sampler->pass(sys::FsRoot(root.dir()));
  core::SetReleaseVersion("");
  // Finding vda here shows that the sampler and State() work on the same collector object; with
  // two separate ones this history would be empty.
  EXPECT_EQ(reg.State<DiskIoCollector>(kIOStatsMetricsName)->GetDiskStats().count("vda"), 1u);
}

}  // namespace
}  // namespace agent::collect
