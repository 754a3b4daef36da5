// Tests of the name cache: lookups and random picks in memory, and fetching, watching and
// refreshing against real ZooKeeper servers.
#include "src/transport/name_service.h"

#include <chrono>
#include <map>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/common/mono_clock.h"
#include "src/common/random.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/transport/zk_conn.h"
#include "tests/transport/zk_test_util.h"

namespace agent::transport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using namespace testing;

orbis3::NameNodeContent node(const std::string& ip, uint32_t port) {
  orbis3::NameNodeContent n;
  n.set_ip(ip);
  n.set_port(port);
  return n;
}

// "ip:port" of every cached instance of a short name, in list order.
std::vector<std::string> addrs(const std::string& shortName) {
  std::vector<std::string> out;
  auto batch = GetNameBatch(shortName);
  if (!batch.ok()) return out;
  for (const auto& n : *batch) out.push_back(n.ip() + ":" + std::to_string(n.port()));
  return out;
}

class NameServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<LogCapture>();
    ResetNameContainerForTest();
    timer_.Start();
    SetNameServiceTimer(&timer_);
  }
  void TearDown() override {
    // Tasks and sessions end before the captured log goes.
    StopNameServiceForTest();
    timer_.Stop();
    pool_.Stop();
    ResetZkConnPoolForTest();
    ResetNameContainerForTest();
    common::SetRandForTest(nullptr);
    core::SetConfig(core::GlobalConfig());
    log_.reset();
  }
  const LogCapture& log() const { return *log_; }

  common::WorkerPool pool_{2};
  common::Timer timer_{common::RealMonoClock(), &pool_};

 private:
  std::unique_ptr<LogCapture> log_;
};

TEST_F(NameServiceTest, LookupErrorsAndBatchReplacement) {
  // Never fetched.
  EXPECT_EQ(GetName(kTransferNs).status().message(), "shortname to zk node empty");
  EXPECT_EQ(GetNameBatch(kTransferNs).status().message(), "shortname to zk node empty");
  EXPECT_FALSE(GetInstance(kTransferNs).has_value());

  SetNameBatch(kTransferNs, {"/t/a", "/t/b"}, {node("10.0.0.1", 1), node("10.0.0.2", 2)});
  EXPECT_THAT(addrs(kTransferNs), ElementsAre("10.0.0.1:1", "10.0.0.2:2"));
  common::SetRandForTest([](int64_t n) { return n - 1; });
  EXPECT_EQ(*GetName(kTransferNs), std::make_pair(std::string("10.0.0.2"), 2u));
  EXPECT_EQ(*GetInstance(kTransferNs), std::make_pair(std::string("10.0.0.2"), 2u));

  // Replacing the list; the departed instance stays in MapNNC but is unreachable.
  SetNameBatch(kTransferNs, {"/t/c"}, {node("10.0.0.3", 3)});
  EXPECT_THAT(addrs(kTransferNs), ElementsAre("10.0.0.3:3"));
  EXPECT_EQ(nameContainer().MapNNC.count("/t/a"), 1u);

  // Empty input leaves an empty list: fetched, no usable instance.
  SetNameBatch(kTransferNs, {}, {});
  EXPECT_EQ(GetName(kTransferNs).status().message(), "shortname length to zk node empty");
  EXPECT_EQ(GetNameBatch(kTransferNs).status().message(), "shortname length to zk node empty");
  SetNameBatch(kTransferNs, {"/t/a"}, {});
  EXPECT_EQ(GetName(kTransferNs).status().message(), "shortname length to zk node empty");

  // Inconsistent cache contents (an empty path, a path without record).
  {
    std::unique_lock lock(nameContainer().mu);
    nameContainer().MapNameValues[kHeartbeatNs] = {"", "/h/gone"};
  }
  common::SetRandForTest([](int64_t) { return 0; });
  EXPECT_EQ(GetName(kHeartbeatNs).status().message(), "no full name");
  common::SetRandForTest([](int64_t) { return 1; });
  EXPECT_EQ(GetName(kHeartbeatNs).status().message(), "no name node");
  auto batch = GetNameBatch(kHeartbeatNs);
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[1].ip(), "");
  EXPECT_EQ((*batch)[1].port(), 0u);
}

TEST_F(NameServiceTest, RandomPickSpreadsOverThreeInstances) {
  SetNameBatch(kTransferNs, {"/t/a", "/t/b", "/t/c"},
               {node("10.0.0.1", 1), node("10.0.0.2", 2), node("10.0.0.3", 3)});
  std::map<std::string, int> hits;
  constexpr int kPicks = 3000;
  for (int i = 0; i < kPicks; ++i) {
    auto r = GetInstance(kTransferNs);
    ASSERT_TRUE(r.has_value());
    ++hits[r->first];
  }
  ASSERT_EQ(hits.size(), 3u);
  // About a third each; the bounds are more than seven standard deviations wide.
  for (const auto& [ip, n] : hits) {
    EXPECT_GT(n, 800) << ip;
    EXPECT_LT(n, 1200) << ip;
  }
}

TEST(NameTableTest, GrayOnlyWhenConfigured) {
  core::GlobalConfig cfg;
  cfg.transfer.ns = "/svc/transfer";
  cfg.heartbeat.ns = "/svc/heartbeat";
  EXPECT_EQ(BuildNameTable(cfg),
            (NameTable{{kHeartbeatNs, "/svc/heartbeat"}, {kTransferNs, "/svc/transfer"}}));
  cfg.transfer.gray = "/svc/gray";
  EXPECT_EQ(BuildNameTable(cfg).at(kTransferGray), "/svc/gray");
  EXPECT_EQ(BuildNameTable(cfg).size(), 3u);
}

TEST_F(NameServiceTest, EmptyConnectionTextFailsEveryFetch) {
  EXPECT_EQ(FetchZkName("", kTransferNs, "/svc").message(), "connection string is empty");
  EXPECT_EQ(FetchZkListName("", kTransferNs, "/svc").message(), "connection string is empty");
  updateListNames("", {{kTransferNs, "/svc"}});
  EXPECT_FALSE(GetInstance(kTransferNs).has_value());
  EXPECT_TRUE(log().Contains("connect zk server failed:connection string is empty"));
  EXPECT_TRUE(log().Contains("get zk instance error"));
  EXPECT_TRUE(log().Contains("[name_container][FetchZkName] get zk instance error, connStr="));
  EXPECT_TRUE(
      log().Contains("[nameservice][updateNames]fetch node name error: connection string "
                     "is empty, zk server: , short name: transferns"));
}

TEST_F(NameServiceTest, FetchSkipsBadChildrenAndWatchFollowsChanges) {
  AGENT_REQUIRE_ZK();
  const std::string hosts = SharedZk();
  ZkTestClient reg(hosts);
  ASSERT_TRUE(reg.ok());
  const std::string svc = UniquePath("transfer");
  ASSERT_EQ(reg.Register(svc, "i1", NodeData("127.0.0.1", 8001)), ZOK);
  ASSERT_EQ(reg.Register(svc, "i2", NodeData("127.0.0.2", 8002)), ZOK);
  ASSERT_EQ(reg.Register(svc, "garbage", "\xff\xff not a record"), ZOK);
  orbis3::NameNodeContent noPort;
  noPort.set_ip("127.0.0.9");
  ASSERT_EQ(reg.Register(svc, "noport", noPort.SerializePartialAsString()), ZOK);
  // Records that would dial somewhere else than they say: a wrapping port, a host name.
  ASSERT_EQ(reg.Register(svc, "bigport", NodeData("127.0.0.1", 70000)), ZOK);
  ASSERT_EQ(reg.Register(svc, "maxport", NodeData("127.0.0.1", 4294967295u)), ZOK);
  ASSERT_EQ(reg.Register(svc, "zeroport", NodeData("127.0.0.1", 0)), ZOK);
  ASSERT_EQ(reg.Register(svc, "hostname", NodeData("localhost", 8004)), ZOK);

  ASSERT_TRUE(FetchZkName(hosts, kTransferNs, svc).ok());
  EXPECT_THAT(addrs(kTransferNs), UnorderedElementsAre("127.0.0.1:8001", "127.0.0.2:8002"));
  // Node names are quoted.
  EXPECT_TRUE(log().Contains("parse name node content error \"" + svc + "/garbage\""));
  EXPECT_TRUE(log().Contains("parse name node content error \"" + svc + "/noport\""));
  for (const char* bad : {"bigport", "maxport", "zeroport", "hostname"}) {
    EXPECT_TRUE(log().Contains("parse name node content error \"" + svc + "/" + bad + "\"")) << bad;
  }
  EXPECT_EQ(ActiveWatchTasksForTest(), 1u);

  // A registration reaches the cache through the watch.
  ASSERT_EQ(reg.Register(svc, "i3", NodeData("127.0.0.3", 8003)), ZOK);
  EXPECT_TRUE(Eventually([&] { return addrs(kTransferNs).size() == 3; }))
      << ::testing::PrintToString(addrs(kTransferNs));
  EXPECT_THAT(addrs(kTransferNs),
              UnorderedElementsAre("127.0.0.1:8001", "127.0.0.2:8002", "127.0.0.3:8003"));
  // So does a departure, through the next watch of the chain.
  ASSERT_EQ(reg.Delete(svc + "/i1"), ZOK);
  EXPECT_TRUE(Eventually([&] { return addrs(kTransferNs).size() == 2; }));
  EXPECT_THAT(addrs(kTransferNs), UnorderedElementsAre("127.0.0.2:8002", "127.0.0.3:8003"));
  EXPECT_TRUE(log().Contains("cat watcher {Type:EventNodeChildrenChanged"));
  // The follow-up fetch fills the cache before it counts itself done: wait for the count.
  EXPECT_TRUE(Eventually([] { return ActiveWatchTasksForTest() == 1u; }))
      << "one task per armed watch, not " << ActiveWatchTasksForTest();

  // The listing-only fetch sees the same and arms nothing.
  ResetNameContainerForTest();
  ASSERT_TRUE(FetchZkListName(hosts, kTransferNs, svc).ok());
  EXPECT_THAT(addrs(kTransferNs), UnorderedElementsAre("127.0.0.2:8002", "127.0.0.3:8003"));
  EXPECT_TRUE(
      log().Contains("[name_container][FetchZkName] parse name node content error, "
                     "fullNode=\"" +
                     svc + "/garbage\", err="));
  EXPECT_EQ(ActiveWatchTasksForTest(), 1u);
}

TEST_F(NameServiceTest, ServicePathCreatedLaterIsFoundThroughItsCreationWatch) {
  AGENT_REQUIRE_ZK();
  const std::string hosts = SharedZk();
  ZkTestClient reg(hosts);
  ASSERT_TRUE(reg.ok());
  const std::string svc = UniquePath("late");
  // The path does not exist yet: the fetch fails but keeps watching for the path.
  EXPECT_FALSE(FetchZkName(hosts, kTransferNs, svc).ok());
  EXPECT_EQ(ActiveWatchTasksForTest(), 1u);
  // The first instance to register (creating the path) reaches the cache without a refresh.
  ASSERT_EQ(reg.Register(svc, "i1", NodeData("127.0.0.1", 8001)), ZOK);
  EXPECT_TRUE(Eventually([&] { return addrs(kTransferNs).size() == 1; }))
      << ::testing::PrintToString(addrs(kTransferNs));
  EXPECT_THAT(addrs(kTransferNs), ElementsAre("127.0.0.1:8001"));
  EXPECT_TRUE(Eventually([] { return ActiveWatchTasksForTest() == 1u; }))
      << "the chain goes on as a children watch";
}

TEST_F(NameServiceTest, FailedListingKeepsOldListEmptyServiceGivesEmptyList) {
  AGENT_REQUIRE_ZK();
  const std::string hosts = SharedZk();
  ZkTestClient reg(hosts);
  ASSERT_TRUE(reg.ok());
  const std::string svc = UniquePath("keep");
  ASSERT_EQ(reg.Register(svc, "i1", NodeData("127.0.0.1", 8001)), ZOK);
  ASSERT_TRUE(FetchZkListName(hosts, kTransferNs, svc).ok());

  // An empty path and a missing path fail the listing; the old list stays.
  EXPECT_EQ(FetchZkName(hosts, kTransferNs, "").message(), "Invalid Path");
  EXPECT_TRUE(log().Contains("get children  instance error"));
  EXPECT_FALSE(FetchZkListName(hosts, kTransferNs, svc + "/missing").ok());
  EXPECT_THAT(addrs(kTransferNs), ElementsAre("127.0.0.1:8001"));

  // A service path without children maps to an empty list.
  const std::string empty = UniquePath("empty");
  ASSERT_EQ(reg.EnsurePath(empty), ZOK);
  ASSERT_TRUE(FetchZkName(hosts, kHeartbeatNs, empty).ok());
  EXPECT_EQ(GetName(kHeartbeatNs).status().message(), "shortname length to zk node empty");
}

TEST_F(NameServiceTest, ALastingFailureOfARefreshIsLoggedWhenItBeginsOrChanges) {
  AGENT_REQUIRE_ZK();
  const std::string hosts = SharedZk();
  ZkTestClient reg(hosts);
  ASSERT_TRUE(reg.ok());
  const std::string svc = UniquePath("unregistered");
  const NameTable table{{kHeartbeatNs, svc}, {kTransferNs, UniquePath("other")}};
  auto count = [&](const std::string& needle) {
    core::LogHeldRepeats();  // lines the log's own repeat limit held back are written out too
    const std::string text = log().Text();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  const std::string listing = "[name_container][FetchZkName] get children " + svc;
  const std::string round = "short name: heartbeatns";

  // No server registered the service: each retry fails the same way, logged once.
  NameFailures failures;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(updateListNames(hosts, table, &failures));
  EXPECT_EQ(count(listing), 1u);
  EXPECT_EQ(count(round), 1u);
  EXPECT_EQ(count("short name: transferns"), 1u) << "each short name has its own condition";

  // Another failure is news; so is the same one again after a success.
  EXPECT_FALSE(updateListNames("", table, &failures));
  EXPECT_EQ(count("connection string is empty, zk server: , short name: heartbeatns"), 1u);
  ASSERT_EQ(reg.Register(svc, "i1", NodeData("127.0.0.1", 8001)), ZOK);
  updateListNames(hosts, table, &failures);
  EXPECT_THAT(addrs(kHeartbeatNs), ElementsAre("127.0.0.1:8001"));
  ASSERT_EQ(reg.Delete(svc + "/i1"), ZOK);
  ASSERT_EQ(reg.Delete(svc), ZOK);
  updateListNames(hosts, table, &failures);
  updateListNames(hosts, table, &failures);
  EXPECT_EQ(count(listing), 2u);
  EXPECT_EQ(count(round), 3u);

  // Without a failure record (the start-up fetch, direct calls), every failure is logged.
  updateListNames(hosts, table);
  EXPECT_EQ(count(round), 4u);
}

TEST_F(NameServiceTest, InitFetchesConfiguredNamesAndRefreshReadsZkAnew) {
  AGENT_REQUIRE_ZK();
  const std::string hosts = SharedZk();
  ZkTestClient reg(hosts);
  ASSERT_TRUE(reg.ok());
  const std::string tsvc = UniquePath("transfer");
  const std::string hsvc = UniquePath("heartbeat");
  ASSERT_EQ(reg.Register(tsvc, "t1", NodeData("127.0.0.1", 9001)), ZOK);
  ASSERT_EQ(reg.Register(hsvc, "h1", NodeData("127.0.0.1", 9101)), ZOK);
  ASSERT_EQ(reg.Register(hsvc, "h2", NodeData("127.0.0.2", 9102)), ZOK);

  core::GlobalConfig cfg;
  cfg.zk = hosts;
  cfg.transfer.ns = tsvc;
  cfg.heartbeat.ns = hsvc;
  core::SetConfig(cfg);
  InitNameService(timer_);

  EXPECT_THAT(addrs(kTransferNs), ElementsAre("127.0.0.1:9001"));
  EXPECT_THAT(addrs(kHeartbeatNs), UnorderedElementsAre("127.0.0.1:9101", "127.0.0.2:9102"));
  EXPECT_EQ(GetName(kTransferGray).status().message(), "shortname to zk node empty");
  EXPECT_EQ(ActiveWatchTasksForTest(), 2u);

  // A change of a child's data fires no watch; the refresh round picks it up.
  ASSERT_EQ(reg.Set(tsvc + "/t1", NodeData("127.0.0.1", 9009)), ZOK);
  const NameTable table = BuildNameTable(*core::Config());
  refreshNames(table);
  EXPECT_THAT(addrs(kTransferNs), ElementsAre("127.0.0.1:9009"));

  // The refresh reads zk anew: an unusable text fails the round and the cache stays.
  core::UpdateConfig([](core::GlobalConfig& c) { c.zk = ""; });
  refreshNames(table);
  EXPECT_THAT(addrs(kTransferNs), ElementsAre("127.0.0.1:9009"));
}

TEST_F(NameServiceTest, StoppedServerKeepsListEndsChainAndRefreshRecovers) {
  PrivateZkServer server;
  if (!server.available()) GTEST_SKIP() << "AGENT_ZK_SCRIPT is not set";
  const int port = server.Start();
  ASSERT_GT(port, 0);
  const std::string hosts = server.Hosts();
  const std::string svc = "/svc/transfer";
  {
    // Persistent instance nodes, so the restarted server still has them.
    ZkTestClient reg(hosts);
    ASSERT_TRUE(reg.ok());
    ASSERT_EQ(reg.EnsurePath(svc + "/a"), ZOK);
    ASSERT_EQ(reg.Set(svc + "/a", NodeData("127.0.0.1", 7001)), ZOK);
  }
  core::GlobalConfig cfg;
  cfg.zk = hosts;
  cfg.transfer.ns = svc;
  cfg.heartbeat.ns = "/svc/heartbeat";
  core::SetConfig(cfg);
  InitNameService(timer_);
  ASSERT_THAT(addrs(kTransferNs), ElementsAre("127.0.0.1:7001"));
  EXPECT_EQ(ActiveWatchTasksForTest(), 2u)
      << "the transfer children and the creation of the missing heartbeat path are watched";

  server.Stop();
  // The session gives up, the watch task's fetch fails and the chain ends.
  EXPECT_TRUE(Eventually([] { return ActiveWatchTasksForTest() == 0; }, 20s));
  EXPECT_TRUE(log().Contains("cat watcher {Type:EventNotWatching State:StateDisconnected"));
  // Lookups keep the last list.
  EXPECT_EQ(*GetInstance(kTransferNs), std::make_pair(std::string("127.0.0.1"), 7001u));

  ASSERT_EQ(server.Start(port), port);
  {
    ZkTestClient reg(hosts);
    ASSERT_TRUE(reg.ok());
    ASSERT_EQ(reg.EnsurePath(svc + "/b"), ZOK);
    ASSERT_EQ(reg.Set(svc + "/b", NodeData("127.0.0.1", 7002)), ZOK);
  }
  // Without a watch nothing changes until the refresh round.
  EXPECT_THAT(addrs(kTransferNs), ElementsAre("127.0.0.1:7001"));
  refreshNames(BuildNameTable(*core::Config()));
  EXPECT_THAT(addrs(kTransferNs), UnorderedElementsAre("127.0.0.1:7001", "127.0.0.1:7002"));
  EXPECT_EQ(ActiveWatchTasksForTest(), 0u);
}

TEST(NameRetryPauseTest, DoublesFromFiveSecondsUpToAMinute) {
  const std::pair<int, int64_t> cases[] = {{1, 5},  {2, 10}, {3, 20},      {4, 40},
                                           {5, 60}, {6, 60}, {1000000, 60}};
  for (auto [failures, seconds] : cases) {
    EXPECT_EQ(NameRetryPause(failures).count(), seconds) << failures << " failures";
  }
}

TEST_F(NameServiceTest, ZooKeeperDownAtStartIsFoundSoonAfterItReturns) {
  PrivateZkServer server;
  if (!server.available()) GTEST_SKIP() << "AGENT_ZK_SCRIPT is not set";
  const int port = server.Start();
  ASSERT_GT(port, 0);
  const std::string hosts = server.Hosts();
  server.Stop();

  core::GlobalConfig cfg;
  cfg.zk = hosts;
  cfg.transfer.ns = "/svc/transfer";
  cfg.heartbeat.ns = "/svc/heartbeat";
  core::SetConfig(cfg);
  SetZkConnectTimeoutForTest(500ms);  // each failed round waits out the connect limit
  common::FakeMonoClock clock;
  common::Timer timer(clock);  // unstarted: passes run in RunDue
  InitNameService(timer);
  EXPECT_TRUE(addrs(kTransferNs).empty());

  // Still down at the first retry: the pause doubles.
  clock.Advance(5s);
  EXPECT_EQ(timer.RunDue(), 1u);
  EXPECT_TRUE(addrs(kTransferNs).empty());

  ASSERT_EQ(server.Start(port), port);
  {
    ZkTestClient reg(hosts);
    ASSERT_TRUE(reg.ok());
    ASSERT_EQ(reg.EnsurePath("/svc/transfer/a"), ZOK);
    ASSERT_EQ(reg.Set("/svc/transfer/a", NodeData("127.0.0.1", 7001)), ZOK);
    ASSERT_EQ(reg.EnsurePath("/svc/heartbeat"), ZOK);
  }
  clock.Advance(9s);
  EXPECT_EQ(timer.RunDue(), 0u) << "the second pause is 10 s";
  clock.Advance(1s);
  EXPECT_EQ(timer.RunDue(), 1u);
  EXPECT_THAT(addrs(kTransferNs), ElementsAre("127.0.0.1:7001"));

  // Found: back to the refresh period.
  clock.Advance(60s);
  EXPECT_EQ(timer.RunDue(), 0u);
  clock.Advance(240s);
  EXPECT_EQ(timer.RunDue(), 1u);
  StopNameServiceForTest();
  SetZkConnectTimeoutForTest(10s);
}

}  // namespace
}  // namespace agent::transport
