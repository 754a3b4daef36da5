// Tests of the rotating levelled log: names, header and line format, level filters, rotation by
// size, date and disappearance, restart continuation, first-use default log, init failure, and
// that replacing the log leaks neither tasks nor descriptors nor lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/common/clock.h"
#include "src/core/log.h"
#include "src/core/log_logger.h"
#include "tests/support/files.h"

namespace agent::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

common::TimePoint localTime(int y, int mo, int d, int h, int mi, int s, int64_t us = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm)) + std::chrono::microseconds(us);
}

std::string readFile(const fs::path& p) { return agent::testing::ReadFile(p.string()); }

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
  return n;
}

// A temporary directory and a pinned clock (15 January 2024, noon) that tests may move.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.dir();
    SetNow(localTime(2024, 1, 15, 12, 0, 0));
    common::SetClockForTest(
        [this] { return common::TimePoint(std::chrono::nanoseconds(now_ns_.load())); });
  }
  void TearDown() override {
    ResetLoggerForTest();
    common::SetClockForTest(nullptr);
  }
  void SetNow(common::TimePoint t) { now_ns_ = t.time_since_epoch().count(); }
  // Name of the log file `idx` of the given local date under dir_/log.
  fs::path file(int y, int mo, int d, int idx, const std::string& prefix = "agent") const {
    return fs::path(
        LogName((dir_ / "log").string(), prefix, ".log", idx, localTime(y, mo, d, 12, 0, 0)));
  }
  void Init(const std::string& level = "DEBUG", int64_t size_mib = 1) {
    ASSERT_TRUE(TryInitLogger((dir_ / "log").string(), "agent", ".log", size_mib, level).ok());
  }
  // Writes a file with `bytes` bytes (sparse) and the given modification time.
  void makeFile(const fs::path& p, off_t bytes, time_t mtime) {
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "old\n", 4), 4);
    if (bytes > 4) {
      ASSERT_EQ(::ftruncate(fd, bytes), 0);
    }
    ::close(fd);
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }

  agent::testing::TempDir tmp_{"log-test"};
  fs::path dir_;  // tmp_'s directory
  std::atomic<int64_t> now_ns_{0};
};

TEST(LogNames, LogNameAndTodayPrefix) {
  auto t = localTime(2024, 1, 15, 8, 3, 7);
  EXPECT_EQ(LogName("log", "agent", ".log", 0, t), "log/agent202401150.log");
  EXPECT_EQ(LogName("/var/log/x", "p_", ".txt", 12, localTime(2023, 11, 5, 23, 59, 59)),
            "/var/log/x/p_2023110512.txt");
  EXPECT_EQ(TodayLogPrefix("log", "agent", t), "log/agent20240115");
}

TEST(LogHeaderFormat, MicrosecondsWithoutLeadingZeros) {
  struct Case {
    int64_t us;
    int level;
    const char* want;
  } cases[] = {
      {42, kLevelInfo, "[2024-01-15 08:03:07.42] [INFO]"},
      {5, kLevelDebug, "[2024-01-15 08:03:07.5] [DEBUG]"},
      {0, kLevelWarn, "[2024-01-15 08:03:07.0] [WARN]"},
      {999999, kLevelError, "[2024-01-15 08:03:07.999999] [ERROR]"},
      {120000, kLevelInfo, "[2024-01-15 08:03:07.120000] [INFO]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogHeader(localTime(2024, 1, 15, 8, 3, 7, c.us), c.level), c.want) << c.us;
  }
}

TEST(LogLevels, NamesAndNumbers) {
  struct Case {
    const char* name;
    int level;
  } cases[] = {{"DEBUG", 1},   {"debug", 1}, {"INFO", 2},  {"info", 2}, {"Info", 2},
               {"verbose", 2}, {"", 2},      {"Debug", 2}, {"WARN", 3}, {"warn", 3},
               {"ERROR", 4},   {"error", 4}, {"Error", 2}};
  for (const Case& c : cases) EXPECT_EQ(LevelFromName(c.name), c.level) << c.name;
  EXPECT_EQ(LevelName(0), "");
  EXPECT_EQ(LevelName(2), "[INFO]");
  EXPECT_EQ(LevelName(5), "[PANIC]");
  EXPECT_EQ(LevelName(6), "[FATAL]");
}

TEST(LogParseIdx, Table) {
  struct Case {
    const char *name, *dir, *prefix, *suffix;
    int64_t want;  // -99: error
    const char* err;
  } cases[] = {
      {"log/agent202401153.log", "log", "agent", ".log", 3, ""},
      {"log/agent2024011517.log", "log", "agent", ".log", 17, ""},
      {"agent202401152.log", "", "agent", ".log", 2, ""},
      {"/a/b/corekit_202401150.log", "/a/b", "corekit_", ".log", 0, ""},
      {"other/agent202401153.txt", "log", "agent", ".txt", -99, "invalid log filename"},
      {"log/agent2024011.log", "log", "agent", ".log", -99, "parse idx failed: invalid format"},
      {"log/agent202401153xlog", "log", "agent", ".log", -99,
       "parse idx failed: invalid format"},                   // "." of the suffix is literal
      {"log/a+b202401157.log", "log", "a+b", ".log", 7, ""},  // prefix is literal text
      {"log/aab202401157.log", "log", "a+b", ".log", -99, "parse idx failed: invalid format"},
      {"log/agent20240115.log", "log", "agent", ".log", -99, "parsing \"\": invalid syntax"},
      {"log/agent20240115x.log", "log", "agent", ".log", -99, "parsing \"x\": invalid syntax"},
      {"log/agent202401152147483648.log", "log", "agent", ".log", -99,
       "parsing \"2147483648\": value out of range"},
      {"log/agent202401152147483647.log", "log", "agent", ".log", 2147483647, ""},
  };
  for (const Case& c : cases) {
    auto got = ParseIdx(c.name, c.dir, c.prefix, c.suffix);
    if (c.want == -99) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(std::string(got.status().message()), c.err) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.status();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(LogText, PrintfAndPrintStyle) {
  EXPECT_EQ(log_internal::Sprintf("[m][f] %s=%d %v %v", "a", 7, std::string("b"), 3),
            "[m][f] a=7 b 3");
  struct Case {
    std::string got, want;
  } cases[] = {
      {log_internal::Sprintf("%v|%s", absl::InternalError("boom"), absl::OkStatus()), "boom|<nil>"},
      {log_internal::Sprintf("100%% %x %5.2f %-3d|", 255, 1.5, 7), "100% ff  1.50 7  |"},
      {log_internal::Sprintf("%s %v %v", 12, 2.5, true), "12 2.5 true"},
      {log_internal::Sprintf("%d %s", "text"), "%!d(text) %!s(MISSING)"},
      {log_internal::Sprintf("no operands %"), "no operands %!(NOVERB)"},
      {log_internal::Sprintf("%ld/%zu", int64_t{-3}, size_t{4}), "-3/4"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(log_internal::Sprintln("[m]", "a", 1, absl::NotFoundError("gone")), "[m] a 1 gone\n");
  EXPECT_EQ(log_internal::Sprintln(), "\n");
}

// A plain logger writes each line as header + message, adding a newline only where needed.
TEST_F(LogTest, PlainLoggerLineFormat) {
  SetNow(localTime(2024, 1, 15, 8, 3, 7, 42));
  fs::path p = dir_ / "plain.log";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  auto l = Logger::New(fd, "", kFlagAgent);
  l->Output(kLevelInfo, "[main] logger init succeed");
  l->Output(kLevelWarn, "with newline\n");
  l->Output(kLevelDebug, "");
  l->Output(kLevelError, "x");
  l->Stop();
  EXPECT_EQ(readFile(p),
            "[2024-01-15 08:03:07.42] [INFO][main] logger init succeed\n"
            "[2024-01-15 08:03:07.42] [WARN]with newline\n"
            "[2024-01-15 08:03:07.42] [DEBUG]"
            "[2024-01-15 08:03:07.42] [ERROR]x\n");
  EXPECT_FALSE(l->Output(kLevelInfo, "after stop"));
}

// A writer stuck on its output holds at most 1000 lines; callers then wait, and nothing is lost
// or reordered once the output moves again.
TEST_F(LogTest, FullQueueMakesCallersWait) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  int pipe_size = ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(pipe_size, 0);
  auto l = Logger::New(p[1], "", kFlagAgent);
  constexpr int kLines = 3000;
  std::atomic<int> accepted{0};
  std::thread producer([&] {
    char msg[32];
    for (int i = 0; i < kLines; ++i) {
      snprintf(msg, sizeof msg, "line %04d", i);
      l->Output(kLevelInfo, msg);
      accepted.fetch_add(1);
    }
  });
  // Wait until the producer stalls (no progress for 50 ms).
  int last = -1;
  for (int still = 0; still < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int now = accepted.load();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  const int line_len = 40;  // "[2024-01-15 12:00:00.0] [INFO]line 0001\n"
  EXPECT_GE(last, 1000);
  EXPECT_LE(last, 1000 + pipe_size / line_len + 1);

  std::string got;
  char buf[65536];
  while (got.size() < size_t{kLines} * line_len) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  producer.join();
  l->Stop();
  ::close(p[0]);
  ASSERT_EQ(got.size(), size_t{kLines} * line_len);
  for (int i = 0; i < kLines; i += 97) {
    char want[64];
    snprintf(want, sizeof want, "[2024-01-15 12:00:00.0] [INFO]line %04d\n", i);
    EXPECT_EQ(got.substr(size_t(i) * line_len, line_len), want);
  }
}

TEST_F(LogTest, LevelFunctionsWriteThroughTheLog) {
  Init();
  SetNow(localTime(2024, 1, 15, 12, 0, 0, 5));
  INFOF("[t][a] %s %d", "x", 1);
  WARN("[t][b]", "y", 2);
  DEBUGF("[t][c] no newline");
  FlushLog();
  EXPECT_EQ(readFile(file(2024, 1, 15, 0)),
            "[2024-01-15 12:00:00.5] [INFO][t][a] x 1\n"
            "[2024-01-15 12:00:00.5] [WARN][t][b] y 2\n"
            "[2024-01-15 12:00:00.5] [DEBUG][t][c] no newline\n");
  EXPECT_EQ(LogPrefix(), "agent");
}

// The level functions filter before a line is counted, the plain logger after it: a WARN line at
// ERROR level is counted but not written.
TEST_F(LogTest, LevelFiltersAndCounting) {
  Init("ERROR");
  RotateLogger* rl = Glogger()->rotateLogger();
  EXPECT_FALSE(LogEnabled(kLevelDebug));
  EXPECT_FALSE(LogEnabled(kLevelInfo));
  EXPECT_TRUE(LogEnabled(kLevelWarn));
  EXPECT_TRUE(LogEnabled(kLevelError));
  uint64_t before = rl->cnt();
  DEBUG("d");
  INFO("i");
  WARN("w");
  ERROR("e");
  FlushLog();
  EXPECT_EQ(rl->cnt() - before, 2u);
  EXPECT_EQ(readFile(file(2024, 1, 15, 0)), "[2024-01-15 12:00:00.0] [ERROR]e\n");

  struct Case {
    const char* name;
    bool debug, info;
  } cases[] = {{"debug", true, true},
               {"Info", false, true},
               {"verbose", false, true},
               {"warn", false, false}};
  for (const Case& c : cases) {
    SetLogLevel(c.name);
    EXPECT_EQ(LogEnabled(kLevelDebug), c.debug) << c.name;
    EXPECT_EQ(LogEnabled(kLevelInfo), c.info) << c.name;
    EXPECT_EQ(Glogger()->rotateLogger()->Current()->Level(), LevelFromName(c.name));
  }
}

// The size is looked at only on every 100th line; a file past the limit moves to the next index.
TEST_F(LogTest, RotatesBySizeOnTheHundredthLine) {
  Init("DEBUG", 1);
  const std::string big(11000, 'z');
  for (int i = 1; i <= 99; ++i) INFOF("[t] line%d %s", i, big);  // about 1.05 MiB
  FlushLog();
  EXPECT_GT(fs::file_size(file(2024, 1, 15, 0)), 1048576u);
  EXPECT_FALSE(fs::exists(file(2024, 1, 15, 1))) << "rotated before the 100th line";
  EXPECT_EQ(Glogger()->rotateLogger()->idx(), 0);

  INFO("[t] line100");
  FlushLog();
  EXPECT_EQ(Glogger()->rotateLogger()->idx(), 1);
  INFO("[t] line101");
  FlushLog();
  std::string first = readFile(file(2024, 1, 15, 0));
  std::string second = readFile(file(2024, 1, 15, 1));
  EXPECT_THAT(first, HasSubstr("line99 "));
  EXPECT_THAT(second, HasSubstr("line101\n"));
  EXPECT_THAT(first, Not(HasSubstr("line101")));
  EXPECT_EQ(countOf(first + second, "line100\n"), 1);
}

// A small file on a 100th line stays; the index does not move.
TEST_F(LogTest, NoRotationBelowTheLimit) {
  Init("DEBUG", 1);
  for (int i = 1; i <= 250; ++i) INFOF("[t] %d", i);
  FlushLog();
  EXPECT_EQ(Glogger()->rotateLogger()->idx(), 0);
  EXPECT_EQ(countOf(readFile(file(2024, 1, 15, 0)), "[INFO][t]"), 250);
}

// At midnight the next line opens a file with the new date and the same index.
TEST_F(LogTest, DateChangeKeepsTheIndex) {
  makeFile(file(2024, 1, 15, 2), 10, time(nullptr));
  Init();
  ASSERT_EQ(Glogger()->rotateLogger()->idx(), 2);
  INFO("[t] before");
  FlushLog();
  SetNow(localTime(2024, 1, 16, 0, 0, 1));
  INFO("[t] first");
  FlushLog();
  INFO("[t] after");
  FlushLog();
  EXPECT_THAT(readFile(file(2024, 1, 15, 2)), HasSubstr("before"));
  std::string next = readFile(file(2024, 1, 16, 2));
  EXPECT_THAT(next, HasSubstr("[2024-01-16 00:00:01.0] [INFO][t] after\n"));
  EXPECT_FALSE(fs::exists(file(2024, 1, 16, 0)));
}

// A removed or moved file is made again by the next line.
TEST_F(LogTest, RecreatesARemovedFile) {
  Init();
  INFO("[t] one");
  FlushLog();
  fs::path p = file(2024, 1, 15, 0);
  fs::rename(p, dir_ / "moved.log");
  INFO("[t] two");
  FlushLog();
  INFO("[t] three");
  FlushLog();
  EXPECT_THAT(readFile(p), HasSubstr("[t] three\n"));
  EXPECT_THAT(readFile(dir_ / "moved.log"), HasSubstr("[t] one\n"));

  fs::remove_all(dir_ / "log");  // the directory goes too
  INFO("[t] four");
  FlushLog();
  INFO("[t] five");
  FlushLog();
  EXPECT_THAT(readFile(p), HasSubstr("[t] five\n"));
}

// After a restart the newest file of the day (by modification time, later name on a tie) is
// continued, or the next index when it is larger than the limit.
TEST_F(LogTest, RestartContinuesTheNewestFileOfTheDay) {
  struct File {
    int day, idx;
    off_t bytes;
    time_t mtime;
  };
  struct Case {
    const char* what;
    std::vector<File> files;
    int64_t want;
  } cases[] = {
      {"empty dir", {}, 0},
      {"newest by time", {{15, 0, 10, 1000}, {15, 3, 10, 3000}, {15, 5, 10, 2000}}, 3},
      {"tie goes to later name", {{15, 4, 10, 3000}, {15, 3, 10, 3000}}, 4},
      {"larger than limit", {{15, 6, 1048577, 3000}, {15, 2, 10, 1000}}, 7},
      {"exactly the limit", {{15, 6, 1048576, 3000}}, 6},
      {"other days ignored", {{14, 9, 10, 5000}, {15, 1, 10, 1000}}, 1},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "log");
    fs::create_directories(dir_ / "log");
    for (const File& f : c.files) makeFile(file(2024, 1, f.day, f.idx), f.bytes, f.mtime);
    Init();
    EXPECT_EQ(Glogger()->rotateLogger()->idx(), c.want) << c.what;
    INFO("[t] resumed");
    FlushLog();
    std::string text = readFile(file(2024, 1, 15, c.want));
    EXPECT_THAT(text, HasSubstr("[t] resumed\n")) << c.what;
    ResetLoggerForTest();
  }
  // Appending keeps what was there.
  EXPECT_EQ(readFile(file(2024, 1, 15, 1)).substr(0, 4), "old\n");
}

TEST_F(LogTest, UnparsableNewestNameStartsAtZero) {
  makeFile(dir_ / "log" / "agent20240115-backup.log", 10, 5000);
  makeFile(file(2024, 1, 15, 4), 10, 1000);
  Init();
  EXPECT_EQ(Glogger()->rotateLogger()->idx(), 0);
}

TEST_F(LogTest, DirectoryNormalisation) {
  ASSERT_TRUE(TryInitLogger((dir_ / "a/b/").string(), "p", ".log", 1, "INFO").ok());
  EXPECT_EQ(Glogger()->rotateLogger()->dir(), (dir_ / "a/b").string());
  INFO("[t] x");
  FlushLog();
  EXPECT_TRUE(fs::exists(LogName((dir_ / "a/b").string(), "p", ".log", 0, common::Now())));
}

// The first line before any InitLogger builds the default log under the working directory.
TEST_F(LogTest, DefaultLogOnFirstUse) {
  ResetLoggerForTest();
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  DEBUGF("[t] first %d", 1);
  FlushLog();
  std::string prefix = LogPrefix();
  ResetLoggerForTest();  // before leaving: the default log names files relative to the cwd
  fs::current_path(old);
  EXPECT_EQ(prefix, "corekit_");
  fs::path p = fs::path(LogName((dir_ / "log").string(), "corekit_", ".log", 0, common::Now()));
  EXPECT_EQ(readFile(p), "[2024-01-15 12:00:00.0] [DEBUG][t] first 1\n");
}

TEST_F(LogTest, InitFailureExitsWith255) {
  fs::path blocker = dir_ / "file";
  std::ofstream(blocker) << "x";
  std::string bad = (blocker / "log").string();
  EXPECT_FALSE(TryInitLogger(bad, "agent", ".log", 1, "INFO").ok());
  // The message goes to standard output; the death test matches standard error, so join them.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        InitLogger(bad, "agent", ".log", 1, "INFO");
      },
      ::testing::ExitedWithCode(255), "Init Logger fail: mkdir .*/file/log: Not a directory");
}

// A failed rebuild leaves the running log in place.
TEST_F(LogTest, FailedRebuildKeepsTheCurrentLog) {
  Init();
  auto before = Glogger();
  std::ofstream(dir_ / "file") << "x";
  EXPECT_FALSE(TryInitLogger((dir_ / "file" / "log").string(), "agent", ".log", 1, "INFO").ok());
  EXPECT_EQ(Glogger(), before);
  INFO("[t] still here");
  FlushLog();
  EXPECT_THAT(readFile(file(2024, 1, 15, 0)), HasSubstr("still here"));
}

// Rebuilding the log (as the reload route does) ends the old tasks and closes the old files.
TEST_F(LogTest, ReplacingTheLogLeaksNoTasksOrDescriptors) {
  Init();
  INFO("[t] warm");
  FlushLog();
  int fds = agent::testing::OpenFdCount();
  int tasks = agent::testing::ThreadCount();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(TryInitLogger((dir_ / "log").string(), "agent", ".log", 1, "DEBUG").ok());
    for (int j = 0; j < 120; ++j) INFOF("[t] %d %d", i, j);
    FlushLog();
  }
  EXPECT_EQ(agent::testing::OpenFdCount(), fds);
  EXPECT_EQ(agent::testing::ThreadCount(), tasks);
  ResetLoggerForTest();
  EXPECT_EQ(agent::testing::OpenFdCount(), fds - 1);
  EXPECT_EQ(agent::testing::ThreadCount(), tasks - 2);
  EXPECT_EQ(countOf(readFile(file(2024, 1, 15, 0)), "[INFO][t]"), 601);
}

// Lines logged from several tasks while the log is rebuilt are neither lost nor duplicated.
// A WARN or ERROR line that one call site repeats is written once a minute, with the count of the
// repeats held back; lines of other sites, other wording or lower levels pass. Counts come out
// with the site's next line, at the first line anywhere after the minute, across a rebuild of the
// log, at the end of the minute through the timer's pass, and at an orderly end.
TEST_F(LogTest, RepeatedWarningsAndErrorsOncePerMinutePerCallSite) {
  Init();
  const auto start = localTime(2024, 1, 15, 12, 0, 0);
  auto at = [&](int seconds) { SetNow(start + std::chrono::seconds(seconds)); };
  auto updaterMissing = [] { ERROR("[t][updater] updater not running"); };
  auto ruleList = [](const char* what) { WARN("[t][rules]", what); };
  auto portDown = [](int port) { ERRORF("[t][ports] port %d down\n", port); };
  const std::string missing = "[ERROR][t][updater] updater not running";

  at(0);
  for (int i = 0; i < 6; ++i) updaterMissing();
  at(1);
  ruleList("empty");
  ruleList("empty");
  ruleList("unreadable");  // other text: another line
  portDown(22);
  portDown(80);
  ERROR("[t][updater] updater not running");  // same text, another site
  for (int i = 0; i < 3; ++i) INFO("[t] progress");
  at(59);
  updaterMissing();
  at(60);
  updaterMissing();
  FlushLog();
  std::string text = readFile(file(2024, 1, 15, 0));
  EXPECT_EQ(countOf(text, missing + "\n"), 2) << "at 0 s, and from the other site";
  EXPECT_EQ(countOf(text, "[t][rules] empty\n"), 1);
  EXPECT_EQ(countOf(text, "[t][rules] unreadable\n"), 1);
  EXPECT_EQ(countOf(text, "port 22 down\n"), 1);
  EXPECT_EQ(countOf(text, "port 80 down\n"), 1);
  EXPECT_EQ(countOf(text, "[INFO][t] progress\n"), 3);
  EXPECT_THAT(text, HasSubstr("[2024-01-15 12:01:00.0] " + missing +
                              " (repeated 6 times in the last minute)\n"));

  // The rules site went quiet with one repeat held: the first line after its minute, from
  // anywhere, brings the count out ahead of itself.
  at(61);
  WARN("[t] other");
  FlushLog();
  text = readFile(file(2024, 1, 15, 0));
  EXPECT_THAT(text, HasSubstr("[WARN][t][rules] empty (repeated 1 times in the last minute)\n"
                              "[2024-01-15 12:01:01.0] [WARN][t] other\n"));

  // Held across a rebuild of the log, and written out at an orderly end, once.
  at(70);
  updaterMissing();
  Init();
  at(80);
  updaterMissing();
  LogHeldRepeats();
  FlushLog();
  text = readFile(file(2024, 1, 15, 0));
  EXPECT_THAT(text, HasSubstr("[2024-01-15 12:01:20.0] " + missing +
                              " (repeated 2 times in the last minute)\n"));
  LogHeldRepeats();
  FlushLog();
  EXPECT_EQ(readFile(file(2024, 1, 15, 0)), text);

  // A clock set back ends the minute.
  at(90);
  updaterMissing();
  at(20);
  updaterMissing();
  FlushLog();
  text = readFile(file(2024, 1, 15, 0));
  EXPECT_THAT(text, HasSubstr("[2024-01-15 12:00:20.0] " + missing +
                              " (repeated 1 times in the last minute)\n"));

  // A site that went quiet: the timer's pass writes its count once the minute is over, stamped
  // then, with no other line needed.
  at(30);
  ruleList("quiet");
  at(31);
  ruleList("quiet");
  at(89);
  LogEndedRepeats();
  FlushLog();
  EXPECT_EQ(readFile(file(2024, 1, 15, 0)),
            text + "[2024-01-15 12:00:30.0] [WARN][t][rules] quiet\n")
      << "the minute is not over";
  at(90);
  LogEndedRepeats();
  LogEndedRepeats();
  FlushLog();
  text = readFile(file(2024, 1, 15, 0));
  EXPECT_EQ(countOf(text,
                    "[2024-01-15 12:01:30.0] [WARN][t][rules] quiet (repeated 1 times in "
                    "the last minute)\n"),
            1);
}

TEST_F(LogTest, ConcurrentLinesSurviveRebuilds) {
  Init();
  constexpr int kThreads = 4, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) INFOF("[t] w%d-%d", t, i);
    });
  }
  for (int i = 0; i < 5; ++i) {
    std::string sub = (dir_ / ("log" + std::to_string(i % 2))).string();
    ASSERT_TRUE(TryInitLogger(sub, "agent", ".log", 1, "DEBUG").ok());
    std::this_thread::yield();
  }
  for (auto& th : threads) th.join();
  FlushLog();
  ResetLoggerForTest();
  std::string all;
  for (auto& e : fs::recursive_directory_iterator(dir_)) {
    if (e.is_regular_file()) all += readFile(e.path());
  }
  EXPECT_EQ(countOf(all, "[INFO][t] w"), kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; i += 57) {
      std::string needle = "w" + std::to_string(t) + "-" + std::to_string(i) + "\n";
      EXPECT_EQ(countOf(all, needle), 1) << needle;
    }
  }
}

}  // namespace
}  // namespace agent::core
