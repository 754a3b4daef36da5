// The agent's reports on itself as a new user meets them: the self-metrics arriving at the back
// end with the agent's real resident memory, /api/stats and /api/metrics fetched with curl, and a
// log directory stuffed with old and surplus files brought within its budget at start.
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/agent_run.h"
#include "tests/support/files.h"
#include "tests/support/ports.h"
#include "tests/support/subprocess.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::WaitFor;

// Every name in the statistics document carries this tail, so the `at` lookup in the test appends
// it; one changed character makes each lookup throw.
constexpr char kSuffix[] = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

// curl's own limit of 10 seconds is shorter than the 15 given to `Run`, so a stalled server shows
// up as curl's exit status. That status tells only whether the transfer worked: without `-f`, an
// HTTP error page also ends with 0. The check does not stop the caller, which still gets whatever
// was printed.
std::string curl(int port, const std::string& path) {
  auto r = testing::Run({"/usr/bin/curl", "-s", "--max-time", "10",
                         "http://127.0.0.1:" + std::to_string(port) + path},
                        15s);
  EXPECT_EQ(r.status, 0) << path << ": " << r.err;
  return r.out;
}

// The resident memory of `pid` in whole MiB, read the way the kernel reports it.
int64_t rssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  // statm counts in pages, and its first field, the total size, is read only to reach the second.
  // If the process is gone both stay 0 and so does the result.
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  // Pages to whole MiB, rounded down: 5120 pages of 4096 bytes are 20971520 bytes, which gives 20.
  return resident * ::sysconf(_SC_PAGESIZE) / 1048576;
}

// Fixture that owns one agent run. After a skip in SetUp the test body does not run and `run_`
// stays null, which the reset in TearDown tolerates.
class SelfHealthRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::TestZkPort().empty()) GTEST_SKIP() << "AGENT_ZK_PORT is not set: no ZooKeeper";
    run_ = std::make_unique<testing::AgentRun>(agent::testing::AgentBinary(), testing::TestZkPort(),
                                               "selfhealth");
  }
  void TearDown() override { run_.reset(); }

  // Accepted values per metric name, in arrival order.
  std::map<std::string, std::vector<double>> accepted(int64_t* count = nullptr) {
    std::map<std::string, std::vector<double>> out;
    int64_t n = 0;
    for (const auto& u : run_->Updates()) {
      // The back end did not take the values of a refused call; counting them would spoil the
      // comparison with the agent's success figure.
      if (u.refused) continue;
      for (const auto& v : u.request.value("MetricValues", json::array())) {
        out[v.value("Metric", "")].push_back(v.value("Value", 0.0));
        ++n;
      }
    }
    // The count covers the samples of all metrics together, not the number of names, and starts
    // from 0 on each call.
    if (count != nullptr) *count = n;
    return out;
  }

  std::unique_ptr<testing::AgentRun> run_;
};

TEST_F(SelfHealthRun, ReportsItselfServesItsStatisticsAndCleansTheLogDirectory) {
  const int port = testing::ClosedLoopbackPort();
  auto cfg = run_->BaseConfig(1);
  cfg["http"] = {{"enabled", true}, {"listen_port", port}};
  cfg["log"]["logtotalsize"] = 500;  // ten files of 50 MiB
  cfg["log"]["logretention"] = 60;   // counts as an hour
  run_->WriteConfig(cfg);

  // Fifteen recent log files of an earlier day, one older than the retention, and files of other
  // names the cleaner leaves alone.
  const fs::path logDir = run_->root() / "log";
  // The directory and its files must exist before the agent starts, because the cleaning checked
  // below is the pass made at start.
  fs::create_directories(logDir);
  // Read once, so files put with the same age get exactly the same time stamp.
  const time_t now = std::time(nullptr);
  auto put = [&](const std::string& name, time_t age) {
    const fs::path p = logDir / name;
    std::ofstream(p) << "x\n";
    // Sets access and modification time alike. The stream above is a temporary, closed at the end
    // of its statement, so no later write can move the time again.
    struct timeval tv[2] = {{now - age, 0}, {now - age, 0}};
    ::utimes(p.c_str(), tv);
  };
  // All fifteen share one age, so only the number at the end of the name can rank them. In text
  // order 10 and 11 would come before 2, yet the checks below want 0 to 3 gone and 10 and 11 kept:
  // the order has to be numeric.
  for (int i = 0; i <= 14; ++i) put("agent20240115" + std::to_string(i) + ".log", 60);
  // Two hours old, against a retention that counts as one hour.
  put("agent20240114" + std::to_string(14) + ".log", 7200);
  // These two are 25 hours old, far past the retention, so only their names can keep them.
  put("kernel.record", 90000);
  put("other.log", 90000);

  ASSERT_TRUE(run_->StartBackend());
  ASSERT_TRUE(run_->StartAgent());
  const pid_t agentPid = run_->agent().pid();

  // The cleaner's first pass runs at start.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(logDir / "agent202401153.log"); }, 10s));
  // The wait above ends when number 3 is gone, the highest of those to be removed; 0 to 2 must be
  // gone by then, and the eleven from 4 to 14 must remain.
  for (int i = 0; i <= 14; ++i) {
    const bool left = fs::exists(logDir / ("agent20240115" + std::to_string(i) + ".log"));
    EXPECT_EQ(left, i >= 4) << i;
  }
  EXPECT_FALSE(fs::exists(logDir / "agent2024011414.log")) << "older than an hour";
  EXPECT_TRUE(fs::exists(logDir / "kernel.record"));
  EXPECT_TRUE(fs::exists(logDir / "other.log"));
  // The test did not put this file there; it appears through the run itself.
  EXPECT_TRUE(fs::exists(logDir / "fatal.log"));

  // The self-metrics arrive; the CPU figure appears once the sampler has measured the agent.
  ASSERT_TRUE(WaitFor(
      [&] {
        // A fresh snapshot on each poll. It is not const because `[]` adds an empty list for a CPU
        // metric not yet seen, whose size 0 keeps the wait going.
        auto got = accepted();
        return got.count("sys.host.agent.memory.used") && got.count("sys.host.agent.retry") &&
               got.count("sys.host.filled.data.volume") &&
               got.count("sys.host.agent.addr.resolution") &&
               got["sys.host.agent.cpu.usage"].size() >= 2;
      },
      30s));
  auto got = accepted();
  EXPECT_THAT(got["sys.host.agent.alive"], ::testing::Each(1.0));
  // The agent's resident MiB when it sampled itself, against a reading now: an agent still
  // growing (more so under a sanitizer's allocator) moves by a few MiB or percent meanwhile.
  const double rssNow = static_cast<double>(rssMiB(agentPid));
  // The wider of two margins applies: at 40 MiB, 15 percent is 6, so 8 holds; at 100 MiB the
  // margin is 15.
  EXPECT_NEAR(got["sys.host.agent.memory.used"].back(), rssNow, std::max(8.0, rssNow * 0.15));
  EXPECT_GT(got["sys.host.agent.memory.used"].back(), 0);
  EXPECT_GE(got["sys.host.agent.cpu.usage"].back(), 0);
  EXPECT_EQ(got["sys.host.agent.retry"].back(), 0);
  EXPECT_EQ(got["sys.host.agent.addr.resolution"].back(), 1) << "no download address configured";

  // The statistics document against what the back end received.
  int64_t before = 0;
  // Counted before the document is fetched, and again after it, so that the agent's success figure
  // is bracketed: `before` <= `success` <= `after`.
  accepted(&before);
  // Fetched once; all the checks on it read the same snapshot, so `total` and the built-in count
  // can be compared for equality.
  const json doc = json::parse(curl(port, "/api/stats"));
  ASSERT_EQ(doc.size(), 8u) << doc.dump();
  // Returns a reference into `doc`, without a copy. A missing group or name throws and so fails
  // the test, rather than reading as zero.
  const auto at = [&](const char* group, const char* name) -> const json& {
    return doc.at(group).at(std::string(name) + kSuffix);
  };
  const int64_t success = at("data", "orbis3.collect.success.data");
  const int64_t total = at("data", "orbis3.collect.total.data");
  EXPECT_GE(success, before);
  int64_t after = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        // Sets `after` to the full count anew on each poll. The wait allows for values that the
        // agent already counts but the back end's record does not show yet.
        accepted(&after);
        return after >= success;
      },
      10s))
      << "the back end holds every value the agent counts as delivered";
  // A healthy run loses nothing: values not yet delivered are not failed.
  EXPECT_DOUBLE_EQ(at("data", "orbis3.collect.failed.data").get<double>(), 0.0);
  EXPECT_EQ(at("data", "orbis3.fill.point.lost.nums"), 0);
  EXPECT_EQ(at("buildin", "orbis3.collect.build.in.data"), total) << "no plugins run";
  EXPECT_GE(at("transferconninfo", "orbis3.create.grpc.transfer.connections").get<int64_t>(), 1);
  EXPECT_FALSE(at("transferconninfo", "orbis3.current.grpc.transfer.connections.num").empty());
  // With no plugins the entry must still be present, as an empty object; null would not compare
  // equal.
  EXPECT_EQ(at("plugin", "orbis3.collect.plugin.current.latency"), json::object());
  EXPECT_NEAR(at("proc", "orbis3.collect.memUsage(m)").get<double>(),
              static_cast<double>(rssMiB(agentPid)), 8);
  EXPECT_GT(at("proc", "orbis3.collect.threads").get<int64_t>(), 1);
  EXPECT_TRUE(at("proc", "orbis3.collect.startTime").is_string());
  EXPECT_TRUE(at("proc", "orbis3.collect.cpuPercent").is_number());
  EXPECT_GT(at("proc", "orbis3.collect.LastUploadTime").get<int64_t>(), 0);

  // The exposition lists table gauges only, each with at least one sample.
  const std::set<std::string> table = {"sys_host_cpu_usage",
                                       "sys_host_cpu_iowait",
                                       "sys_host_cpu_irq",
                                       "sys_host_cpu_softirq",
                                       "sys_host_cpu_idle",
                                       "sys_host_cpu_user",
                                       "sys_host_cpu_nice",
                                       "sys_host_cpu_system",
                                       "sys_host_cpu_steal",
                                       "sys_host_cpu_guest",
                                       "sys_host_disk_io_read_requests",
                                       "sys_host_disk_io_write_requests",
                                       "sys_host_disk_io_util",
                                       "sys_host_disk_df_free",
                                       "sys_host_disk_df_used",
                                       "sys_host_disk_df_free_percent",
                                       "sys_host_disk_df_used_percent",
                                       "sys_host_disk_inodes_free",
                                       "sys_host_disk_inodes_used",
                                       "sys_host_disk_inodes_free_percent",
                                       "sys_host_disk_inodes_used_percent",
                                       "sys_host_disk_io_read_bytes",
                                       "sys_host_disk_io_Write_bytes",
                                       "sys_host_net_in_bytes",
                                       "sys_host_net_out_bytes",
                                       "sys_host_net_in_percent",
                                       "sys_host_net_out_percent",
                                       "sys_host_memory_used",
                                       "sys_host_memory_free",
                                       "sys_host_memory_used_percent",
                                       "sys_host_memory_free_percent",
                                       "sys_host_loadavg1min",
                                       "sys_host_loadavg5min",
                                       "sys_host_loadavg15min",
                                       "sys_host_plugin_current_latency",
                                       "sys_host_plugin_max_latency",
                                       "sys_host_plugin_fail_num",
                                       "sys_host_process_alive",
                                       "transfer_connections_create",
                                       "heartbeat_connections_create"};
  std::istringstream metrics(curl(port, "/api/metrics"));
  // Names announced by a TYPE line, and names that have a sample line. As sets they hold a name
  // once, however many labelled samples it has.
  std::set<std::string> typed, sampled;
  for (std::string line; std::getline(metrics, line);) {
    if (line.rfind("# TYPE ", 0) == 0) {
      // The prefix is 7 characters long and the name runs to the next space: in "# TYPE
      // sys_host_cpu_usage gauge" that space is at 25, so 18 characters are taken.
      typed.insert(line.substr(7, line.find(' ', 7) - 7));
    } else if (!line.empty() && line[0] != '#') {
      // The name ends at the brace that opens its labels or, without labels, at the space before
      // the value.
      sampled.insert(line.substr(0, line.find_first_of("{ ")));
    }
  }
  // Equality checks both directions: a type without a sample fails, and so does a sample without a
  // type.
  EXPECT_EQ(typed, sampled);
  // Only a subset is asked for, since a gauge with nothing to report may be absent. Spelling
  // counts, including the capital W in `sys_host_disk_io_Write_bytes`.
  for (const auto& name : typed) EXPECT_TRUE(table.count(name)) << name;
  // These three must be present; without them an empty answer would pass, as two empty sets are
  // equal.
  EXPECT_TRUE(typed.count("sys_host_cpu_usage"));
  EXPECT_TRUE(typed.count("sys_host_memory_used")) << "the memory collector has run";
  EXPECT_TRUE(typed.count("transfer_connections_create"));

  // Stopped here rather than left to TearDown, so that a failed stop counts against the test.
  EXPECT_TRUE(run_->StopAgent());
}

}  // namespace
}  // namespace agent
