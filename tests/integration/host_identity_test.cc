// The host's address as a new user meets it: the shipped example leaves `ip` empty, so the agent
// discovers its address towards ZooKeeper; a reload of that same file keeps the address on every
// sample and request and in /api/config.
#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <string>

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
using nlohmann::json;
using testing::WaitFor;

std::string curl(int port, const std::string& path) {
  auto r = testing::Run({"/usr/bin/curl", "-s", "--max-time", "10",
                         "http://127.0.0.1:" + std::to_string(port) + path},
                        15s);
  EXPECT_EQ(r.status, 0) << path << ": " << r.err;
  return r.out;
}

class HostIdentityRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::TestZkPort().empty()) GTEST_SKIP() << "AGENT_ZK_PORT is not set: no ZooKeeper";
    run_ = std::make_unique<testing::AgentRun>(agent::testing::AgentBinary(), testing::TestZkPort(),
                                               "identity");
  }
  void TearDown() override { run_.reset(); }

  // The endpoints of the values collected at `since` or later, and the request addresses of the
  // requests that carried them.
  void seenSince(int64_t since, std::set<std::string>* endpoints, std::set<std::string>* ips,
                 int* count) {
    for (const auto& u : run_->Updates()) {
      for (const auto& v : u.request.value("MetricValues", json::array())) {
        if (v.value("Timestamp", int64_t{0}) < since) continue;
        endpoints->insert(v.value("Endpoint", "?"));
        ips->insert(u.request.value("Ip", "?"));
        ++*count;
      }
    }
  }

  std::unique_ptr<testing::AgentRun> run_;
};

TEST_F(HostIdentityRun, AReloadOfAFileWithoutAnAddressKeepsTheDiscoveredOne) {
  const int port = testing::ClosedLoopbackPort();
  auto cfg = run_->BaseConfig(1);
  cfg["ip"] = "";  // as shipped
  cfg["http"] = {{"enabled", true}, {"listen_port", port}};
  run_->WriteConfig(cfg);
  ASSERT_TRUE(run_->StartBackend());
  ASSERT_TRUE(run_->StartAgent());

  // Discovered towards ZooKeeper on loopback.
  ASSERT_EQ(json::parse(curl(port, "/api/config"))["ip"], "127.0.0.1");
  ASSERT_EQ(curl(port, "/api/reload"), "ok");
  const int64_t after = static_cast<int64_t>(std::time(nullptr)) + 1;

  std::set<std::string> endpoints, ips;
  int count = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        endpoints.clear();
        ips.clear();
        count = 0;
        seenSince(after, &endpoints, &ips, &count);
        return count >= 50;
      },
      30s))
      << count;
  EXPECT_EQ(endpoints, std::set<std::string>{"127.0.0.1"});
  EXPECT_EQ(ips, std::set<std::string>{"127.0.0.1"});
  EXPECT_EQ(json::parse(curl(port, "/api/config"))["ip"], "127.0.0.1");
  ASSERT_TRUE(run_->StopAgent());
}

}  // namespace
}  // namespace agent
