// The heartbeat tasks of the real agent process against the local back end program found
// through a real ZooKeeper: the kernel-log rules are fetched at start, the version is reported,
// and alive signals go out each interval with rising counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/agent_run.h"
#include "tests/support/files.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

class HeartbeatRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::TestZkPort().empty()) GTEST_SKIP() << "AGENT_ZK_PORT is not set: no ZooKeeper";
    run_ = std::make_unique<testing::AgentRun>(agent::testing::AgentBinary(), testing::TestZkPort(),
                                               "hbs-run");
  }

  // The recorded requests of `method` ("/orbis3.HeartBeater/...") so far.
  std::vector<nlohmann::json> requests(const std::string& method) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(run_->RequestsFile());
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || j.value("method", "") != method) continue;
      out.push_back(j["request"]);
    }
    return out;
  }

  std::unique_ptr<testing::AgentRun> run_;
};

TEST_F(HeartbeatRunTest, AgentFetchesRulesReportsItsVersionAndSendsRisingAliveCounts) {
  auto cfg = run_->BaseConfig(60);
  cfg["heartbeat"]["alive_interval"] = 1;
  run_->WriteConfig(cfg);
  ASSERT_TRUE(run_->StartBackend());
  ASSERT_TRUE(run_->StartAgent());

  ASSERT_TRUE(
      WaitFor([&] { return requests("/orbis3.HeartBeater/HeartbeatAlive").size() >= 3; }, 20s));
  auto alive = requests("/orbis3.HeartBeater/HeartbeatAlive");
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(alive[i].value("Count", int64_t{0}), static_cast<int64_t>(i + 1));
    EXPECT_EQ(alive[i].value("Ip", ""), "127.0.0.1");
  }
  auto version = requests("/orbis3.HeartBeater/ReportVersion");
  ASSERT_EQ(version.size(), 1u) << "one report, then a ten-minute pause";
  EXPECT_EQ(version[0].value("Version", ""), "2.4.3");
  auto klog = requests("/orbis3.HeartBeater/KernelLogConf");
  ASSERT_EQ(klog.size(), 1u) << "once at start, then every five minutes";
  EXPECT_EQ(klog[0].value("Ip", ""), "127.0.0.1");
  ASSERT_TRUE(run_->StopAgent());
}

}  // namespace
}  // namespace agent
