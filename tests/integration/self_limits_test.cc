// The agent's own limits on the real version-1 control-group hierarchy: the real agent, started
// with both limits on, ends up in the "orbis3_agent" groups of the cpu and memory hierarchies with
// the computed quota and limit, at nice value -5. The groups are removed afterwards, also when
// the test fails. Needs root and version-1 cpu and memory hierarchies; skipped otherwise, and
// skipped when a process (another agent of this host) is already in either group.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/agent_run.h"
#include "tests/support/files.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// The control-group root as the agent finds it: the first version-1 control-group mount point
// cut before its last "/".
std::optional<fs::path> cgroupRoot() {
  std::ifstream in("/proc/self/mounts");
  std::string dev, mountPoint, type, rest;
  while (in >> dev >> mountPoint >> type && std::getline(in, rest)) {
    if (type == "cgroup") return fs::path(mountPoint).parent_path();
  }
  return std::nullopt;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

int64_t memTotalKb() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t kb = 0;
  while (in >> key >> kb) {
    if (key == "MemTotal:") return kb;
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

// Removes the agent's groups when it goes (after the agent run declared after it has ended).
// A group is removed once its last member has exited, which may lag the exit a little.
struct GroupCleanup {
  std::vector<fs::path> groups;
  bool RemoveAll() {
    bool ok = true;
    for (const fs::path& g : groups) {
      ok &= testing::WaitFor([&] { return ::rmdir(g.c_str()) == 0 || errno == ENOENT; }, 10s);
    }
    return ok;
  }
  ~GroupCleanup() { RemoveAll(); }
};

TEST(SelfLimitsTest, AgentJoinsItsGroupsWithTheComputedLimits) {
  if (testing::TestZkPort().empty()) GTEST_SKIP() << "AGENT_ZK_PORT is not set: no ZooKeeper";
  if (::geteuid() != 0) GTEST_SKIP() << "control groups need root";
  std::optional<fs::path> root = cgroupRoot();
  if (!root || !fs::exists(*root / "cpu" / "cgroup.procs") ||
      !fs::exists(*root / "memory" / "cgroup.procs")) {
    GTEST_SKIP() << "no version-1 cpu and memory hierarchies";
  }
  const fs::path cpuGroup = *root / "cpu" / "orbis3_agent";
  const fs::path memGroup = *root / "memory" / "orbis3_agent";
  for (const fs::path& g : {cpuGroup, memGroup}) {
    if (fs::exists(g) && !testing::ReadFile((g / "cgroup.procs").string()).empty()) {
      GTEST_SKIP() << g << " has members: another agent runs on this host";
    }
  }

  GroupCleanup cleanup{{cpuGroup, memGroup}};
  testing::AgentRun run(agent::testing::AgentBinary(), testing::TestZkPort(), "selflimits");
  auto cfg = run.BaseConfig(60);
  cfg["limit"] = {{"cpu_disable", false}, {"memory_disable", false}, {"cpu", 50}, {"memory", 300}};
  run.WriteConfig(cfg);
  ASSERT_TRUE(run.StartBackend());
  ASSERT_TRUE(run.StartAgent());
  const std::string pid = std::to_string(run.agent().pid());
  const std::string limit =
      std::to_string(memTotalKb() > 133169152 ? int64_t{1} << 30 : int64_t{300} << 20);

  auto joined = [&] {
    auto has = [&](const fs::path& g) {
      auto procs = lines(testing::ReadFile((g / "cgroup.procs").string()));
      return std::find(procs.begin(), procs.end(), pid) != procs.end();
    };
    return has(cpuGroup) && has(memGroup);
  };
  EXPECT_TRUE(testing::WaitFor(joined, 20s)) << run.agent().Stdout();
  EXPECT_EQ(testing::ReadFile((cpuGroup / "cpu.cfs_period_us").string()), "100000\n");
  EXPECT_EQ(testing::ReadFile((cpuGroup / "cpu.cfs_quota_us").string()), "50000\n");
  EXPECT_EQ(testing::ReadFile((memGroup / "memory.limit_in_bytes").string()), limit + "\n");
  // Every thread moved with the process and runs at nice -5 (a thread that ended meanwhile has
  // no files left and is passed over).
  for (const auto& t : fs::directory_iterator("/proc/" + pid + "/task")) {
    const std::string groups = testing::ReadFile((t.path() / "cgroup").string());
    if (groups.empty()) continue;
    SCOPED_TRACE(t.path().string());
    EXPECT_THAT(groups, ContainsRegex(":cpu[a-z,]*:/orbis3_agent\n"));
    EXPECT_THAT(groups, ContainsRegex(":memory:/orbis3_agent\n"));
    EXPECT_EQ(::getpriority(PRIO_PROCESS, std::stoi(t.path().filename().string())), -5);
  }
  EXPECT_TRUE(run.agent().WaitStdout("add pid " + pid + "\n", 5s));
  EXPECT_THAT(run.agent().Stderr(),
              HasSubstr("[cgroup][SetCGroupSwitch] cgroup is on, release version: "));

  ASSERT_TRUE(run.StopAgent());
  // The groups stay after the agent; once it has exited they are empty and can be removed.
  EXPECT_TRUE(fs::exists(cpuGroup));
  EXPECT_TRUE(cleanup.RemoveAll());
  EXPECT_FALSE(fs::exists(cpuGroup));
  EXPECT_FALSE(fs::exists(memGroup));
}

}  // namespace
}  // namespace agent
