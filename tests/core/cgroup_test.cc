/*
 * Drives the agent's control-group handling against a throw-away directory tree instead of the
 * running system's /sys and /proc. A Host owns the tree, a configuration, a kernel release text
 * and a record of priority calls, and its Make() wires them into a CGroup through Options. The
 * usual order is to build a Host, write files under its root, call Make() and SetCGroupSwitch(),
 * then StartCGroup() or DeleteCGroupsMountPoint(), and finally to read back the tree, the captured
 * output and the log. Limit arithmetic, hierarchy discovery and the real priority call are tested
 * without a Host.
 */
#include "src/core/cgroup.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/common/mono_clock.h"
#include "src/common/tasks.h"
#include "src/core/cgroup_fs.h"
#include "src/core/release_version.h"
#include "tests/core/cgroup_fixture.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/subprocess.h"

namespace agent::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::ReadFile;
using testing::TempDir;

// A version-1 mount table as a systemd host writes it: the first control-group line is the named
// systemd hierarchy, and the unified one is mounted beside the version-1 ones.
constexpr char kV1Mounts[] =
    "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
    "tmpfs /sys/fs/cgroup tmpfs ro,nosuid,nodev,noexec,mode=755 0 0\n"
    "cgroup2 /sys/fs/cgroup/unified cgroup2 rw,nosuid,nodev,noexec,relatime 0 0\n"
    "cgroup /sys/fs/cgroup/systemd cgroup rw,nosuid,nodev,noexec,relatime,name=systemd 0 0\n"
    "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,nosuid,nodev,noexec,relatime,cpu,cpuacct 0 0\n"
    "cgroup /sys/fs/cgroup/memory cgroup rw,nosuid,nodev,noexec,relatime,memory 0 0\n";
// A table with a "cgroup2" line and no "cgroup" line. The version-1 search has to compare the
// whole type word: a prefix match would accept this table, and the tests that expect "cgroup is
// not mount" would fail.
constexpr char kUnifiedMounts[] =
    "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
    "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec,relatime,nsdelegate 0 0\n";

// No such process has to exist, because Host records priority calls instead of making them. The
// number reappears as text in the expected "add pid 4242" line and in the cgroup.procs files, so a
// new value must be changed there too.
constexpr int kPid = 4242;
// One GiB counted in KiB, the unit in which StartCGroup() takes the host's memory. 64 * kGiBKb is
// 67108864, the number that the expected log lines show.
constexpr int64_t kGiBKb = 1024 * 1024;

// A fixture root with a mount table, a configuration and recorded priority calls.
struct Host {
  // The tree starts empty. Paths given to Write() and Path() are relative to it and have no
  // leading "/", so "proc/self/mounts" stands for the system's /proc/self/mounts.
  TempDir root{"agent-cgroup"};
  GlobalConfig cfg;
  // An empty text makes the release callback built in Make() return an error, which is how a test
  // simulates a failing uname.
  std::string release = "5.10.0-21-amd64";
  // Pairs of pid and nice value in the order of the calls. Comparing the whole vector also catches
  // a second, unwanted call.
  std::vector<std::pair<int, int>> niceCalls;

  // A null `mounts` leaves proc/self/mounts out, so that reading the table fails; that is a
  // different case from a table without a usable line. The limits are set here because zero values
  // would be raised to the minimums: 10 gives a quota of 10000 and 512 gives 536870912 bytes.
  explicit Host(const char* mounts = kV1Mounts) {
    if (mounts != nullptr) root.Write("proc/self/mounts", mounts);
    cfg.limit.cpu = 10;
    cfg.limit.memory = 512;
  }

  // The callbacks capture `this`, so the Host must outlive the CGroup and stay at its address.
  // Tests declare the Host first, and reverse destruction order then does the rest. `release` and
  // `cfg` are read when a callback runs, not when Make() runs.
  CGroup Make() {
    CGroup::Options o;
    o.root = root.dir();
    o.release = [this]() -> absl::StatusOr<std::string> {
      if (release.empty()) return absl::InternalError("uname: no such device");
      return release;
    };
    o.setPriority = [this](int pid, int nice) { niceCalls.emplace_back(pid, nice); };
    o.pid = kPid;
    // Hands out a fresh copy of `cfg` on each call, so a snapshot already taken does not change
    // when a test later edits `h.cfg`.
    o.config = [this] { return std::make_shared<const GlobalConfig>(cfg); };
    return CGroup(std::move(o));
  }

  // The directory is "cpu" although the mount table lists "cpu,cpuacct", because the path is built
  // from the parent of the first version-1 mount plus the controller's name. The fixture has no
  // link between the two names, so the group appears in a plain "cpu" directory.
  std::string CpuDir() const { return root.Path("sys/fs/cgroup/cpu/orbis3_agent"); }
  std::string MemDir() const { return root.Path("sys/fs/cgroup/memory/orbis3_agent"); }
};

TEST(CGroupLimitsTest, QuotaAndLimitFromConfiguration) {
  struct Case {
    double cpu;
    int64_t quota;
  };
  for (const Case& c : {Case{10, 10000}, Case{250, 250000}, Case{0.5, 1000}, Case{2.9, 2000},
                        Case{0, 1000}, Case{-3, 1000}, Case{1e300, 9223372036854775000}}) {
    GlobalConfig cfg;
    cfg.limit.cpu = c.cpu;
    EXPECT_EQ(CpuQuotaUs(cfg), c.quota) << c.cpu;
  }
  // MiB to bytes, with 1 MiB as the least: 0 and -7 both give 1048576. The last row is the widest
  // int32, whose product is about 2^51, so the multiplication has to be done in 64 bits.
  for (auto [mib, bytes] : {std::pair<int32_t, int64_t>{512, 536870912},
                            {0, 1048576},
                            {-7, 1048576},
                            {2147483647, 2147483647LL * 1048576}}) {
    GlobalConfig cfg;
    cfg.limit.memory = mib;
    EXPECT_EQ(MemLimitBytes(cfg), bytes) << mib;
  }
}

TEST(CGroupMountTest, GroupDirectoriesFromTheFirstControlGroupMount) {
  LogCapture log;
  Host h;
  CGroup cg = h.Make();
  // An ASSERT, because the directories below are filled in by a successful search; after a failed
  // one CpuDir() is empty, as the next test shows.
  ASSERT_TRUE(cg.findCGroupsMountPoint().ok());
  // The systemd line decides: its mount point cut before the last "/".
  EXPECT_EQ(cg.CpuDir(), h.CpuDir());
  EXPECT_EQ(cg.MemDir(), h.MemDir());
}

// Two failures that must stay distinguishable. A table that was read but has no version-1 line is
// reported through the status alone, while a table that cannot be read is also logged where the
// reading failed.
TEST(CGroupMountTest, NoVersionOneMountOrNoTable) {
  {
    LogCapture log;
    Host h(kUnifiedMounts);
    CGroup cg = h.Make();
    absl::Status s = cg.findCGroupsMountPoint();
    EXPECT_EQ(s.message(), "cgroup is not mount");
    // The search leaves this case to its callers. StartCGroup() and DeleteCGroupsMountPoint() each
    // log "cgroup is not mount" under their own tag, so logging it here as well would report it
    // twice.
    EXPECT_THAT(log.Text(), Not(HasSubstr("findCGroupsMountPoint")));
    EXPECT_EQ(cg.CpuDir(), "");
  }
  {
    LogCapture log;
    Host h(nullptr);
    CGroup cg = h.Make();
    EXPECT_FALSE(cg.findCGroupsMountPoint().ok());
    // The message holds two paths: the fixed name /proc/self/mounts, and after "open" the path
    // really used, which lies under the fixture root. The second shows that the root option was
    // applied to the read.
    EXPECT_THAT(log.Text(), HasSubstr("[ERROR][cgroup][findCGroupsMountPoint] read "
                                      "/proc/self/mounts failed: open " +
                                      h.root.Path("proc/self/mounts")));
  }
}

// Both switches come from the configuration's disable flags, except that a 2.6 kernel turns both
// off whatever the flags say. When the release cannot be read, the flags decide alone. The printed
// line says "on" as soon as one group is on, as the row with the CPU switched off shows.
TEST(CGroupSwitchTest, SwitchesAndRelease) {
  struct Case {
    const char* name;
    std::string release;  // empty: uname fails
    bool cpuDisable, memDisable;
    bool cpuOn, memOn;
    const char* stderrLine;  // empty: none expected
    const char* errorLine;
  };
  const Case cases[] = {
      {"both on", "5.10.0-21-amd64", false, false, true, true,
       "[cgroup][SetCGroupSwitch] cgroup is on, release version: 5.10.0-21-amd64\n", ""},
      {"cpu switched off", "6.1.0", true, false, false, true,
       "[cgroup][SetCGroupSwitch] cgroup is on, release version: 6.1.0\n", ""},
      {"a 2.6 kernel switches both off", "2.6.32-754.el6.x86_64", false, false, false, false,
       "[cgroup][SetCGroupSwitch] cgroup is off, release version: 2.6.32-754.el6.x86_64\n", ""},
      {"uname fails: the configuration decides", "", false, true, true, false, "",
       "[cgroup][SetCGroupSwitch] Get uname info error: uname: no such device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Host h;
    h.release = c.release;
    h.cfg.limit.cpu_disable = c.cpuDisable;
    h.cfg.limit.memory_disable = c.memDisable;
    // The release version is kept for the whole process, so an earlier row or test may have left a
    // value. Seeding it with "before" lets the uname row prove that a failed lookup does not
    // overwrite it.
    SetReleaseVersion("before");
    CGroup cg = h.Make();
    ::testing::internal::CaptureStderr();
    cg.SetCGroupSwitch();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cg.CpuSwitch(), c.cpuOn);
    EXPECT_EQ(cg.MemSwitch(), c.memOn);
    EXPECT_EQ(ReleaseVersion(), c.release.empty() ? "before" : c.release);
    if (*c.stderrLine != '\0') {
      // The line on stderr starts with the source file and a position. Matching "cgroup.cc:" and
      // the text separately keeps the test independent of the line number.
      EXPECT_THAT(err, HasSubstr(std::string("cgroup.cc:")));
      EXPECT_THAT(err, HasSubstr(c.stderrLine));
    } else {
      // With no release to report, nothing goes to stderr; the failure goes to the log instead,
      // which is checked next.
      EXPECT_EQ(err, "");
    }
    if (*c.errorLine != '\0') {
      EXPECT_THAT(log.Text(), HasSubstr(c.errorLine));
    }
  }
}

// StartCGroup() lowers the nice value, writes both limits and puts the pid into both groups. The
// fixture's files are plain ones that keep exactly what was written, so the equality checks below
// also fix the format: bare digits without a newline.
TEST(CGroupStartTest, LimitsAndJoinsBothGroups) {
  struct Case {
    const char* name;
    double cpu;
    int64_t memTotalKb;
    std::string quota, limit;
    const char* infoLine;  // empty: no memory line
  };
  // The memory limit depends on the host's size. 127 GiB is 127 * 1048576 = 133169152 KiB, and a
  // host of exactly that size still gets the configured 512 MiB. Above it the configured value is
  // replaced by 1 GiB, 1073741824 bytes. A size of 0 means unknown: the configured limit applies
  // and no line about the size is logged.
  const Case cases[] = {
      {"64 GiB host", 10, 64 * kGiBKb, "10000", "536870912",
       "[INFO][cgroup][StartCGroup] Memory <= 127GB, 67108864, set cgroup limit memory as "
       "536870912\n"},
      {"exactly 127 GiB keeps the configured limit", 250, 133169152, "250000", "536870912",
       "Memory <= 127GB, 133169152, set cgroup limit memory as 536870912\n"},
      {"256 GiB host gets 1 GiB", 0.5, 256 * kGiBKb, "1000", "1073741824",
       "[INFO][cgroup][StartCGroup] Memory > 127GB, 268435456, set cgroup limit memory as "
       "1GB\n"},
      {"unknown memory size", 10, 0, "10000", "536870912", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Host h;
    h.cfg.limit.cpu = c.cpu;
    CGroup cg = h.Make();
    cg.SetCGroupSwitch();
    ::testing::internal::CaptureStdout();
    cg.StartCGroup(c.memTotalKb);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "add pid 4242\n");
    // One call for the agent's own pid with -5, whichever limits the row uses.
    EXPECT_EQ(h.niceCalls, (std::vector<std::pair<int, int>>{{kPid, -5}}));
    // The period gives the quota its meaning: 10000 of 100000 us is a tenth of one CPU.
    EXPECT_EQ(ReadFile(h.CpuDir() + "/cpu.cfs_period_us"), "100000");
    EXPECT_EQ(ReadFile(h.CpuDir() + "/cpu.cfs_quota_us"), c.quota);
    EXPECT_EQ(ReadFile(h.MemDir() + "/memory.limit_in_bytes"), c.limit);
    EXPECT_EQ(ReadFile(h.CpuDir() + "/cgroup.procs"), "4242");
    EXPECT_EQ(ReadFile(h.MemDir() + "/cgroup.procs"), "4242");
    std::string text = log.Text();
    if (*c.infoLine != '\0') {
      EXPECT_THAT(text, HasSubstr(c.infoLine));
    } else {
      EXPECT_THAT(text, Not(HasSubstr("127GB")));
    }
    EXPECT_THAT(text, Not(HasSubstr("[ERROR]")));
    struct stat st {};
    // The control files do not exist in the fixture beforehand, so the agent creates them here.
    // Just the owner's read and write bits are compared, because the bits for group and others
    // depend on the umask of the test run.
    ASSERT_EQ(::stat((h.CpuDir() + "/cpu.cfs_quota_us").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0600, 0600u);
  }
}

TEST(CGroupStartTest, OnlyThePriorityWhenTheGroupsAreOff) {
  struct Case {
    const char* name;
    std::string release;
    bool disable;
    const char* mounts;
    const char* errorLine;
  };
  const Case cases[] = {
      {"both switches off", "5.10.0", true, kV1Mounts, ""},
      {"kernel 2.6", "2.6.32-754.el6.x86_64", false, kV1Mounts, ""},
      {"unified hierarchy only", "5.10.0", false, kUnifiedMounts,
       "[ERROR][cgroup][StartCGroup] start cgroup failed, cgroup is not mount\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Host h(c.mounts);
    h.release = c.release;
    h.cfg.limit.cpu_disable = c.disable;
    h.cfg.limit.memory_disable = c.disable;
    CGroup cg = h.Make();
    ::testing::internal::CaptureStderr();
    // Captured to keep the test's output quiet; the line itself is checked in SwitchesAndRelease.
    cg.SetCGroupSwitch();
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStdout();
    cg.StartCGroup(64 * kGiBKb);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(h.niceCalls, (std::vector<std::pair<int, int>>{{kPid, -5}}));
    // The Host wrote nothing but proc/self/mounts, so a "sys" directory could come from nowhere
    // but the agent. Its absence shows that no group was made.
    EXPECT_FALSE(fs::exists(h.root.Path("sys")));
    std::string text = log.Text();
    if (*c.errorLine != '\0') {
      EXPECT_THAT(text, HasSubstr(c.errorLine));
    } else {
      // With the groups off the log stays completely empty. Even the line about the memory size is
      // missing, although 64 GiB is passed in.
      EXPECT_EQ(text, "");
    }
  }
}

// The reverse of a partial failure: with the CPU limit disabled its directory is not even created,
// while the memory group gets both its limit and the pid. The size 0 keeps the configured 512 MiB.
TEST(CGroupStartTest, OneSwitchOnTouchesOnlyItsGroup) {
  LogCapture log;
  Host h;
  h.cfg.limit.cpu_disable = true;
  CGroup cg = h.Make();
  cg.SetCGroupSwitch();
  ::testing::internal::CaptureStdout();
  cg.StartCGroup(0);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(h.CpuDir()));
  EXPECT_EQ(ReadFile(h.MemDir() + "/memory.limit_in_bytes"), "536870912");
  EXPECT_EQ(ReadFile(h.MemDir() + "/cgroup.procs"), "4242");
}

// Failures are provoked by putting a file where a directory is needed, or a directory where a file
// is needed. Unlike permission bits, this also stops a process running as root. In each row
// StartCGroup() carries on after the error and still prints the pid line.
TEST(CGroupStartTest, FailuresAreLoggedAndSkipped) {
  struct Case {
    const char* name;
    // Runs after the Host is built and before the CGroup exists, because the paths it blocks
    // depend on the temporary root.
    std::function<void(Host&)> prepare;
    std::vector<std::string> errorLines;  // "%c"/"%m": the CPU and memory group directories
    // Shows where a sequence stops: without a period no quota is written, and after a failed CPU
    // join the memory group's cgroup.procs is not written.
    std::vector<std::string> absent;      // files under the group directories never written
  };
  const Case cases[] = {
      {"the cpu hierarchy is a file",
       [](Host& h) { h.root.Write("sys/fs/cgroup/cpu", "x"); },
       {"[ERROR][cgroup][LimitCpu] mkdir %c failed,mkdir %c: Not a directory",
        "[ERROR][cgroup][AddTask] failed to add cpu tasks, open %c/cgroup.procs: Not a "
        "directory\n"},
       // A failed CPU join leaves the memory group unjoined.
       {"%m/cgroup.procs"}},
      {"the period cannot be written",
       [](Host& h) { fs::create_directories(h.CpuDir() + "/cpu.cfs_period_us"); },
       {"[ERROR][cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us, open "
        "%c/cpu.cfs_period_us: Is a directory\n"},
       {"%c/cpu.cfs_quota_us"}},
      {"the quota cannot be written",
       [](Host& h) { fs::create_directories(h.CpuDir() + "/cpu.cfs_quota_us"); },
       {"[ERROR][cgroup][LimitCpu] failed to set cgroups cpu.cfs_quota_us, open "
        "%c/cpu.cfs_quota_us: Is a directory\n"},
       {}},
      {"the memory hierarchy is a file",
       [](Host& h) { h.root.Write("sys/fs/cgroup/memory", "x"); },
       {"[ERROR][cgroup][LimitMem] mkdir %m failed,mkdir %m: Not a directory",
        "[ERROR][cgroup][AddTask] failed to add memory tasks, open %m/cgroup.procs: Not a "
        "directory\n"},
       {}},
      {"the limit cannot be written",
       [](Host& h) { fs::create_directories(h.MemDir() + "/memory.limit_in_bytes"); },
       {"[ERROR][cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes, open "
        "%m/memory.limit_in_bytes: Is a directory\n"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Host h;
    c.prepare(h);
    // The table is built before any Host exists, so its texts hold placeholders that are filled in
    // with this row's directories.
    auto expand = [&h](std::string s) {
      for (auto [key, dir] : {std::pair{"%c", h.CpuDir()}, std::pair{"%m", h.MemDir()}}) {
        // Searches again from the start after each replacement, because a message may name the
        // directory twice, as "mkdir %c failed,mkdir %c" does. The loop ends because the inserted
        // path does not contain the placeholder itself.
        for (size_t p; (p = s.find(key)) != std::string::npos;) s.replace(p, 2, dir);
      }
      return s;
    };
    CGroup cg = h.Make();
    cg.SetCGroupSwitch();
    ::testing::internal::CaptureStdout();
    cg.StartCGroup(0);
    // Printed in the rows where a join fails as well, so this line reports the attempt and not its
    // success. The log is the place that tells the two apart.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "add pid 4242\n");
    std::string text = log.Text();
    for (const std::string& line : c.errorLines) EXPECT_THAT(text, HasSubstr(expand(line)));
    for (const std::string& f : c.absent) EXPECT_FALSE(fs::exists(expand(f))) << f;
  }
}

TEST(CGroupDeleteTest, RemovesTheGroupsOfAnEarlierRun) {
  LogCapture log;
  Host h;
  h.cfg.limit.cpu_disable = true;  // one limit on: both old groups go
  fs::create_directories(h.CpuDir());
  // A group that still has a member cannot be removed; in a fixture tree a directory that is not
  // empty stands for it.
  h.root.Write("sys/fs/cgroup/memory/orbis3_agent/cgroup.procs", "1");
  CGroup cg = h.Make();
  cg.SetCGroupSwitch();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // Uses plain directory removal, which works on an empty directory alone. The CPU group is empty
  // and goes; the memory group holds a file, so its removal fails, and that failure must not undo
  // or prevent the other removal.
  cg.DeleteCGroupsMountPoint();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(h.CpuDir()));
  EXPECT_THAT(err, HasSubstr("[cgroup][removeFile] remove file: " + h.CpuDir() + "\n"));
  EXPECT_TRUE(fs::exists(h.MemDir()));
  const std::string memErr = "remove " + h.MemDir() + ": Directory not empty";
  // A removal is announced on stderr, a failed one on stdout and in the log. The log text has two
  // blanks after its tag, and the check below relies on them.
  EXPECT_EQ(out, "[cgroup] remove file err: " + memErr + "\n");
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][cgroup][removeFile]  remove file err: " + memErr));

  // Nothing left to remove: silence.
  fs::remove_all(h.MemDir());
  ::testing::internal::CaptureStderr();
  // A second run on the same object, now with both directories gone. A missing group is the normal
  // state on a first start and therefore counts as neither success nor error.
  cg.DeleteCGroupsMountPoint();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// An agent that applies no limit makes no group, so the groups of that name on the host are not
// its own (another agent may use them): nothing is removed, and nothing is looked at.
TEST(CGroupDeleteTest, BothLimitsOffTouchNoGroup) {
  struct Case {
    const char* name;
    const char* mounts;
    bool cpuDisable, memDisable;
    std::string release;
  } cases[] = {
      {"version 1, both limits disabled", kV1Mounts, true, true, "5.10.0-21-amd64"},
      {"unified, both limits disabled", cgroup_fixture::kUnifiedOnly, true, true,
       "5.10.0-21-amd64"},
      {"version 1, a 2.6 kernel", kV1Mounts, false, false, "2.6.32-754.el6.x86_64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Host h(c.mounts);
    // These two files make the tree a complete unified host, with the agent in a service's group.
    // Without them the unified row could pass simply because no place for a group was found.
    h.root.Write("sys/fs/cgroup/cgroup.controllers", "cpu memory\n");
    h.root.Write("proc/self/cgroup", "0::/system.slice/agent.service\n");
    h.cfg.limit.cpu_disable = c.cpuDisable;
    h.cfg.limit.memory_disable = c.memDisable;
    h.release = c.release;
    // The places a group could have in the layouts of this file: the two version-1 directories,
    // the unified root, and beside the agent's own service group. They are created empty, so a
    // wrongly attempted removal would succeed and be noticed.
    const std::vector<std::string> groups = {
        h.CpuDir(), h.MemDir(), h.root.Path("sys/fs/cgroup/orbis3_agent"),
        h.root.Path("sys/fs/cgroup/system.slice/orbis3_agent")};
    for (const std::string& g : groups) fs::create_directories(g);
    CGroup cg = h.Make();
    ::testing::internal::CaptureStderr();
    cg.SetCGroupSwitch();
    ::testing::internal::CaptureStdout();
    cg.DeleteCGroupsMountPoint();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Looks for the removal tag instead of an empty text, because the capture also holds the
    // on/off line that SetCGroupSwitch() prints.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("removeFile")));
    for (const std::string& g : groups) EXPECT_TRUE(fs::exists(g)) << g;
    EXPECT_THAT(log.Text(), Not(HasSubstr("[cgroup]")));
  }
}

TEST(CGroupDeleteTest, NoMountTableIsLogged) {
  LogCapture log;
  // The table can be read, but it has no version-1 line, and the tree has no cgroup.controllers
  // file that would offer controllers in the unified hierarchy.
  Host h(kUnifiedMounts);
  CGroup cg = h.Make();
  // SetCGroupSwitch() has not run. The search still takes place and its failure is logged, so the
  // early exit for disabled limits depends on switches that were really turned off.
  cg.DeleteCGroupsMountPoint();
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][cgroup][deleteCGroupsMountPoint] start cgroup "
                                    "failed, cgroup is not mount\n"));
}

TEST(CGroupScheduleTest, RemovalThenLimitsEachTwoSecondsLater) {
  LogCapture log;
  Host h;
  fs::create_directories(h.CpuDir());
  fs::create_directories(h.MemDir());
  CGroup cg = h.Make();
  cg.SetCGroupSwitch();
  // Time moves by Advance() alone, so both two-second delays are tested to the millisecond without
  // waiting. RunDue() returns how many tasks it ran.
  common::FakeMonoClock clock;
  common::Timer timer(clock);  // not started: RunDue runs what is due
  ScheduleCGroup(timer, cg, 64 * kGiBKb);
  const std::string procs = h.CpuDir() + "/cgroup.procs";

  // One millisecond before the first deadline nothing may run. The removal is due at 2000 ms and
  // the limits at 4000 ms, each checked just before and exactly on time.
  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(timer.RunDue(), 0u);
  EXPECT_TRUE(fs::exists(h.CpuDir()));
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(timer.RunDue(), 1u);
  EXPECT_FALSE(fs::exists(h.CpuDir()));  // the old groups went first
  EXPECT_FALSE(fs::exists(h.MemDir()));

  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(timer.RunDue(), 0u);
  // The priority call belongs to StartCGroup(), so an empty record proves that the second step has
  // not begun at 3999 ms.
  EXPECT_TRUE(h.niceCalls.empty());
  clock.Advance(std::chrono::milliseconds(1));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(timer.RunDue(), 1u);
  ::testing::internal::GetCapturedStdout();
  // The directory was removed in the first step, so this file shows that the second one built the
  // group anew.
  EXPECT_EQ(ReadFile(procs), "4242");
  EXPECT_EQ(h.niceCalls.size(), 1u);
  // Both tasks run once; a repeating one would still be queued here.
  EXPECT_EQ(timer.Size(), 0u);
}

// What the mount table and the process's group file give, for each layout a host may have.
TEST(CGroupHierarchiesTest, LayoutsFromTheMountTable) {
  struct Case {
    const char* name;
    const char* mounts;
    std::vector<std::pair<std::string, std::string>> files;
    std::string cpu, memory;  // version-1 mount points under the root; empty: none
    std::string unified;      // under the root; empty: none
    bool unifiedMemory;
    std::vector<std::string> parents;  // under the root
  };
  // Lines have the form "id:controllers:path". The unified hierarchy is the one with id 0 and an
  // empty controller list, so a row that needs it adds a "0::" line of its own.
  const std::string kSelfV1 = "4:memory:/\n1:cpu,cpuacct:/\n";
  // `parents` lists the places where the agent's group may go, nearest first: the parent of the
  // agent's own group, then the mount point. "/system.slice/orbis3-agent.service" gives
  // system.slice and then the root. In the root group "/" the two would coincide and the mount
  // point appears once. Without a group file the mount point is still offered, and without a
  // controllers file UnifiedHas() is false.
  const Case cases[] = {
      {"version 1 only",
       cgroup_fixture::kV1Only,
       {{"proc/self/cgroup", kSelfV1}},
       "sys/fs/cgroup/cpu,cpuacct",
       "sys/fs/cgroup/memory",
       "",
       false,
       {}},
      {"hybrid: the unified part has no controllers",
       cgroup_fixture::kHybrid,
       {{"sys/fs/cgroup/unified/cgroup.controllers", "\n"},
        {"proc/self/cgroup", kSelfV1 + "0::/user.slice/session-3.scope\n"}},
       "sys/fs/cgroup/cpu,cpuacct",
       "sys/fs/cgroup/memory",
       "sys/fs/cgroup/unified",
       false,
       {"sys/fs/cgroup/unified/user.slice", "sys/fs/cgroup/unified"}},
      {"unified only, in a service's group",
       cgroup_fixture::kUnifiedOnly,
       {{"sys/fs/cgroup/cgroup.controllers", "cpuset cpu io memory hugetlb pids rdma misc\n"},
        {"proc/self/cgroup", "0::/system.slice/orbis3-agent.service\n"}},
       "",
       "",
       "sys/fs/cgroup",
       true,
       {"sys/fs/cgroup/system.slice", "sys/fs/cgroup"}},
      {"unified only, in the root group (a container)",
       cgroup_fixture::kUnifiedOnly,
       {{"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"}, {"proc/self/cgroup", "0::/\n"}},
       "",
       "",
       "sys/fs/cgroup",
       true,
       {"sys/fs/cgroup"}},
      {"unified only, no group file and no controllers file",
       cgroup_fixture::kUnifiedOnly,
       {},
       "",
       "",
       "sys/fs/cgroup",
       false,
       {"sys/fs/cgroup"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("agent-cgroup");
    root.Write("proc/self/mounts", c.mounts);
    for (const auto& [rel, text] : c.files) root.Write(rel, text);
    absl::StatusOr<CGroupHierarchies> h = DiscoverCGroupHierarchies(root.dir());
    ASSERT_TRUE(h.ok()) << h.status();
    // An empty expectation stays empty. Joining it to the root would turn "no such hierarchy" into
    // the root directory itself.
    auto under = [&root](const std::string& rel) { return rel.empty() ? rel : root.Path(rel); };
    // Gives an empty text for a controller without a version-1 mount, so that presence and path
    // are compared in one step.
    auto v1 = [&h](const char* controller) {
      auto it = h->v1.find(controller);
      return it == h->v1.end() ? std::string() : it->second;
    };
    EXPECT_EQ(v1("cpu"), under(c.cpu));
    EXPECT_EQ(v1("memory"), under(c.memory));
    EXPECT_EQ(h->unified, under(c.unified));
    EXPECT_EQ(h->UnifiedHas("memory"), c.unifiedMemory);
    std::vector<std::string> parents;
    for (const std::string& p : c.parents) parents.push_back(root.Path(p));
    // Vector equality includes the order, which matters because the nearest parent is to be
    // preferred.
    EXPECT_EQ(h->UnifiedParents(), parents);
  }

  TempDir none("agent-cgroup");
  EXPECT_FALSE(DiscoverCGroupHierarchies(none.dir()).ok());
  // Read once per root: a later change of the tree is not seen.
  TempDir root("agent-cgroup");
  root.Write("proc/self/mounts", cgroup_fixture::kV1Only);
  const auto& first = CGroupHierarchiesAt(root.dir());
  root.Write("proc/self/mounts", cgroup_fixture::kUnifiedOnly);
  // The same address means the same stored result, not a second reading that happened to agree. A
  // test that changes the mount table after the first lookup therefore needs a new temporary root.
  EXPECT_EQ(&CGroupHierarchiesAt(root.dir()), &first);
  EXPECT_TRUE(first->v1.contains("memory"));
}

// A unified host beside a hybrid one: where the unified hierarchy holds the cpu and memory
// controllers the agent's one group is made there, beside its own group.
TEST(CGroupUnifiedTest, OneGroupWithBothLimits) {
  struct Case {
    const char* name;
    const char* mounts;
    std::vector<std::pair<std::string, std::string>> files;
    bool cpuDisable;
    std::string group;  // under the root; empty: no group is made
    std::vector<std::pair<std::string, std::string>> after;  // files expected afterwards
    const char* logLine;
  };
  // A service's group under system.slice, whose parent passes on only "pids" so far.
  const std::vector<std::pair<std::string, std::string>> kService = {
      {"sys/fs/cgroup/cgroup.controllers", "cpuset cpu io memory pids\n"},
      {"sys/fs/cgroup/cgroup.subtree_control", "cpu memory pids\n"},
      {"sys/fs/cgroup/system.slice/cgroup.controllers", "cpu memory pids\n"},
      {"sys/fs/cgroup/system.slice/cgroup.subtree_control", "pids\n"},
      {"sys/fs/cgroup/system.slice/agent.service/cpu.max", "max 100000\n"},
      {"sys/fs/cgroup/system.slice/agent.service/memory.max", "max\n"},
      {"proc/self/cgroup", "0::/system.slice/agent.service\n"}};
  // Overrides work by order: the extra entries are written after the service's files, and a later
  // write to the same path replaces the earlier content.
  auto with = [&kService](std::vector<std::pair<std::string, std::string>> extra) {
    auto files = kService;
    files.insert(files.end(), extra.begin(), extra.end());
    return files;
  };
  // The group goes under the nearest parent that offers the needed controllers. If system.slice
  // has "memory pids", the CPU limit forces the group up to the root, but with the CPU switched
  // off system.slice is good enough. Controllers not yet passed on are requested through
  // cgroup.subtree_control; the plain file then holds just the request, "+cpu +memory". A list
  // that already has them is left untouched. In the last row memory.max is a number instead of
  // "max", so the service's own limit stands.
  const Case cases[] = {
      {"beside the service's group; its parent passes the controllers on",
       cgroup_fixture::kUnifiedOnly,
       kService,
       false,
       "sys/fs/cgroup/system.slice/orbis3_agent",
       {{"sys/fs/cgroup/system.slice/cgroup.subtree_control", "+cpu +memory"}},
       "[INFO][cgroup][StartCGroup] Memory <= 127GB, 67108864, set cgroup limit memory as "
       "536870912\n"},
      {"the parent offers no cpu controller: under the root",
       cgroup_fixture::kUnifiedOnly,
       with({{"sys/fs/cgroup/system.slice/cgroup.controllers", "memory pids\n"}}),
       false,
       "sys/fs/cgroup/orbis3_agent",
       {{"sys/fs/cgroup/cgroup.subtree_control", "cpu memory pids\n"},
        {"sys/fs/cgroup/system.slice/cgroup.subtree_control", "pids\n"}},
       "Memory <= 127GB"},
      {"cpu switched off: the memory controller is enough",
       cgroup_fixture::kUnifiedOnly,
       with({{"sys/fs/cgroup/system.slice/cgroup.controllers", "memory pids\n"}}),
       true,
       "sys/fs/cgroup/system.slice/orbis3_agent",
       {{"sys/fs/cgroup/system.slice/cgroup.subtree_control", "+memory"}},
       "Memory <= 127GB"},
      {"hybrid with the controllers in the unified part, agent in its root",
       cgroup_fixture::kHybridUnifiedControllers,
       {{"sys/fs/cgroup/unified/cgroup.controllers", "cpu memory\n"},
        {"sys/fs/cgroup/unified/cgroup.subtree_control", "cpu memory\n"},
        {"proc/self/cgroup", "1:name=systemd:/\n0::/\n"}},
       false,
       "sys/fs/cgroup/unified/orbis3_agent",
       {},
       "Memory <= 127GB"},
      {"a unit's own limit is kept",
       cgroup_fixture::kUnifiedOnly,
       with({{"sys/fs/cgroup/system.slice/agent.service/memory.max", "268435456\n"}}),
       false,
       "",
       {},
       "[INFO][cgroup][StartCGroup] the agent's group \"/system.slice/agent.service\" has "
       "limits of its own, the agent keeps them\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Host h(c.mounts);
    for (const auto& [rel, text] : c.files) h.root.Write(rel, text);
    h.cfg.limit.cpu_disable = c.cpuDisable;
    CGroup cg = h.Make();
    cg.SetCGroupSwitch();
    ::testing::internal::CaptureStdout();
    cg.StartCGroup(64 * kGiBKb);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr(c.logLine));
    EXPECT_THAT(text, Not(HasSubstr("[ERROR]")));
    // Nothing in the version-1 places.
    EXPECT_FALSE(fs::exists(h.CpuDir()));
    EXPECT_FALSE(fs::exists(h.MemDir()));
    if (c.group.empty()) {
      // The agent stays in its own group here, so there is no pid line, and neither candidate
      // place may hold a group.
      EXPECT_EQ(out, "");
      EXPECT_FALSE(fs::exists(h.root.Path("sys/fs/cgroup/system.slice/orbis3_agent")));
      EXPECT_FALSE(fs::exists(h.root.Path("sys/fs/cgroup/orbis3_agent")));
      continue;
    }
    const std::string dir = h.root.Path(c.group);
    EXPECT_EQ(out, "add pid 4242\n");
    // One file carries quota and period, so 10 percent reads "10000 100000". ReadFile() gives an
    // empty text for a missing file.
    EXPECT_EQ(ReadFile(dir + "/cpu.max"), c.cpuDisable ? "" : "10000 100000");
    // Tells a file that was not written from one written empty, which the check above cannot do.
    EXPECT_EQ(fs::exists(dir + "/cpu.max"), !c.cpuDisable);
    EXPECT_EQ(ReadFile(dir + "/memory.max"), "536870912");
    EXPECT_EQ(ReadFile(dir + "/cgroup.procs"), "4242");
    for (const auto& [rel, text] : c.after) EXPECT_EQ(ReadFile(h.root.Path(rel)), text) << rel;
  }
}

// A hierarchy the agent may not make groups in: one ERROR line, no limits, no move.
TEST(CGroupUnifiedTest, NoPermissionIsLoggedOnceAndSkipped) {
  LogCapture log;
  Host h(cgroup_fixture::kUnifiedOnly);
  // Both candidate parents offer the controllers and already pass them on. Nothing needs to be
  // written before the group is made, so creating the directory is the step that fails.
  for (const char* dir : {"sys/fs/cgroup", "sys/fs/cgroup/system.slice"}) {
    h.root.Write(std::string(dir) + "/cgroup.controllers", "cpu memory pids\n");
    h.root.Write(std::string(dir) + "/cgroup.subtree_control", "cpu memory\n");
  }
  h.root.Write("proc/self/cgroup", "0::/system.slice/agent.service\n");
  // Taken after the files are written, since the directories accept no new entries from here on.
  // The guards stay in scope until the end of the test and so cover StartCGroup(). Mode bits would
  // not do, because root ignores them.
  cgroup_fixture::WriteDenied slice(h.root.Path("sys/fs/cgroup/system.slice"));
  cgroup_fixture::WriteDenied top(h.root.Path("sys/fs/cgroup"));
  if (!slice.ok() || !top.ok()) GTEST_SKIP() << "this file system keeps no immutable flag";
  CGroup cg = h.Make();
  cg.SetCGroupSwitch();
  ::testing::internal::CaptureStdout();
  cg.StartCGroup(0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const std::string text = log.Text();
  // The line names the mount point and the last place tried, the group under the root. The text
  // ends before the system's reason, which is left open.
  const std::string head =
      "[ERROR][cgroup][StartCGroup] no group of the agent in the unified "
      "hierarchy " +
      h.root.Path("sys/fs/cgroup") + ", limits skipped: mkdir " +
      h.root.Path("sys/fs/cgroup/orbis3_agent") + ": ";
  EXPECT_THAT(text, HasSubstr(head));
  // The first and the last occurrence coincide exactly when there is one. Together with the match
  // above this shows that the failed try under system.slice is not reported separately.
  EXPECT_EQ(text.find("[ERROR]"), text.rfind("[ERROR]")) << text;
  EXPECT_FALSE(fs::exists(h.root.Path("sys/fs/cgroup/orbis3_agent")));
  EXPECT_FALSE(fs::exists(h.root.Path("sys/fs/cgroup/system.slice/orbis3_agent")));
}

// At start the unified group of an earlier run goes, wherever it was made; the version-1 places
// are not looked at.
TEST(CGroupUnifiedTest, RemovesTheGroupOfAnEarlierRun) {
  LogCapture log;
  Host h(cgroup_fixture::kUnifiedOnly);
  h.root.Write("sys/fs/cgroup/cgroup.controllers", "cpu memory\n");
  h.root.Write("proc/self/cgroup", "0::/system.slice/agent.service\n");
  const std::string inSlice = h.root.Path("sys/fs/cgroup/system.slice/orbis3_agent");
  const std::string atRoot = h.root.Path("sys/fs/cgroup/orbis3_agent");
  // Both possible places hold a group, because an earlier run may have chosen either one. The
  // empty one goes, and the one with a member stays and is reported.
  fs::create_directories(inSlice);
  h.root.Write("sys/fs/cgroup/orbis3_agent/cgroup.procs", "77");  // still has a member
  CGroup cg = h.Make();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  cg.DeleteCGroupsMountPoint();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(inSlice));
  EXPECT_THAT(err, HasSubstr("[cgroup][removeFile] remove file: " + inSlice + "\n"));
  EXPECT_TRUE(fs::exists(atRoot));
  EXPECT_EQ(out, "[cgroup] remove file err: remove " + atRoot + ": Directory not empty\n");
  // The version-1 search would fail on this table and log under this tag, so its absence shows
  // that the search was not made.
  EXPECT_THAT(log.Text(), Not(HasSubstr("deleteCGroupsMountPoint")));
}

// The real priority call, on processes of this test.
TEST(SetPriorityTest, EveryThreadOfTheProcess) {
  // The test lowers the nice value to -5, which the kernel refuses to ordinary users. The child
  // test below raises it and therefore runs for anyone.
  if (::geteuid() != 0) GTEST_SKIP() << "lowering a nice value needs root";
  LogCapture log;
  errno = 0;
  const int before = ::getpriority(PRIO_PROCESS, 0);
  // `started` makes sure that `tid` is written before the main thread reads it. `done` keeps the
  // helper alive until its priority has been read; a finished thread could no longer be asked.
  std::latch started(1), done(1);
  pid_t tid = 0;
  std::thread t([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    started.count_down();
    done.wait();
  });
  started.wait();
  // Linux keeps the nice value per thread, and setpriority() on a pid changes that one thread. The
  // helper was started before, with a value of its own, so it reaches -5 only if SetPriority()
  // goes through the threads. EXPECT is used because leaving early would destroy a thread that is
  // still joinable and end the whole program.
  EXPECT_TRUE(SetPriority(::getpid(), -5).ok());
  EXPECT_EQ(::getpriority(PRIO_PROCESS, ::getpid()), -5);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, tid), -5);
  done.count_down();
  t.join();
  // Puts the old value back, so that tests run later in this process keep their normal priority.
  EXPECT_TRUE(SetPriority(::getpid(), before).ok());
  EXPECT_THAT(log.Text(), HasSubstr("[INFO][cgroup][SetPriority] succeed to set nice: -5\n"));
}

TEST(SetPriorityTest, ChildProcessAndMissingProcess) {
  LogCapture log;
  // Sleeps far longer than the checks take, so the process is certain to exist when its priority
  // is set and read.
  testing::Subprocess child({"/bin/sleep", "30"});
  EXPECT_TRUE(SetPriority(child.pid(), 7).ok());
  EXPECT_EQ(::getpriority(PRIO_PROCESS, child.pid()), 7);
  child.Signal(SIGKILL);
  // Reaps the child. Until then its pid would remain as a zombie that the priority call can still
  // find, and the failure expected below would not come.
  child.Wait(std::chrono::seconds(5));
  EXPECT_FALSE(SetPriority(child.pid(), 7).ok());
  EXPECT_THAT(log.Text(),
              HasSubstr("[ERROR][cgroup][SetPriority] set nice error:setpriority: No such "
                        "process\n"));
}

}  // namespace
}  // namespace agent::core
