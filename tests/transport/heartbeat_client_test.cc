// The heartbeat service calls against the in-process back end: the request each sends to the
// ring owner, the answer handed back unchanged, the pooled connection, and failures.
#include "src/transport/heartbeat_client.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

#include "src/common/clock.h"
#include "src/common/uuid.h"
#include "src/core/config.h"
#include "src/core/transfer_stats.h"
#include "src/transport/grpc_pool.h"
#include "src/transport/name_service.h"
#include "tests/transport/name_cache_util.h"
#include "tools/backend/backend.h"

namespace agent::transport {
namespace {

using backend::Backend;
using backend::Method;
using ::testing::HasSubstr;

constexpr char kHostIp[] = "127.0.0.9";

class HeartbeatClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = Backend::Start();
    ASSERT_TRUE(b.ok()) << b.status();
    hbs_ = std::move(*b);
    core::GlobalConfig cfg;
    cfg.ip = kHostIp;
    cfg.heartbeat.timeout = 5;
    core::SetConfig(cfg);
    ResetNameContainerForTest();
    ResetGrpcCacheForTest(HbsGrpcCache());
    core::ResetTransferStatsForTest();
    registerNames(kHeartbeatNs, {hbs_->addr()});
  }
  void TearDown() override {
    ResetNameContainerForTest();
    ResetGrpcCacheForTest(HbsGrpcCache());
  }

  agent::testing::LogCapture log_;
  std::unique_ptr<Backend> hbs_;
};

TEST_F(HeartbeatClientTest, CallsSendTheGivenIdentityAndReturnTheAnswer) {
  orbis3::MonitorItemsResponse items;
  items.add_monitorports(22);
  items.add_monitorprocesses()->set_processname("sshd");
  items.set_sessionid("items-session");
  hbs_->SetMonitorItems(items);
  orbis3::KernelLogConfResponse rules;
  auto* rule = rules.add_klogconfs();
  rule->set_id(4);
  rule->set_name("oom");
  rule->set_content("Out of memory");
  hbs_->SetKernelLogConf(rules);

  int64_t before = common::NowUnix();
  auto alive = MineHeartbeatAlive(41, "10.0.0.1-mini");
  ASSERT_TRUE(alive.ok()) << alive.status();
  EXPECT_EQ(alive->count(), 41);
  EXPECT_EQ(alive->ip(), "10.0.0.1-mini");
  auto gotItems = MinePlugins("10.0.0.1-mini");
  ASSERT_TRUE(gotItems.ok()) << gotItems.status();
  EXPECT_EQ(gotItems->SerializeAsString(), items.SerializeAsString());
  auto gotRules = MineKernelLogKeywords("minihost");
  ASSERT_TRUE(gotRules.ok()) << gotRules.status();
  EXPECT_EQ(gotRules->SerializeAsString(), rules.SerializeAsString());

  auto alives = hbs_->HeartbeatAlives();
  ASSERT_EQ(alives.size(), 1u);
  EXPECT_EQ(alives[0].ip(), "10.0.0.1-mini");
  EXPECT_EQ(alives[0].count(), 41);
  EXPECT_GE(alives[0].timestamp(), before);
  EXPECT_TRUE(common::IsUUIDv4(alives[0].sessionid()));
  auto itemReqs = hbs_->MonitorItemsRequests();
  ASSERT_EQ(itemReqs.size(), 1u);
  EXPECT_EQ(itemReqs[0].ip(), "10.0.0.1-mini");
  auto ruleReqs = hbs_->KernelLogConfs();
  ASSERT_EQ(ruleReqs.size(), 1u);
  EXPECT_EQ(ruleReqs[0].ip(), "minihost");
  EXPECT_GE(ruleReqs[0].timestamp(), before);

  // One pooled connection served all three.
  auto peers = hbs_->Peers(Method::kKernelLogConf);
  EXPECT_EQ(peers[0], hbs_->Peers(Method::kHeartbeatAlive)[0]);
  EXPECT_EQ(core::HbsCreateGrpcConnections.load(), 1);

  std::string log = log_.Text();
  EXPECT_THAT(log, HasSubstr("[grpc][MineHeartbeatAlive] request to hbs " + hbs_->addr() +
                             ",body: {\"Ip\":\"10.0.0.1-mini\""));
  EXPECT_THAT(log, HasSubstr("[grpc][MineHeartbeatAlive] response from hbs " + hbs_->addr() +
                             ",body: {\"Ip\":\"10.0.0.1-mini\",\"Count\":41,"));
  EXPECT_THAT(log, HasSubstr("[grpc][MinePlugins] response from hbs " + hbs_->addr() +
                             ",body: MonitorProcesses:{ProcessName:\"sshd\"} MonitorPorts:22"));
  EXPECT_THAT(log, HasSubstr("[grpc][MineKernelLogKeywords] response from hbs " + hbs_->addr() +
                             ",body: {\"Items\":[{\"Id\":4,\"Name\":\"oom\""));
}

TEST_F(HeartbeatClientTest, FailuresAreReturnedAndLogged) {
  hbs_->FailWith(Method::kHeartbeatAlive, grpc::Status(grpc::StatusCode::INTERNAL, "alive down"));
  hbs_->FailWith(Method::kMonitorItems, grpc::Status(grpc::StatusCode::INTERNAL, "items down"));
  hbs_->FailWith(Method::kKernelLogConf, grpc::Status(grpc::StatusCode::INTERNAL, "rules down"));
  EXPECT_THAT(std::string(MineHeartbeatAlive(1, "x").status().message()), HasSubstr("alive down"));
  EXPECT_THAT(std::string(MinePlugins("x").status().message()), HasSubstr("items down"));
  EXPECT_THAT(std::string(MineKernelLogKeywords("x").status().message()), HasSubstr("rules down"));
  std::string log = log_.Text();
  EXPECT_THAT(log, HasSubstr("[grpc][MineHeartbeatAlive]get response from hbs " + hbs_->addr() +
                             " failed: "));
  EXPECT_THAT(
      log, HasSubstr("[grpc][MinePlugins] sync my plugins from hbs " + hbs_->addr() + " failed: "));
  EXPECT_THAT(log, HasSubstr("[grpc][MineKernelLogKeywords] get response from hbs " + hbs_->addr() +
                             " failed: "));

  // No heartbeat server listed: nothing is sent.
  ResetNameContainerForTest();
  hbs_->ClearAll();
  EXPECT_FALSE(MineHeartbeatAlive(1, "x").ok());
  EXPECT_EQ(hbs_->Calls(Method::kHeartbeatAlive), 1);
}

}  // namespace
}  // namespace agent::transport
