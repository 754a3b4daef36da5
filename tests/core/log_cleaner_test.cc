/*
 * Checks which log files a cleaning pass removes and which it leaves. Table tests first pin two
 * calculations, the index read from a file name and the number of files the size limits allow. The
 * fixture tests then prepare a temporary directory, put a configuration in force with SetConfig,
 * run cleanLog and look at the files left, the captured log or the configuration. SetConfig has to
 * come before the pass, because cleanLog takes no arguments. The last test reaches the same pass
 * through a timer on a fake clock.
 */
#include "src/core/log_cleaner.h"

#include <sys/time.h>

#include <ctime>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/common/json.h"
#include "src/common/mono_clock.h"
#include "src/common/tasks.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace agent::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

TEST(LogFileIndex, ReadsTheDigitsAfterPrefixAndDate) {
  struct Case {
    const char* name;
    // A double, because a name may carry more digits than a 64-bit integer holds: the last case
    // has 30 digits, about 1.23e29, against a limit near 9.2e18.
    double want;
  } cases[] = {
      {"agent202401150.log", 0},
      {"agent2024011514.log", 14},
      {"agent2024011507.log.1", 7},  // only the part before the first "."
      {"agent.log", 0},
      {"agent20240115", 0},  // exactly prefix and date
      {"agent20240115x1.log", 0},
      {"agent20240115-1.log", 0},
      {"agent20240115123456789012345678901234567890.log", 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(LogFileIndex(c.name), c.want) << c.name;
  }
}

TEST(LogFileBudget, DividesTotalByFileSizeWith50ForUnsetSizes) {
  auto budget = [](int64_t total, int64_t size) {
    LogConfig l;
    l.logtotalsize = total;
    l.logsize = size;
    return LogFileBudget(l);
  };
  EXPECT_EQ(budget(500, 50), 10);
  // Zero or a negative size counts as 50, which gives 500 / 50 = 10 and keeps a zero out of the
  // division.
  EXPECT_EQ(budget(500, 0), 10);
  EXPECT_EQ(budget(500, -3), 10);
  // The quotient is cut, not rounded: 99 / 10 gives 9.
  EXPECT_EQ(budget(99, 10), 9);
  EXPECT_EQ(budget(0, 50), 0);
}

// A file in the log directory and its age in seconds.
struct LogFile {
  std::string name;
  // The default is younger than the one-hour minimum retention, so a file given by name alone can
  // go only as surplus.
  int64_t age = 60;
};

struct CleanCase {
  const char* name;
  std::string prefix;
  int64_t totalsize;
  int64_t logsize;
  int64_t retention;
  std::vector<LogFile> files;
  // The complete set of files expected after the pass, in any order.
  std::vector<std::string> left;
};

// Test names carry the case's name; its fields need not be printed.
void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }

// Both ends are included, so 4 to 14 gives 11 names; from above to gives an empty list.
std::vector<LogFile> numbered(const std::string& day, int from, int to, int64_t age = 60) {
  std::vector<LogFile> out;
  for (int i = from; i <= to; ++i) out.push_back({"agent" + day + std::to_string(i) + ".log", age});
  return out;
}

std::vector<std::string> names(const std::vector<LogFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

// Each part is a by-value copy, so both iterators of an insert come from the same vector even when
// the caller passes a temporary. The comma fold appends the parts from left to right.
template <typename... V>
std::vector<LogFile> join(V... parts) {
  std::vector<LogFile> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

class CleanLogTest : public ::testing::TestWithParam<CleanCase> {
 protected:
  // The configuration outlives a test, so the defaults are put back here; this also runs when an
  // ASSERT ends the test body early.
  ~CleanLogTest() override { SetConfig(GlobalConfig{}); }
  testing::LogCapture log_;
  testing::TempDir dir_{"agent-clean"};
};

TEST_P(CleanLogTest, LeavesExactlyTheExpectedFiles) {
  const CleanCase& c = GetParam();
  const auto now = static_cast<time_t>(std::time(nullptr));
  for (const LogFile& f : c.files) {
    const std::string path = dir_.Write(f.name, "x");
    // utimes takes the access time first and the modification time second; both are moved back so
    // that a file just written looks f.age seconds old.
    struct timeval tv[2] = {{now - f.age, 0}, {now - f.age, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
  }
  GlobalConfig cfg;
  cfg.log.logdir = dir_.dir();
  cfg.log.logprefix = c.prefix;
  cfg.log.logtotalsize = c.totalsize;
  cfg.log.logsize = c.logsize;
  cfg.log.logretention = c.retention;
  SetConfig(cfg);

  cleanLog();

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_.dir())) {
    if (!e.is_directory()) left.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order, so only the set of names counts; a surplus file left
  // behind fails the case just as a missing one does.
  EXPECT_THAT(left, UnorderedElementsAreArray(c.left));
}

const std::vector<LogFile> kFifteen = numbered("20240115", 0, 14);

// The surplus cases fit a lower bound of the highest index minus the budget: 14 - 10 = 4 keeps 4
// to 14, which is 11 files for a budget of 10. In OtherFilesKept the budget is 50 / 50 = 1 and the
// bound 6 - 1 = 5, so agent.log goes while 5 and 6 stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanLogTest,
    ::testing::Values(
        // Budget 10: the indexes 4 to 14 stay, 0 to 3 go.
        CleanCase{"Budget10Of15", "agent", 500, 50, 86400, kFifteen,
                  names(numbered("20240115", 4, 14))},
        // Budget 0: only the highest index stays, on every day that has it.
        CleanCase{"Budget0KeepsTheHighestIndexOfEveryDay",
                  "agent",
                  0,
                  50,
                  86400,
                  join(numbered("20240114", 0, 2), numbered("20240115", 0, 2)),
                  {"agent202401142.log", "agent202401152.log"}},
        // Within budget nothing goes, whatever the indexes.
        CleanCase{"WithinBudget", "agent", 500, 50, 86400, numbered("20240115", 0, 5),
                  names(numbered("20240115", 0, 5))},
        // A retention of 60 s counts as an hour: the half-hour-old file stays.
        CleanCase{"RetentionRaisedToAnHour",
                  "agent",
                  500,
                  50,
                  60,
                  {{"agent202401150.log", 7200}, {"agent202401151.log", 1800}},
                  {"agent202401151.log"}},
        // agent.log has index 0; other prefixes and sub-directories are never touched, even
        // when older than the retention.
        CleanCase{"OtherFilesKept",
                  "agent",
                  50,
                  50,
                  3600,
                  {{"agent.log"},
                   {"agent202401155.log"},
                   {"agent202401156.log"},
                   {"fatal.log", 90000},
                   {"kernel.record", 90000},
                   {"other202401150.log", 90000}},
                  {"agent202401155.log", "agent202401156.log", "fatal.log", "kernel.record",
                   "other202401150.log"}},
        // A 30-digit index is a number far above the others.
        CleanCase{"HugeIndex",
                  "agent",
                  100,
                  50,
                  86400,
                  join(numbered("20240115", 0, 3),
                       std::vector<LogFile>{{"agent20240115123456789012345678901234567890.log"}}),
                  {"agent20240115123456789012345678901234567890.log"}},
        // No prefix: nothing is deleted, neither old nor surplus files.
        CleanCase{"EmptyPrefix", "", 0, 50, 3600,
                  join(numbered("20240115", 0, 3, 90000), numbered("20240116", 0, 3)),
                  names(join(numbered("20240115", 0, 3), numbered("20240116", 0, 3)))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CleanLogTest, SubDirectoryNamedLikeALogFileStays) {
  // Index 0 lies below the 9 of the file written next, so with a budget of 0 a regular file of
  // this name would go as surplus.
  fs::create_directories(dir_.Path("agent202401150.log"));
  dir_.Write("agent202401159.log", "x");
  GlobalConfig cfg;
  cfg.log.logdir = dir_.dir();
  cfg.log.logprefix = "agent";
  // A total of 0 gives a budget of 0 for whatever file size is set, so logsize can keep its
  // default.
  cfg.log.logtotalsize = 0;
  cfg.log.logretention = 3600;
  SetConfig(cfg);
  cleanLog();
  EXPECT_TRUE(fs::is_directory(dir_.Path("agent202401150.log")));
  EXPECT_TRUE(fs::exists(dir_.Path("agent202401159.log")));
}

// A retention below an hour means an hour, the value /api/config shows as in force.
TEST_F(CleanLogTest, LogsDeletionsAndKeepsAtLeastAnHour) {
  const std::string old = dir_.Write("agent202401150.log", "x");
  const std::string recent = dir_.Write("agent202401151.log", "x");
  const time_t now = std::time(nullptr);
  struct timeval tv[2] = {{now - 7200, 0}, {now - 7200, 0}};
  ASSERT_EQ(::utimes(old.c_str(), tv), 0);
  // 600 s is past the configured 60 s but within the hour, so this file survives only if the
  // retention is raised.
  struct timeval tvRecent[2] = {{now - 600, 0}, {now - 600, 0}};
  ASSERT_EQ(::utimes(recent.c_str(), tvRecent), 0);
  GlobalConfig cfg;
  cfg.log.logdir = dir_.dir();
  cfg.log.logprefix = "agent";
  cfg.log.logretention = 60;
  SetConfig(cfg);
  cleanLog();
  EXPECT_TRUE(log_.Contains("[cron][CleanLog] remove log " + old + " success")) << log_.Text();
  EXPECT_TRUE(std::filesystem::exists(recent));
  EXPECT_EQ(common::Json::parse(EncodeConfigInForce(*Config()))["log"]["logretention"], 3600);
}

TEST_F(CleanLogTest, MissingDirectoryIsLoggedAndChangesNothing) {
  GlobalConfig cfg;
  cfg.log.logdir = dir_.Path("absent");
  cfg.log.logprefix = "agent";
  cfg.log.logretention = 7200;
  SetConfig(cfg);
  cleanLog();
  EXPECT_THAT(log_.Text(), HasSubstr("[cron][CleanLog] read log dir failed:"));
  // 7200 is above the one-hour minimum, so the value must come through the failed pass exactly as
  // set.
  EXPECT_EQ(Config()->log.logretention, 7200);
}

TEST_F(CleanLogTest, TaskRunsAtOnceAndThenEvery600Seconds) {
  GlobalConfig cfg;
  cfg.log.logdir = dir_.dir();
  cfg.log.logprefix = "agent";
  cfg.log.logtotalsize = 0;
  cfg.log.logretention = 3600;
  SetConfig(cfg);
  dir_.Write("agent202401150.log", "x");
  dir_.Write("agent202401151.log", "x");

  common::FakeMonoClock clock;
  common::Timer timer(clock);
  // Hands the pass to the timer, unlike cleanLog, which runs one pass directly; the passes here
  // happen inside RunDue.
  CleanLog(timer);
  clock.Advance(std::chrono::seconds(1));  // the first pass is at most a second late
  EXPECT_EQ(timer.RunDue(), 1u);
  EXPECT_FALSE(fs::exists(dir_.Path("agent202401150.log")));

  // With index 3 present, index 1 becomes surplus, so its removal shows whether a second pass has
  // run.
  dir_.Write("agent202401153.log", "x");
  // This brings the clock to 599 s, just short of the period; the 2 s added below make it 601 s,
  // which leaves room for the first pass having run at 1 s.
  clock.Advance(std::chrono::seconds(598));
  EXPECT_EQ(timer.RunDue(), 0u);
  EXPECT_TRUE(fs::exists(dir_.Path("agent202401151.log")));
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(timer.RunDue(), 1u);
  EXPECT_FALSE(fs::exists(dir_.Path("agent202401151.log")));
  EXPECT_TRUE(fs::exists(dir_.Path("agent202401153.log")));
}

}  // namespace
}  // namespace agent::core
