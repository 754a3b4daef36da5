// The CPU collector's own history and its collector over a sequence of /proc/stat fixture
// readings.
#include "src/collect/cpu.h"

#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/collect/catalogue.h"
#include "src/core/gauges.h"
#include "tests/support/log_capture.h"

namespace agent::collect {
namespace {

using agent::testing::Fixture;
using agent::testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;

// "metric|tags" -> value, checking that no pair repeats.
std::map<std::string, double> byKey(const MetricValueList& list) {
  // The key joins name and tags with a bar, so an untagged record ends in a bare bar, as in
  // "sys.host.cpu.softirq.higher50|".
  std::map<std::string, double> m;
  for (const auto& v : list) {
    EXPECT_EQ(v->metrictype(), "gauge");
    EXPECT_TRUE(m.emplace(v->metric() + "|" + v->tags(), v->value()).second) << v->metric();
  }
  return m;
}

// The ten values of one CPU in collector order.
void expectCpu(const std::map<std::string, double>& m, const std::string& cpu,
               std::vector<double> want) {
  // This order has to match the columns of the `want` vectors in the tests: usage first, guest
  // last.
  const Metric* names[] = {&CpuUsage, &CpuIoWait, &CpuIrq,    &CpuSoftIrq, &CpuIdle,
                           &CpuUser,  &CpuNice,   &CpuSystem, &CpuSteal,   &CpuGuest};
  for (size_t i = 0; i < 10; ++i) {
    std::string key = std::string(names[i]->Name) + "|cpu=" + cpu;
    auto it = m.find(key);
    // A missing record ends this helper, since indexing through m.end() would be undefined; the
    // calling test still runs on.
    ASSERT_NE(it, m.end()) << key;
    // Exact comparison of doubles works here because the expected numbers are written as the
    // rounded one-decimal values.
    EXPECT_EQ(it->second, want[i]) << key;
  }
}

class CpuTest : public ::testing::Test {
 protected:
  // The gauges are reached through free functions and outlive a fixture, so they are cleared
  // before a test starts. The history needs no reset: gtest builds a new fixture, and with it a
  // new `cpu_`, for each test.
  void SetUp() override { core::ResetGaugesForTest(); }

  void update(const char* fixture) {
    // A failed ASSERT returns from this helper alone; the test goes on with the history it had.
    ASSERT_TRUE(cpu_.UpdateCpuStat(sys::FsRoot(Fixture(fixture))).ok()) << fixture;
  }

  CpuCollector cpu_;
};

TEST_F(CpuTest, NothingUntilTwoReadingsThenTenValuesPerCpuAndFourCounts) {
  auto none = cpu_.CpuMetrics();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty()) << "not even the four counts";
  update("cpu_t0");
  // One reading fills one of the two slots, and a percentage needs the difference between two.
  EXPECT_FALSE(cpu_.CpuPrepared());
  EXPECT_TRUE(cpu_.CpuMetrics()->empty());
  update("cpu_t1");
  EXPECT_TRUE(cpu_.CpuPrepared());

  auto list = cpu_.CpuMetrics();
  ASSERT_EQ(list->size(), 3u * 10 + 4);
  // Per CPU: usage, iowait, irq, softirq, idle, user, nice, system, steal, guest.
  auto m = byKey(*list);
  expectCpu(m, "cpu0", {70, 2, 1, 52, 30, 10, 0, 5, 0, 0});
  expectCpu(m, "cpu1", {60, 5, 0, 10, 40, 25, 5, 10, 2.5, 2});
  // The host line lies midway between the two CPUs here: usage (70 + 60) / 2 = 65, softirq (52 +
  // 10) / 2 = 31. Steal is (0 + 2.5) / 2 = 1.25, and the tie is reported as 1.2, not 1.3.
  expectCpu(m, "cpu", {65, 3.5, 0.5, 31, 35, 17.5, 2.5, 7.5, 1.2, 1});
  // The counts come last, untagged, and the host line never counts.
  const char* last4[] = {"sys.host.cpu.softirq.higher50", "sys.host.cpu.softirq.higher70",
                         "sys.host.cpu.softirq.higher85", "sys.host.cpu.softirq.higher90"};
  // cpu0's softirq of 52 is over 50 but below 70, so it adds to the first count alone; cpu1 at 10
  // adds to none.
  const double counts[] = {1, 0, 0, 0};
  for (size_t i = 0; i < 4; ++i) {
    const auto& v = (*list)[list->size() - 4 + i];
    EXPECT_EQ(v->metric(), last4[i]);
    EXPECT_EQ(v->tags(), "");
    EXPECT_EQ(v->value(), counts[i]);
  }
  // Records of one CPU are adjacent and in order.
  EXPECT_EQ((*list)[0]->metric(), "sys.host.cpu.usage");
  EXPECT_EQ((*list)[9]->metric(), "sys.host.cpu.guest");
  EXPECT_EQ((*list)[0]->tags(), (*list)[9]->tags());

  // The gauges hold the unrounded values.
  std::string g = core::SerializeGauges();
  // 1.25 here against 1.2 in the record shows that the gauge is set from the value before
  // rounding.
  EXPECT_THAT(g, HasSubstr("sys_host_cpu_steal{cpu=\"cpu\"} 1.25"));
  EXPECT_THAT(g, HasSubstr("sys_host_cpu_softirq{cpu=\"cpu0\"} 52"));
}

TEST_F(CpuTest, ACpuThatStoodStillRepeatsItsLastPercentages) {
  update("cpu_t0");
  update("cpu_t1");
  update("cpu_t2_cpu1_still");
  auto m = byKey(*cpu_.CpuMetrics());
  // With no ticks gained the shares would be 0/0, so the values of the previous window are
  // expected again.
  expectCpu(m, "cpu1", {60, 5, 0, 10, 40, 25, 5, 10, 2.5, 2});
  expectCpu(m, "cpu0", {50, 0, 0, 0, 50, 50, 0, 0, 0, 0});
  // cpu0's softirq fell to 0 and cpu1's repeated 10 stays below 50, so the count drops from 1 to
  // 0.
  EXPECT_EQ(m["sys.host.cpu.softirq.higher50|"], 0);

  // Still standing still a reading later: the pair compared for it stays the same.
  LogCapture log;
  update("cpu_t3_iowait_back");
  auto list = cpu_.CpuMetrics();
  m = byKey(*list);
  expectCpu(m, "cpu1", {60, 5, 0, 10, 40, 25, 5, 10, 2.5, 2});
  // cpu0's iowait went backwards: 0 and a warning, the other nine still reported.
  expectCpu(m, "cpu0", {50, 0, 0, 0, 50, 55.6, 0, 0, 0, 0});
  EXPECT_THAT(log.Text(), HasSubstr("[WARN][funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is "
                                    "less than procStatHistory[1].Cpu.Iowait"));
  // cpu2 appeared in the newest reading only: no records until it is in both.
  EXPECT_EQ(list->size(), 3u * 10 + 4);
  for (const auto& v : *list) EXPECT_NE(v->tags(), "cpu=cpu2");
}

TEST_F(CpuTest, NoTicksBetweenTheFirstTwoReadingsLeavesEveryCpuOut) {
  LogCapture log;
  update("cpu_t0");
  // The same fixture twice gives a tick difference of 0. Unlike the standstill test there is no
  // earlier pair to fall back on, so each CPU is logged and left out.
  update("cpu_t0");
  auto list = cpu_.CpuMetrics();
  ASSERT_EQ(list->size(), 4u) << "only the four counts, all 0";
  for (const auto& v : *list) EXPECT_EQ(v->value(), 0);
  std::string text = log.Text();
  EXPECT_THAT(text,
              HasSubstr("[ERROR][funcs][CpuMetrics] Value nan exist. cpu: cpu0, total: 1000"));
  EXPECT_THAT(text, HasSubstr("[ERROR][funcs][CpuMetrics] Value nan exist. cpu: cpu, total: 2000"));
}

TEST_F(CpuTest, AFailedReadingLeavesTheHistoryAsItWas) {
  LogCapture log;
  update("cpu_t0");
  update("cpu_t1");
  auto before = cpu_.GetProcStats();
  EXPECT_FALSE(cpu_.UpdateCpuStat(sys::FsRoot("/nonexistent-root")).ok());
  EXPECT_EQ(cpu_.GetProcStats(), before);
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][funcs][CurrentProcStat] read /proc/stat failed: "));
}

TEST_F(CpuTest, ProcStatsJsonShowsBothSlotsNewestFirst) {
  EXPECT_EQ(cpu_.ProcStatsJson(), "[null,null]");
  update("cpu_t0");
  // ordered_json keeps the keys in the order they were written; plain json would sort them and the
  // dump below would not match.
  auto j = nlohmann::ordered_json::parse(cpu_.ProcStatsJson());
  ASSERT_EQ(j.size(), 2u);
  EXPECT_TRUE(j[1].is_null());
  EXPECT_EQ(j[0]["Cpus"]["cpu1"].dump(),
            R"({"User":200,"Nice":10,"System":100,"Idle":600,"Iowait":50,"Irq":0,"SoftIrq":20,)"
            R"("Steal":10,"Guest":5,"Total":1000})");
  EXPECT_EQ(j[0]["Ctxt"], 987654);
  EXPECT_EQ(j[0]["ProcsRunning"], 3);
  update("cpu_t1");
  j = nlohmann::ordered_json::parse(cpu_.ProcStatsJson());
  // The newer reading enters slot 0 and the former one moves to slot 1. The window is 2000 - 1000
  // = 1000 ticks, so one tick of cpu0 is 0.1 percent.
  EXPECT_EQ(j[0]["Cpus"]["cpu0"]["Total"], 2000);
  EXPECT_EQ(j[1]["Cpus"]["cpu0"]["Total"], 1000);
}

TEST_F(CpuTest, LiveProcStatGivesSaneValues) {
  ASSERT_TRUE(cpu_.UpdateCpuStat().ok());
  // Ticks are coarse, commonly 100 a second, so the pause gives the counters time to move between
  // the two readings.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(cpu_.UpdateCpuStat().ok());
  auto list = cpu_.CpuMetrics();
  for (const auto& v : *list) {
    EXPECT_GE(v->value(), 0) << v->metric() << " " << v->tags();
    // Untagged records are counts of CPUs, to which the upper limit of 100 percent does not apply.
    if (v->tags().empty()) continue;
    EXPECT_LE(v->value(), 100) << v->metric() << " " << v->tags();
  }
}

}  // namespace
}  // namespace agent::collect
