// Memory, load, open-file and socket collectors over fixture trees and canned commands, and the
// gauges they set.
#include "src/collect/host.h"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/core/gauges.h"
#include "tests/support/log_capture.h"

namespace agent::collect {
namespace {

using agent::testing::Fixture;
using agent::testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;
using TempRoot = agent::testing::TempDir;

// The list as (metric, value) pairs in order; every built-in value is an untagged gauge here.
std::vector<std::pair<std::string, double>> pairs(const CollectResult& r) {
  std::vector<std::pair<std::string, double>> out;
  // An absent list and an empty one both come out as an empty vector, so tests about a failed
  // collector check has_value() on the result instead.
  if (!r) return out;
  for (const auto& v : *r) {
    // EXPECT rather than ASSERT, since a function that returns a value cannot use the fatal form;
    // a wrong type is reported and the pair is still collected.
    EXPECT_EQ(v->metrictype(), "gauge");
    EXPECT_EQ(v->tags(), "");
    out.emplace_back(v->metric(), v->value());
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, double>>;

// The arguments follow the order of the list, where the amounts go used before free but the
// percentages free before used, for memory and swap alike.
Pairs memory(double used, double free, double swapUsed, double swapFree, double freePct,
             double usedPct, double swapFreePct, double swapUsedPct) {
  return {{"sys.host.memory.used", used},
          {"sys.host.memory.free", free},
          {"sys.host.memory.swap.used", swapUsed},
          {"sys.host.memory.swap.free", swapFree},
          {"sys.host.memory.free.percent", freePct},
          {"sys.host.memory.used.percent", usedPct},
          {"sys.host.memory.swap.free.percent", swapFreePct},
          {"sys.host.memory.swap.used.percent", swapUsedPct}};
}

TEST(MemMetricsTest, FixtureTrees) {
  struct Case {
    const char* fixture;
    Pairs want;
  };
  // Percentages carry one decimal and are shares of used plus free: in the first row 5000000 of
  // 16384000 is 30.517, sent as 30.5, and the rest as 69.5. Without swap both swap percentages are
  // 0, so a zero total is not divided by.
  const Case cases[] = {
      {"mem_full", memory(11384000, 5000000, 1000000, 3000000, 30.5, 69.5, 75, 25)},
      // No MemAvailable: free + buffers + cached.
      {"mem_no_available", memory(600, 400, 200, 600, 40, 60, 75, 25)},
      {"mem_no_swap", memory(2000000, 6000000, 0, 0, 75, 25, 0, 0)},
      // A four-field MemTotal line is ignored: no total, no percentages, nothing counted used.
      {"mem_four_field_total", memory(0, 6000000, 0, 2000000, 0, 0, 100, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pairs(MemMetrics(sys::FsRoot(Fixture(c.fixture)))), c.want) << c.fixture;
  }
}

TEST(MemMetricsTest, RegistersTheMemoryGaugesOnItsFirstRun) {
  // The gauges are shared by the whole process and the test above has already run the collector,
  // so without the reset the check that no memory gauge exists would depend on test order.
  core::ResetGaugesForTest();
  core::RegisterStartupGauges();
  EXPECT_THAT(core::SerializeGauges(), Not(HasSubstr("sys_host_memory")));
  ASSERT_TRUE(MemMetrics(sys::FsRoot(Fixture("mem_full"))).has_value());
  std::string g = core::SerializeGauges();
  EXPECT_THAT(g, HasSubstr("# HELP sys_host_memory_used node memory used"));
  // The space after the name matters: without it the text could also match
  // sys_host_memory_used_percent.
  EXPECT_THAT(g, HasSubstr("sys_host_memory_used 11384000"));
  EXPECT_THAT(g, HasSubstr("sys_host_memory_free 5000000"));
  EXPECT_THAT(g, HasSubstr("sys_host_memory_used_percent 69.5"));
  EXPECT_THAT(g, HasSubstr("sys_host_memory_free_percent 30.5"));
  // A second run has to update the gauges the first one registered, with the new value and without
  // a second registration.
  ASSERT_TRUE(MemMetrics(sys::FsRoot(Fixture("mem_no_swap"))).has_value());
  g = core::SerializeGauges();
  EXPECT_THAT(g, HasSubstr("sys_host_memory_used 2000000"));
  // First and last occurrence are at the same place, so the gauge is not listed twice.
  EXPECT_EQ(g.find("# TYPE sys_host_memory_used gauge"),
            g.rfind("# TYPE sys_host_memory_used gauge"));
}

TEST(MemMetricsTest, UnreadableFileGivesNoList) {
  LogCapture log;
  EXPECT_FALSE(MemMetrics(sys::FsRoot("/nonexistent-root")).has_value());
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][funcs][MemMetrics] get memory info failed: "));
}

TEST(LoadAvgMetricsTest, ThreeValuesAndGaugesOrNoList) {
  core::ResetGaugesForTest();
  // The list carries one decimal while the gauges below keep the value as read: 0.52 is sent as
  // 0.5, and 1.25 as 1.2, not 1.3.
  EXPECT_EQ(pairs(LoadAvgMetrics(sys::FsRoot(Fixture("loadavg_ok")))),
            (Pairs{{"sys.host.loadavg1min", 0.5},
                   {"sys.host.loadavg5min", 1.2},
                   {"sys.host.loadavg15min", 2}}));
  std::string g = core::SerializeGauges();
  EXPECT_THAT(g, HasSubstr("sys_host_loadavg1min 0.52"));
  EXPECT_THAT(g, HasSubstr("sys_host_loadavg5min 1.25"));

  LogCapture log;
  TempRoot bad;
  // Two fields where three are needed: a short line fails as a whole instead of giving the values
  // it has.
  bad.Write("proc/loadavg", "0.1 0.2\n");
  EXPECT_FALSE(LoadAvgMetrics(sys::FsRoot(bad.dir())).has_value());
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][funcs][LoadAvgMetrics] get loadavg failed: "));
}

// The largest 64-bit integer has no exact double, so the expected literal is rounded to the
// nearest one, as the collector's value must be for the two to compare equal.
TEST(OpenFileNumTest, FixtureTrees) {
  // "* hard nofile 65535" is the first literal match; 1216 of 65535 in use is sent as 0.0.
  EXPECT_EQ(pairs(OpenFileNum(sys::FsRoot(Fixture("files_limit_set")))),
            (Pairs{{"sys.host.open.file.used", 1216},
                   {"sys.host.open.file.used.percent", 0},
                   {"sys.host.open.file.max", 65535}}));
  // Only commented and per-user lines: file-max alone is the limit.
  EXPECT_EQ(pairs(OpenFileNum(sys::FsRoot(Fixture("files_limit_commented")))),
            (Pairs{{"sys.host.open.file.used", 1216},
                   {"sys.host.open.file.used.percent", 0},
                   {"sys.host.open.file.max", 9223372036854775807.0}}));
}

// Each row spoils one input and leaves those read before it usable, so the rows also show the
// order: file-nr, then file-max, then limits.conf.
TEST(OpenFileNumTest, EachFailureLogsAndGivesNoList) {
  struct Case {
    const char* fileNr;  // nullptr: file missing
    const char* fileMax;
    const char* limits;
    const char* logged;
  };
  // An empty file-nr and a missing one fail differently, and an empty first line is not made good
  // by a valid second one. An "unlimited" limit is a parse error, not an infinite value.
  const Case cases[] = {
      {nullptr, "100\n", "", "read /proc/sys/fs/file-nr failed, err: open "},
      {"", "100\n", "", "read /proc/sys/fs/file-nr failed, err: bad mode"},
      {"\n5 0 100\n", "100\n", "", "read /proc/sys/fs/file-nr failed, err: "},
      {"x 0 1\n", "100\n", "", "open file used ParseFloat error: parsing \"x\": invalid syntax"},
      {"5 0 1\n", nullptr, "", "read /proc/sys/fs/file-max failed, err: open "},
      {"5 0 1\n", "many\n", "", "open file max global ParseFloat error: "},
      {"5 0 1\n", "100\n", nullptr, "read /etc/security/limits.conf failed, err: open "},
      {"5 0 1\n", "100\n", "* hard nofile unlimited\n",
       "open file max local ParseFloat error: parsing \"unlimited\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    TempRoot root;
    // A null pointer leaves the file out so that opening it fails, whereas an empty string creates
    // an empty file.
    if (c.fileNr) root.Write("proc/sys/fs/file-nr", c.fileNr);
    if (c.fileMax) root.Write("proc/sys/fs/file-max", c.fileMax);
    if (c.limits) root.Write("etc/security/limits.conf", c.limits);
    // A fresh capture for each row: the message expected of the third row is a prefix of the first
    // two, so text left from them would satisfy it.
    LogCapture log;
    EXPECT_FALSE(OpenFileNum(sys::FsRoot(root.dir())).has_value());
    EXPECT_THAT(log.Text(), HasSubstr(std::string("[ERROR][funcs][OpenFileNum] ") + c.logged));
  }
}

TEST(OpenFileNumTest, TheSmallerLimitWinsAndAZeroLimitGivesNoShare) {
  TempRoot root;
  // Tabs separate the fields here and spaces in the rows above; both must parse. With 300 in use,
  // the system limit of 1000 beats the 4000 of limits.conf, and the share is 300 / 1000 = 0.3, a
  // fraction despite the metric's name.
  root.Write("proc/sys/fs/file-nr", "300\t0\t1000\n");
  root.Write("proc/sys/fs/file-max", "1000\n");
  root.Write("etc/security/limits.conf", "*\thard\tnofile\t4000\n");
  EXPECT_EQ(pairs(OpenFileNum(sys::FsRoot(root.dir()))),
            (Pairs{{"sys.host.open.file.used", 300},
                   {"sys.host.open.file.used.percent", 0.3},
                   {"sys.host.open.file.max", 1000}}));
  // Zero is now the smaller limit; the share must come out as 0 rather than the result of dividing
  // 300 by it.
  root.Write("etc/security/limits.conf", "* hard nofile 0\n");
  EXPECT_EQ(pairs(OpenFileNum(sys::FsRoot(root.dir())))[1],
            (std::pair<std::string, double>{"sys.host.open.file.used.percent", 0}));
}

TEST(OpenFileNumTest, LiveHostGivesSaneValues) {
  auto p = pairs(OpenFileNum());
  // Fatal, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_GT(p[0].second, 0);
  EXPECT_GE(p[1].second, 0);
  EXPECT_LE(p[1].second, 1);
  EXPECT_GE(p[2].second, p[0].second);
}

TEST(SocketStatSummaryMetricsTest, ThreeCountsInOrderOrNoList) {
  // The canned output is in another order than the list and has no TIME-WAIT line: the list order
  // is fixed, a state not printed counts 0, and LISTEN is not reported.
  EXPECT_EQ(pairs(SocketStatSummaryMetrics("printf 'LISTEN 4\\nESTAB 12\\nCLOSE-WAIT 1\\n'")),
            (Pairs{{"sys.host.tcp.establish.count", 12},
                   {"sys.host.tcp.timewait.count", 0},
                   {"sys.host.tcp.closewait.count", 1}}));
  LogCapture log;
  EXPECT_FALSE(SocketStatSummaryMetrics("no-such-tool-here -tan").has_value());
  EXPECT_THAT(
      log.Text(),
      HasSubstr("[ERROR][funcs][SocketStatSummaryMetrics] get ss info failed: exit status"));
  // Without an argument the collector runs its default command, so only the number of values can
  // be checked.
  EXPECT_EQ(pairs(SocketStatSummaryMetrics()).size(), 3u) << "the real command on this host";
}

}  // namespace
}  // namespace agent::collect
