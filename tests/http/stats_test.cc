// The statistics document and the gauge exposition, built in-process from set counters.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/core/buffer_stats.h"
#include "src/core/collect_stats.h"
#include "src/core/gauges.h"
#include "src/core/transfer_stats.h"
#include "src/http/routes.h"
#include "src/http/self_proc.h"
#include "src/http/upload.h"
#include "src/plugins/plugin_stats.h"
#include "tests/support/files.h"

namespace agent::http {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;

// Follows each statistic's name in the document. The group names above the statistics go without
// it, and key() puts it on, so the tables and checks below hold the bare names.
constexpr char kSuffix[] = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

// What a value may be in the parsed JSON. kInt takes integers only, so 5.0 fails it, while kFloat
// takes any number, whole or not.
enum Kind { kInt, kObject, kFloat, kText };

// One expected entry: group is the top-level object that holds it, name is the key inside that
// object without kSuffix.
struct Key {
  const char* group;
  const char* name;
  Kind kind;
};

// Every entry of the document with its kind.
const std::vector<Key>& AllKeys() {
  // The table is checked in both directions: a row missing from the document fails, and so does a
  // document key missing from the table. A statistic added to or dropped from the document
  // therefore needs the same change here. Row order is free, since the names are compared as sets.
  static const std::vector<Key> keys = {
      {"transferconninfo", "orbis3.create.grpc.transfer.connections", kInt},
      {"transferconninfo", "orbis3.current.grpc.transfer.connections.num", kObject},
      {"transferconninfo", "orbis3.current.grpc.transfer.connections.time", kObject},
      {"hbsconninfo", "orbis3.create.grpc.hbs.connections", kInt},
      {"hbsconninfo", "orbis3.current.grpc.hbs.connections.num", kObject},
      {"hbsconninfo", "orbis3.current.grpc.hbs.connections.time", kObject},
      {"buildin", "orbis3.collect.build.in.data", kInt},
      {"buildin", "orbis3.collect.build.current.latency", kInt},
      {"buildin", "orbis3.collect.build.max.latency", kInt},
      {"plugin", "orbis3.collect.plugin.current.latency", kObject},
      {"plugin", "orbis3.collect.plugin.max.latency", kObject},
      {"plugin", "orbis3.collect.plugin.failed.num", kObject},
      {"plugin", "orbis3.collect.plugin.cpu.limit.num", kObject},
      {"plugin", "orbis3.collect.plugin.memory.limit.num", kObject},
      {"plugin", "orbis3.collect.plugin.files.limit.num", kObject},
      {"data", "orbis3.collect.total.data", kInt},
      {"data", "orbis3.collect.success.data", kInt},
      {"data", "orbis3.collect.failed.data", kFloat},
      {"data", "orbis3.collect.plugin.data", kInt},
      {"data", "orbis3.retry.request", kInt},
      {"data", "orbis3.gray.retry.request", kInt},
      {"data", "orbis3.fill.point.unmarshall.failed.nums", kInt},
      {"data", "orbis3.fill.point.held.nums", kInt},
      {"data", "orbis3.fill.point.lost.nums", kInt},
      {"thirdpart", "orbis3.thirdpart.success.data", kInt},
      {"thirdpart", "orbis3.thirdpart.failed.req", kInt},
      {"thirdpart", "orbis3.thirdpart.invalid.points", kInt},
      {"thirdpart", "orbis3.thirdpart.transfer.current.latency", kInt},
      {"thirdpart", "orbis3.thirdpart.transfer.max.latency", kInt},
      {"thirdpart", "orbis3.thirdpart.gray.success.data", kInt},
      {"thirdpart", "orbis3.thirdpart.gray.transfer.current.latency", kInt},
      {"thirdpart", "orbis3.thirdpart.gray.transfer.max.latency", kInt},
      {"thirdpart", "orbis3.thirdpart.gray.failed.req", kInt},
      {"thirdpart", "orbis3.thirdpart.gray.invalid.points", kInt},
      {"transfer", "orbis3.collect.transfer.current.latency", kInt},
      {"transfer", "orbis3.collect.transfer.max.latency", kInt},
      {"transfer", "orbis3.collect.transfer.deadline.exceeded.req", kInt},
      {"transfer", "orbis3.collect.transfer.gray.deadline.exceeded.req", kInt},
      {"proc", "orbis3.collect.LastUploadTime", kInt},
      {"proc", "orbis3.collect.memUsage(m)", kInt},
      {"proc", "orbis3.collect.cpuPercent", kFloat},
      {"proc", kTaskCountKey, kInt},
      {"proc", "orbis3.collect.startTime", kText},
  };
  return keys;
}

std::string key(const std::string& name) { return name + kSuffix; }

// The counters belong to the process, not to the fixture, so what one test sets would show up in
// the next one's document.
class StatsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so this runs after every one, also when
  // an ASSERT has ended the body early. Nothing is reset before a test: it starts from what the
  // counters hold then.
  ~StatsTest() override {
    core::ResetCollectStatsForTest();
    core::ResetTransferStatsForTest();
    core::ResetBufferStatsForTest();
    plugins::ResetPluginStatsForTest();
    ThirdPartFailedNum = 0;
    ThirdPartGrayFailedNum = 0;
  }
};

// Sets counters through the same variables and functions the agent uses, builds the document once,
// then checks its shape against AllKeys() and its values one by one.
TEST_F(StatsTest, DocumentHoldsEveryKeyWithItsKindAndTheCountersValues) {
  // Built-in and plugin values are counted apart. The total expected below is their sum, 10 + 3 =
  // 13.
  core::BuiltInProcesNum = 10;
  plugins::AddPluginProcesNum(3);
  core::TransferSuccessNum = 20;
  core::TransferRetryNum = 2;
  core::HeldValuesNum = 6;
  core::LostValuesNum = 5;
  ThirdPartFailedNum = 4;
  ThirdPartGrayFailedNum = 5;
  orbis3::MonitorItem item;
  item.set_scriptname("60_disk.py");
  // Both ends of the run are passed in, so the latency is exactly 1500 ms however slowly the test
  // runs.
  const auto start = std::chrono::steady_clock::now();
  plugins::updateLatency(start, item, start + 1500ms);
  plugins::updateFailedNum(item);
  // The text of the reason picks the counter: this one must raise the memory limit count and leave
  // the CPU limit count empty.
  plugins::updateLimitNum(item, "memory limit");

  // The default root reads the real process's figures. Malformed text makes parse() throw, which
  // fails the test.
  const json doc = json::parse(setStatsuntime(sys::FsRoot()));
  std::map<std::string, std::set<std::string>> want;
  for (const Key& k : AllKeys()) {
    want[k.group].insert(key(k.name));
    // These two checks must end the test on failure: doc is const, and operator[] on a const json
    // has no defined result for a missing key.
    ASSERT_TRUE(doc.contains(k.group)) << k.group;
    ASSERT_TRUE(doc[k.group].contains(key(k.name))) << k.name;
    const json& v = doc[k.group][key(k.name)];
    switch (k.kind) {
      case kInt:
        EXPECT_TRUE(v.is_number_integer()) << k.name << " " << v;
        break;
      case kObject:
        EXPECT_TRUE(v.is_object()) << k.name << " " << v;
        break;
      case kFloat:
        EXPECT_TRUE(v.is_number()) << k.name << " " << v;
        break;
      case kText:
        EXPECT_TRUE(v.is_string()) << k.name << " " << v;
        break;
    }
  }
  // Nothing beyond the table.
  ASSERT_EQ(doc.size(), want.size());
  // Every wanted group was found above and the group counts match, so the groups are the same.
  // Comparing the key sets now catches a surplus key inside a group.
  for (const auto& [group, keys] : want) {
    std::set<std::string> got;
    for (const auto& [k, v] : doc[group].items()) got.insert(k);
    EXPECT_EQ(got, keys) << group;
  }

  const json& data = doc["data"];
  EXPECT_EQ(data[key("orbis3.collect.total.data")], 13);
  EXPECT_EQ(data[key("orbis3.collect.plugin.data")], 3);
  // The values lost, whatever the successes (here more than the total: replays and uploads).
  EXPECT_DOUBLE_EQ(data[key("orbis3.collect.failed.data")].get<double>(), 5.0);
  EXPECT_EQ(data[key("orbis3.retry.request")], 2);
  EXPECT_EQ(data[key("orbis3.fill.point.held.nums")], 6);
  EXPECT_EQ(data[key("orbis3.fill.point.lost.nums")], 5);
  // The normal and gray failure counts get different values, 4 and 5, so swapping them would fail.
  EXPECT_EQ(doc["thirdpart"][key("orbis3.thirdpart.failed.req")], 4);
  EXPECT_EQ(doc["thirdpart"][key("orbis3.thirdpart.gray.failed.req")], 5);
  // Plugin statistics are objects keyed by script name, with latencies in milliseconds. After a
  // single run the current and the maximum latency are both 1500.
  EXPECT_EQ(doc["plugin"][key("orbis3.collect.plugin.current.latency")],
            json({{"60_disk.py", 1500}}));
  EXPECT_EQ(doc["plugin"][key("orbis3.collect.plugin.max.latency")], json({{"60_disk.py", 1500}}));
  EXPECT_EQ(doc["plugin"][key("orbis3.collect.plugin.failed.num")], json({{"60_disk.py", 1}}));
  EXPECT_EQ(doc["plugin"][key("orbis3.collect.plugin.memory.limit.num")],
            json({{"60_disk.py", 1}}));
  // A statistic no plugin has touched is still present, as an empty object rather than null.
  EXPECT_EQ(doc["plugin"][key("orbis3.collect.plugin.cpu.limit.num")], json::object());

  const json& proc = doc["proc"];
  // The process's resident MiB; it moves a little between two readings (more so under a
  // sanitizer's allocator, which hands memory back in bursts).
  EXPECT_NEAR(proc[key("orbis3.collect.memUsage(m)")].get<double>(),
              static_cast<double>(*GetMemUsage()), 8);
  EXPECT_GT(proc[key(kTaskCountKey)].get<int64_t>(), 0);
  const double cpu = proc[key("orbis3.collect.cpuPercent")].get<double>();
  EXPECT_GE(cpu, 0);
  // A value with two decimals is whole once multiplied by 100: 12.34 gives 1234, while 12.345
  // gives 1234.5 against a rounded 1235 and fails. EXPECT_DOUBLE_EQ absorbs the tiny binary error
  // of the multiplication.
  EXPECT_DOUBLE_EQ(cpu * 100, std::round(cpu * 100)) << "two decimals";
  // RFC 3339 of the process's start, to the second, a few seconds ago at most.
  const std::string started = proc[key("orbis3.collect.startTime")];
  // regex_match needs the whole string to fit, so fractions of a second are refused. Both Z and a
  // numeric offset pass, because the zone depends on the machine.
  EXPECT_TRUE(
      std::regex_match(started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << started;
  // Compares the start time itself with the clock, which the pattern above can't do. The margin is
  // 120 seconds, so this has to run within two minutes of the test binary's start.
  const int64_t startSec =
      std::chrono::duration_cast<std::chrono::seconds>(GetCreateTime()->time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(startSec), static_cast<double>(std::time(nullptr)), 120);
}

// Values collected and not yet sent (queued, batched, spilled) have not failed.
TEST_F(StatsTest, FreshAgentHasNoFailedValues) {
  // With 42 values collected and none sent, counting failures as total minus successes would give
  // 42. The expected 0 pins the count to values really lost.
  core::BuiltInProcesNum = 42;
  const json doc = json::parse(setStatsuntime(sys::FsRoot()));
  EXPECT_DOUBLE_EQ(doc["data"][key("orbis3.collect.failed.data")].get<double>(), 0.0);
  // Before any plugin has run, each per-plugin statistic is an empty object, so readers find the
  // key either way.
  for (const char* name :
       {"orbis3.collect.plugin.current.latency", "orbis3.collect.plugin.max.latency",
        "orbis3.collect.plugin.failed.num", "orbis3.collect.plugin.cpu.limit.num",
        "orbis3.collect.plugin.memory.limit.num", "orbis3.collect.plugin.files.limit.num"}) {
    EXPECT_EQ(doc["plugin"][key(name)], json::object()) << name;
  }
}

TEST_F(StatsTest, UnreadableProcessStatisticsLeaveUploadTimeAndTaskCountOnly) {
  // An empty directory stands in for the file system root, so no process file can be read.
  testing::TempDir empty("agent-noproc");
  core::LastUploadTime = 1700000000;
  const json doc = json::parse(setStatsuntime(sys::FsRoot(empty.dir())));
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc["proc"].items()) keys.push_back(k);
  // Statistics that can't be read are left out instead of being reported as 0. The two that remain
  // don't depend on the files under the root.
  EXPECT_THAT(
      keys, UnorderedElementsAreArray({key("orbis3.collect.LastUploadTime"), key(kTaskCountKey)}));
  EXPECT_EQ(doc["proc"][key("orbis3.collect.LastUploadTime")], 1700000000);
}

// Works from a made-up proc tree, with the current time passed in, so the results are exact.
TEST(SelfProc, CpuPercentIsTheLifetimeAverage) {
  testing::TempDir root("agent-selfproc");
  // The files go under the test's own pid, where the functions look for their own process.
  const std::string dir = "proc/" + std::to_string(::getpid()) + "/";
  // utime 300 + stime 100 ticks = 4 s of CPU; started 1000 ticks (10 s) after boot.
  std::string stat =
      std::to_string(::getpid()) + " (x y) S 1 1 1 0 -1 0 0 0 0 0 300 100 0 0 20 0 1 0 1000 0 0";
  // The process name in parentheses holds a space on purpose: splitting the line at spaces from
  // its start would shift every later field by one.
  root.Write(dir + "stat", stat + "\n");
  // btime is the boot time in Unix seconds. A start 10 s after boot is therefore 1700000010, the
  // value expected below.
  root.Write("proc/stat", "cpu 1 1 1 1\nbtime 1700000000\n");
  const sys::FsRoot r(root.dir());
  const auto started = common::TimePoint(std::chrono::seconds(1700000010));
  // 4 s of CPU over 16 s of life is 25 percent.
  EXPECT_DOUBLE_EQ(*GetCPUPercent(r, started + std::chrono::seconds(16)), 25.0);
  // At the very moment of the start the elapsed time is zero, and the result must be 0 rather than
  // a division by zero.
  EXPECT_DOUBLE_EQ(*GetCPUPercent(r, started), 0.0) << "no time has passed";
  EXPECT_EQ(*GetCreateTime(r), started);
  EXPECT_FALSE(GetMemUsage(r).ok()) << "no statm";
}

// The exposition table: name, help and label names, in the order of registration.
struct GaugeRow {
  const char* name;
  const char* help;
  // Empty for a plain gauge, which has its one series from registration on. The test adds a series
  // only where labels are named.
  std::vector<std::string> labels;
};

const std::vector<GaugeRow>& GaugeTable() {
  // Order matters here, unlike in AllKeys(): the test compares the exposed names in sequence. The
  // spelling counts too, such as the capital W in one disk gauge. The memory gauges are not listed
  // because they have no series until SetMemGauges runs; the test appends them itself.
  static const std::vector<GaugeRow> rows = {
      {"sys_host_cpu_usage", "node cpu usage", {"cpu"}},
      {"sys_host_cpu_iowait", "node cpu iowait", {"cpu"}},
      {"sys_host_cpu_irq", "node cpu irq", {"cpu"}},
      {"sys_host_cpu_softirq", "node cpu softirq", {"cpu"}},
      {"sys_host_cpu_idle", "node cpu idle", {"cpu"}},
      {"sys_host_cpu_user", "node cpu user", {"cpu"}},
      {"sys_host_cpu_nice", "node cpu nice", {"cpu"}},
      {"sys_host_cpu_system", "node cpu system", {"cpu"}},
      {"sys_host_cpu_steal", "node cpu steal", {"cpu"}},
      {"sys_host_cpu_guest", "node cpu guest", {"cpu"}},
      {"sys_host_disk_io_read_requests", "node disk read iops", {"device"}},
      {"sys_host_disk_io_write_requests", "node disk write iops", {"device"}},
      {"sys_host_disk_io_util", "node disk io util", {"device"}},
      {"sys_host_disk_df_free", "node disk df free", {"device", "mount"}},
      {"sys_host_disk_df_used", "node disk df used", {"device", "mount"}},
      {"sys_host_disk_df_free_percent", "node disk df free percent", {"device", "mount"}},
      {"sys_host_disk_df_used_percent", "node disk df used percent", {"device", "mount"}},
      {"sys_host_disk_inodes_free", "node disk inodes free", {"device", "mount"}},
      {"sys_host_disk_inodes_used", "node disk inodes used", {"device", "mount"}},
      {"sys_host_disk_inodes_free_percent", "node disk inodes free percent", {"device", "mount"}},
      {"sys_host_disk_inodes_used_percent", "node disk inodes used percent", {"device", "mount"}},
      {"sys_host_disk_io_read_bytes", "node disk io read bytes", {"device"}},
      {"sys_host_disk_io_Write_bytes", "node disk io write bytes", {"device"}},
      {"sys_host_net_in_bytes", "node net in bytes", {"iface"}},
      {"sys_host_net_out_bytes", "node net out bytes", {"iface"}},
      {"sys_host_net_in_percent", "node net in percent", {"iface"}},
      {"sys_host_net_out_percent", "node net out percent", {"iface"}},
      {"sys_host_loadavg1min", "node load avg 1 min", {}},
      {"sys_host_loadavg5min", "node load avg 5 min", {}},
      {"sys_host_loadavg15min", "node load avg 15 min", {}},
      {"sys_host_plugin_current_latency", "node plugin current latency", {"plugin"}},
      {"sys_host_plugin_max_latency", "node plugin max latency", {"plugin"}},
      {"sys_host_plugin_fail_num", "node plugin fail number", {"plugin"}},
      {"sys_host_process_alive", "", {"process", "pid"}},
      {"transfer_connections_create", "connections create nums", {"connections"}},
      {"heartbeat_connections_create", "connections create nums", {"connections"}},
  };
  return rows;
}

// The family names of the exposition, in order.
std::vector<std::string> exposed() {
  std::vector<std::string> out;
  std::istringstream in(core::SerializeGauges());
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 is a prefix test. The prefix is 7 characters long, so the name runs
    // from index 7 to the next space: in "# TYPE sys_host_loadavg1min gauge" that space is at 27,
    // giving 20 characters. Help and sample lines are skipped.
    if (line.rfind("# TYPE ", 0) == 0) out.push_back(line.substr(7, line.find(' ', 7) - 7));
  }
  return out;
}

TEST(GaugeExposition, ListsExactlyTheTableGaugesThatHaveSeries) {
  // The gauges are shared by the whole process, so series left by other code would appear in the
  // lists below.
  core::ResetGaugesForTest();
  core::RegisterStartupGauges();
  // Only the plain load gauges have a series from the start.
  EXPECT_THAT(exposed(),
              ElementsAre("sys_host_loadavg1min", "sys_host_loadavg5min", "sys_host_loadavg15min"));

  // Owners find the registered families by name and help and give them series.
  std::vector<std::string> names;
  for (const GaugeRow& row : GaugeTable()) {
    // Has to find the family made by RegisterStartupGauges. A null result ends the test before the
    // pointer is used.
    auto* fam = core::GaugeFamily(row.name, row.help);
    ASSERT_NE(fam, nullptr) << row.name;
    if (!row.labels.empty()) {
      prometheus::Labels labels;
      for (const auto& l : row.labels) labels[l] = "x";
      // The label value and the 1 are arbitrary, since exposed() keeps family names only.
      fam->Add(labels).Set(1);
    }
    names.push_back(row.name);
  }
  // The load gauges had their series before all others, yet they must stay at their place in the
  // table: the order follows registration, not the first series.
  EXPECT_THAT(exposed(), ElementsAreArray(names)) << "no memory gauges before the first run";

  // The first call gives all four memory families their series, and they come after the whole
  // table in the order listed here.
  core::SetMemGauges(1, 2, 3, 4);
  for (const char* m : {"sys_host_memory_used", "sys_host_memory_free",
                        "sys_host_memory_used_percent", "sys_host_memory_free_percent"}) {
    names.push_back(m);
  }
  EXPECT_THAT(exposed(), ElementsAreArray(names));
  core::ResetGaugesForTest();
}

}  // namespace
}  // namespace agent::http
