// The process-statistics reader: its parsers over awkward texts, and its facts over the test's own
// process and a fixture tree (boot time, guests, processes that vanish).
#include "src/sys/process.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/common/clock.h"
#include "tests/support/files.h"

namespace agent::sys {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// The parser drops at most one trailing NUL and splits the rest at each NUL, so empty arguments
// survive. "a\0\0" loses its last byte and the remaining "a\0" gives "a" and "".
TEST(ProcessParseTest, CmdlineSplitsAtNulsAndDropsOneTrailingNul) {
  using namespace std::string_literals;
  EXPECT_THAT(ParseCmdline(""), IsEmpty());
  EXPECT_THAT(ParseCmdline("a\0b\0"s), ElementsAre("a", "b"));
  EXPECT_THAT(ParseCmdline("a\0\0b"s), ElementsAre("a", "", "b")) << "embedded, no trailing NUL";
  EXPECT_THAT(ParseCmdline("a\0\0"s), ElementsAre("a", ""));
  EXPECT_THAT(ParseCmdline("nginx: worker process"), ElementsAre("nginx: worker process"));
  // An argument of 1048576 bytes must come back whole and must not swallow the one after it.
  const std::string big(1 << 20, 'x');
  auto v = ParseCmdline(big + '\0' + "y");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].size(), big.size());
}

TEST(ProcessParseTest, StatFieldsAfterACommandNameWithBlanksAndParentheses) {
  // The command name itself holds blanks and parentheses, so the fields can only be counted from
  // the last ")". Splitting at blanks from the start, or stopping at the first ")", would put the
  // state and all later fields in the wrong place.
  auto s = ParsePidStat(
      "42 (a) (b c)) R 7 42 42 0 -1 0 0 0 0 0 150 50 0 0 20 0 1 0 12345 1000 250 0 0\n");
  ASSERT_TRUE(s.ok()) << s.status();
  EXPECT_EQ(s->State, 'R');
  EXPECT_EQ(s->Ppid, 7);
  EXPECT_EQ(s->Utime, 150u);
  EXPECT_EQ(s->Stime, 50u);
  EXPECT_EQ(s->StartTime, 12345u);
  // No text at all, no parenthesised name, too few fields, and a full set of fields whose parent
  // pid is a word. The last one has enough columns, so only "one" can make it fail.
  for (const char* bad : {"", "42 no name S 1", "42 (x) S 1 2 3",
                          "42 (x) S one 1 1 0 -1 0 0 0 0 0 "
                          "1 1 0 0 20 0 1 0 1 1 1"}) {
    EXPECT_FALSE(ParsePidStat(bad).ok()) << bad;
  }
}

TEST(ProcessParseTest, ParentPidOutsideTheIntegerRangeIsAnError) {
  // Converting a floating-point value outside the int64 range, or a NaN, to an integer is
  // undefined in C++, so the range must be checked before the conversion. 9223372036854775808 is
  // 2^63, one past the largest int64.
  for (std::string ppid : {"4.19445e+22", "-1e19", "9223372036854775808", "nan", "inf"}) {
    auto s = ParsePidStat("42 (x) R " + ppid +
                          " 42 42 0 -1 0 0 0 0 0 150 50 0 0 20 0 1 0 12345 1000 250 0 0\n");
    // The streamed text is evaluated only when the assertion fails, which is when s holds a value,
    // so reading s->Ppid here cannot touch an error result.
    ASSERT_FALSE(s.ok()) << ppid << " read as " << s->Ppid;
    EXPECT_EQ(s.status().message(), "parsing \"" + ppid + "\": value out of range");
  }
  // -9.2e18 lies just inside the lower bound of about -9.22e18, so exponent form alone is no
  // reason to refuse a number.
  auto low = ParsePidStat("42 (x) R -9.2e18 42 42 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 1 1 1 0 0\n");
  ASSERT_TRUE(low.ok()) << low.status();
  EXPECT_EQ(low->Ppid, int64_t{-9200000000000000000});
}

TEST(ProcessParseTest, StateIsTheFirstLetterOfTheStateLine) {
  EXPECT_EQ(ParseStatusState("Name:\tx\nState:\tS (sleeping)\nPid: 1\n"), "S");
  EXPECT_EQ(ParseStatusState("State:  Z (zombie)"), "Z");
  EXPECT_EQ(ParseStatusState("Name:\tx\n"), "") << "no State line";
  EXPECT_EQ(ParseStatusState("State:\n"), "");
}

TEST(ProcessTest, OwnProcessFacts) {
  Process self(FsRoot(), static_cast<int32_t>(::getpid()));
  auto cmd = self.Cmdline();
  ASSERT_TRUE(cmd.ok());
  ASSERT_FALSE(cmd->empty());
  EXPECT_NE((*cmd)[0].find("sys_tests"), std::string::npos);
  EXPECT_EQ(*self.Ppid(), ::getppid());
  // The process is running while it reads its own status, hence R.
  EXPECT_EQ(*self.Status(), "R");
  // A file, a pipe (two ends) and a socket more are four descriptors more.
  auto before = self.NumFDs();
  ASSERT_TRUE(before.ok());
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int file = ::open("/dev/null", O_RDONLY);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(*self.NumFDs(), *before + 4);
  for (int fd : {p[0], p[1], file, sock}) ::close(fd);
  auto created = self.CreateTime();
  ASSERT_TRUE(created.ok()) << created.status();
  // CreateTime is in milliseconds and NowUnix in seconds, so it is divided by 1000. The test
  // process must have started within the last hour.
  EXPECT_LE(*created / 1000, common::NowUnix());
  EXPECT_GT(*created / 1000, common::NowUnix() - 3600);
  // The bound presumes bytes: a process of a few megabytes would show only some thousands if the
  // value were in kilobytes.
  EXPECT_GT(*self.Rss(), 1000000u);
  auto mem = self.MemoryPercent();
  ASSERT_TRUE(mem.ok());
  EXPECT_GT(*mem, 0);
  EXPECT_LT(*mem, 100);

  auto all = Processes();
  ASSERT_TRUE(all.ok());
  bool found = false;
  for (const Process& p : *all) found = found || p.Pid() == ::getpid();
  EXPECT_TRUE(found);
  // The count fails when a process ends between the listing of /proc and that of its threads;
  // other tests running beside this one start and end processes, so a few tries are allowed.
  auto threads = CountThreads();
  for (int i = 0; i < 20 && !threads.ok(); ++i) threads = CountThreads();
  ASSERT_TRUE(threads.ok()) << threads.status();
  // Every process has at least one thread, so the thread total should not fall below the number of
  // processes listed just before.
  EXPECT_GE(*threads, all->size());
}

TEST(ProcessTest, VanishedProcessReportsNoSuchFileForEveryFact) {
  testing::TempDir root("proc-gone");
  // The boot time is present, so CreateTime below has to fail for the missing process and not for
  // a missing btime.
  root.Write("proc/stat", "btime 100\n");
  Process gone(FsRoot(root.dir()), 77);
  EXPECT_NE(std::string(gone.Cmdline().status().message()).find("No such file or directory"),
            std::string::npos);
  EXPECT_FALSE(gone.Ppid().ok());
  EXPECT_FALSE(gone.Status().ok());
  EXPECT_FALSE(gone.NumFDs().ok());
  EXPECT_FALSE(gone.CreateTime().ok());
  EXPECT_FALSE(gone.Rss().ok());
  EXPECT_FALSE(gone.MemoryPercent().ok());
  EXPECT_FALSE(gone.CpuPercent(std::chrono::milliseconds(1)).ok());
}

TEST(ProcessTest, ListingTakesNumericDirectoriesOnly) {
  testing::TempDir root("proc-list");
  for (const char* d : {"proc/1", "proc/20", "proc/self", "proc/3x"}) {
    fs::create_directories(root.Path(d));
  }
  // A numeric name is not enough; the entry must also be a directory.
  root.Write("proc/44", "a file, not a process directory");
  auto all = Processes(FsRoot(root.dir()));
  ASSERT_TRUE(all.ok());
  std::vector<int32_t> pids;
  for (const Process& p : *all) pids.push_back(p.Pid());
  // Directory listings come in no fixed order, so the pids are sorted before they are compared.
  std::sort(pids.begin(), pids.end());
  EXPECT_THAT(pids, ElementsAre(1, 20));
  EXPECT_FALSE(Processes(FsRoot(root.Path("none"))).ok());
}

TEST(ProcessTest, BootTimeIsBtimeOrNowMinusUptimeInAGuest) {
  testing::TempDir host("proc-host");
  host.Write("proc/stat", "cpu 1 2 3\nbtime 1700000000\n");
  EXPECT_EQ(*BootTime(FsRoot(host.dir())), 1700000000);
  // The value is kept per root: the changed file is ignored here, yet the guest root below gets
  // its own answer.
  host.Write("proc/stat", "btime 5\n");
  EXPECT_EQ(*BootTime(FsRoot(host.dir())), 1700000000) << "read once";

  testing::TempDir guest("proc-guest");
  // The explicit length keeps the NULs that separate environment entries; a plain C string would
  // end after PATH=/bin.
  guest.Write("proc/1/environ", std::string("PATH=/bin\0container=lxc\0", 25));
  guest.Write("proc/uptime", "1000.55 2000.00\n");
  common::SetClockForTest([] { return common::TimePoint(std::chrono::seconds(1700005000)); });
  EXPECT_TRUE(InContainer(FsRoot(guest.dir())));
  // 1700005000 - 1000 = 1700004000: the .55 of the uptime does not count. Cutting the fraction
  // after the subtraction would give 1700003999.
  EXPECT_EQ(*BootTime(FsRoot(guest.dir())), 1700004000);
  common::SetClockForTest(nullptr);

  testing::TempDir docker("proc-docker");
  // The file is empty, so its presence alone marks a container.
  docker.Write(".dockerenv", "");
  EXPECT_TRUE(InContainer(FsRoot(docker.dir())));
  EXPECT_FALSE(InContainer(FsRoot(host.dir())));

  testing::TempDir nobtime("proc-nobtime");
  nobtime.Write("proc/stat", "cpu 1 2 3\n");
  EXPECT_FALSE(BootTime(FsRoot(nobtime.dir())).ok());
}

}  // namespace
}  // namespace agent::sys
