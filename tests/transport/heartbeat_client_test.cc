// The heartbeat calls and the three heartbeat tasks against the in-process back end on loopback:
// what each call sends and returns, its log lines, its failures, and the tasks driven on an
// unstarted timer over a fake clock.
#include "src/transport/heartbeat_client.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/common/clock.h"
#include "src/common/mono_clock.h"
#include "src/common/tasks.h"
#include "src/common/uuid.h"
#include "src/core/config.h"
#include "src/core/gauges.h"
#include "src/core/klog_conf.h"
#include "src/core/transfer_stats.h"
#include "src/transport/grpc_pool.h"
#include "src/transport/hash_ring.h"
#include "src/transport/heartbeat_tasks.h"
#include "src/transport/name_service.h"
#include "tests/support/log_capture.h"
#include "tests/transport/name_cache_util.h"
#include "tools/backend/backend.h"

namespace agent::transport {
namespace {

using backend::Backend;
using backend::Method;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// Used as the configured address, as the ring key and as the ip argument of the calls;
// registerServers predicts the right owner only while these agree.
constexpr char kHostIp[] = "127.0.0.9";
// A distinctive text that the log checks search for, so its absence shows the configured token was
// not written out.
constexpr char kToken[] = "secret-token-4711";

// Runs two servers, so that a call sent to the wrong one shows up in other_. The pool, the names,
// the counters, the configuration and the rule cache are process-wide and have to be put back
// between tests.
class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* b : {&a_, &b_}) {
      auto started = Backend::Start();
      ASSERT_TRUE(started.ok()) << started.status();
      *b = *std::move(started);
    }
    configure(5, 0);
    reset();
    // reset() does not touch the rule cache, so it is emptied here and each test starts without
    // rules.
    core::KlogConfPointer().Store({});
  }
  void TearDown() override { reset(); }

  // Besides SetUp and TearDown, the failure test calls this between its cases: without it the
  // pooled connection and the creation count of one case would carry over into the next.
  static void reset() {
    ResetNameContainerForTest();
    ResetGrpcCacheForTest(HbsGrpcCache());
    core::ResetTransferStatsForTest();
  }

  // Replaces the whole configuration, so fields not set here fall back to their defaults. A
  // timeout of 0 makes a call miss its deadline at once, and an alive interval of 0 means the 60
  // second default.
  static void configure(int64_t timeout, int64_t aliveInterval) {
    core::GlobalConfig cfg;
    cfg.ip = kHostIp;
    cfg.heartbeat.timeout = timeout;
    cfg.heartbeat.alive_interval = aliveInterval;
    // The heartbeat checks need the token only as something that must not appear in the log.
    cfg.transfer.token = kToken;
    cfg.transfer.token_set = true;
    core::SetConfig(cfg);
  }

  // Registers both servers; returns the one the ring assigns to this host.
  Backend* registerServers() {
    registerNames(kHeartbeatNs, {a_->addr(), b_->addr()});
    // Predicts the owner with a ring of its own over the same two addresses. The ports change from
    // run to run, so the owner cannot be written down in advance.
    HashRing ring;
    ring.Add(a_->addr());
    ring.Add(b_->addr());
    auto owner = ring.Get(kHostIp);
    EXPECT_TRUE(owner.ok());
    owner_ = *owner == a_->addr() ? a_.get() : b_.get();
    other_ = owner_ == a_.get() ? b_.get() : a_.get();
    return owner_;
  }

  // Builds the same message for the same n, so a test can set rules(2) on the server and compare
  // the answer with a second rules(2). Ids and names count from 1: the second rule is "oom-2".
  static orbis3::KernelLogConfResponse rules(int n) {
    orbis3::KernelLogConfResponse r;
    for (int i = 1; i <= n; ++i) {
      auto* c = r.add_klogconfs();
      c->set_id(i);
      c->set_name("oom-" + std::to_string(i));
      c->set_content("content " + std::to_string(i));
      // Set to a non-default value so that its absence from the logged JSON is a real omission.
      c->set_modifytime(99);
      c->set_shortname("s" + std::to_string(i));
    }
    r.set_sessionid("klog-session");
    return r;
  }

  std::unique_ptr<Backend> a_;
  std::unique_ptr<Backend> b_;
  // Non-owning views of a_ and b_, null until registerServers() has run; tests must call it before
  // using them.
  Backend* owner_ = nullptr;
  Backend* other_ = nullptr;
};

TEST_F(HeartbeatTest, EachCallSendsItsFieldsToTheRingOwnerAndReturnsTheAnswer) {
  testing::LogCapture log;
  registerServers();
  orbis3::MonitorItemsResponse items;
  auto* item = items.add_monitoritems();
  item->set_id(7);
  item->set_scriptname("disk.sh");
  items.add_monitorports(8080);
  items.set_sessionid("items-session");
  owner_->SetMonitorItems(items);
  owner_->SetKernelLogConf(rules(2));

  // `before` and `after` bracket the calls. Timestamps are whole seconds, so the checks below
  // allow equality at both ends.
  const int64_t before = common::NowUnix();
  auto plugins = MinePlugins(kHostIp);
  ASSERT_TRUE(plugins.ok()) << plugins.status();
  EXPECT_EQ(plugins->SerializeAsString(), items.SerializeAsString()) << "returned unchanged";

  auto alive = MineHeartbeatAlive(42, kHostIp);
  ASSERT_TRUE(alive.ok()) << alive.status();
  EXPECT_EQ(alive->count(), 42);
  EXPECT_EQ(alive->ip(), kHostIp);

  auto klog = MineKernelLogKeywords(kHostIp);
  ASSERT_TRUE(klog.ok()) << klog.status();
  EXPECT_EQ(klog->SerializeAsString(), rules(2).SerializeAsString());

  ASSERT_TRUE(ReportVersion(kHostIp, "2.4.3").ok());
  const int64_t after = common::NowUnix();

  auto itemReqs = owner_->MonitorItemsRequests();
  ASSERT_EQ(itemReqs.size(), 1u);
  EXPECT_EQ(itemReqs[0].ip(), kHostIp);
  auto aliveReqs = owner_->HeartbeatAlives();
  ASSERT_EQ(aliveReqs.size(), 1u);
  EXPECT_EQ(aliveReqs[0].ip(), kHostIp);
  EXPECT_EQ(aliveReqs[0].count(), 42);
  EXPECT_GE(aliveReqs[0].timestamp(), before);
  EXPECT_LE(aliveReqs[0].timestamp(), after);
  auto klogReqs = owner_->KernelLogConfs();
  ASSERT_EQ(klogReqs.size(), 1u);
  EXPECT_EQ(klogReqs[0].ip(), kHostIp);
  EXPECT_GE(klogReqs[0].timestamp(), before);
  EXPECT_LE(klogReqs[0].timestamp(), after);
  auto versionReqs = owner_->ReportVersions();
  ASSERT_EQ(versionReqs.size(), 1u);
  EXPECT_EQ(versionReqs[0].ip(), kHostIp);
  EXPECT_EQ(versionReqs[0].version(), "2.4.3");
  // A set drops duplicates, so four entries prove that the four calls used four different session
  // ids.
  std::set<std::string> sessions{itemReqs[0].sessionid(), aliveReqs[0].sessionid(),
                                 klogReqs[0].sessionid(), versionReqs[0].sessionid()};
  EXPECT_EQ(sessions.size(), 4u) << "a new session per call";
  for (const auto& s : sessions) EXPECT_TRUE(common::IsUUIDv4(s)) << s;

  for (Method m : {Method::kMonitorItems, Method::kHeartbeatAlive, Method::kKernelLogConf,
                   Method::kReportVersion}) {
    EXPECT_EQ(other_->Calls(m), 0);
  }
  // One connection, made once and handed back after every call.
  EXPECT_THAT(GetConnNums(HbsGrpcCache()), ElementsAre(Pair(owner_->addr(), 1)));
  // Four calls with a single dial: each one handed the connection back before the next asked for
  // it. The same number must appear in the exported gauge text.
  EXPECT_EQ(core::HbsCreateGrpcConnections.load(), 1);
  EXPECT_THAT(core::SerializeGauges(),
              HasSubstr("heartbeat_connections_create{connections=\"HbsCreate\"} 1"));

  // Shared by request and response lines; the leading blank separates it from "to" or "from".
  const std::string to = " hbs " + owner_->addr() + ",body: ";
  std::string text = log.Text();
  // The raw strings hold literal backslashes because the body is logged as a quoted string with
  // its inner quotes escaped.
  EXPECT_THAT(text,
              HasSubstr("[DEBUG][grpc][MinePlugins] request to" + to + R"("Ip:\"127.0.0.9\")"));
  // Requests and answers are quoted.
  EXPECT_THAT(text, HasSubstr("[INFO][grpc][MinePlugins] response from" + to +
                              R"("MonitorItems:{Id:7 ScriptName:\"disk.sh\"} MonitorPorts:8080 )"
                              R"(SessionId:\"items-session\"")"));
  // Alive and rule bodies are logged as JSON, plugin and version bodies in protobuf-like text. The
  // expected text stops where the random session id begins.
  EXPECT_THAT(text, HasSubstr("[DEBUG][grpc][MineHeartbeatAlive] request to" + to +
                              R"("{\"Ip\":\"127.0.0.9\",\"SessionId\":\")"));
  EXPECT_THAT(text, HasSubstr("[INFO][grpc][MineHeartbeatAlive] response from" + to +
                              R"("{\"Ip\":\"127.0.0.9\",\"Count\":42,\"TimeStamp\":)"));
  EXPECT_THAT(text, HasSubstr("[DEBUG][grpc][MineKernelLogKeywords] request to" + to +
                              R"("{\"Ip\":\"127.0.0.9\",\"SessionId\":\")"));
  EXPECT_THAT(text, HasSubstr("[INFO][grpc][MineKernelLogKeywords] response from" + to +
                              R"("{\"Items\":[{\"Id\":1,\"Name\":\"oom-1\",\"Content\":\"content )"
                              R"(1\",\"ShortName\":\"s1\"},)"));
  EXPECT_THAT(text, Not(HasSubstr("ModifyTime")));
  EXPECT_THAT(text, HasSubstr("[DEBUG][grpc][ReportVersion] request to" + to +
                              R"("Ip:\"127.0.0.9\" Version:\"2.4.3\" SessionId:\")"));
  EXPECT_THAT(text,
              HasSubstr("[DEBUG][grpc][ReportVersion] response from" + to + R"("SessionId:\")"));
  EXPECT_THAT(text, Not(HasSubstr(kToken)));
}

// Every call fails the same ways: no server known (nothing sent), the deadline (heartbeat.timeout
// 0), the server gone. The failure is logged with the address and the error text, and the
// connection goes back to the pool.
TEST_F(HeartbeatTest, FailuresAreReturnedAndLoggedPerCall) {
  struct Case {
    // Compared verbatim, including the missing blank after the bracket in the MineHeartbeatAlive
    // line.
    const char* failLine;  // the failure line up to the address
    std::function<absl::Status()> call;
  };
  const std::vector<Case> cases = {
      {"[grpc][MinePlugins] sync my plugins from hbs ",
       [] { return MinePlugins(kHostIp).status(); }},
      {"[grpc][MineHeartbeatAlive]get response from hbs ",
       [] { return MineHeartbeatAlive(1, kHostIp).status(); }},
      {"[grpc][MineKernelLogKeywords] get response from hbs ",
       [] { return MineKernelLogKeywords(kHostIp).status(); }},
      {"[grpc][ReportVersion] report version to hbs ",
       [] { return ReportVersion(kHostIp, "2.4.3"); }},
  };
  // Each case takes one call through four stages in order: no server registered, deadline missed,
  // error from the server, success. The last stage depends on the connection made in the second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failLine);
    reset();
    configure(5, 0);
    // A new capture per case, so that a line logged for an earlier call cannot satisfy the checks.
    testing::LogCapture log;

    absl::Status none = c.call();
    EXPECT_FALSE(none.ok());
    EXPECT_THAT(log.Text(), HasSubstr("get hbs connection failed: " + std::string(none.message())));
    // The lookup fails before any dial, so not even an empty entry appears.
    EXPECT_THAT(GetConnNums(HbsGrpcCache()), ::testing::IsEmpty());

    registerServers();
    // Servers are known now but the deadline has already passed. The connection is still dialled
    // here, and it is the one counted at the end of the case.
    configure(0, 0);
    absl::Status late = c.call();
    EXPECT_EQ(late.code(), absl::StatusCode::kDeadlineExceeded) << late;
    EXPECT_THAT(log.Text(),
                HasSubstr(c.failLine + owner_->addr() + " failed: \"Deadline Exceeded\""));

    configure(5, 0);
    // The loop does not know which method c.call uses, so all four are told to fail once. ClearAll
    // afterwards keeps the three unused failures away from later calls.
    owner_->FailWith(Method::kMonitorItems, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), 1);
    owner_->FailWith(Method::kHeartbeatAlive, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"),
                     1);
    owner_->FailWith(Method::kKernelLogConf, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"),
                     1);
    owner_->FailWith(Method::kReportVersion, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"),
                     1);
    absl::Status down = c.call();
    EXPECT_EQ(down.code(), absl::StatusCode::kUnavailable) << down;
    EXPECT_THAT(log.Text(), HasSubstr(c.failLine + owner_->addr() + " failed: "));
    owner_->ClearAll();

    EXPECT_TRUE(c.call().ok()) << "the same connection serves the next call";
    EXPECT_THAT(GetConnNums(HbsGrpcCache()), ElementsAre(Pair(owner_->addr(), 1)));
    // Still one dial after three calls that reached the pool. A missed deadline or an UNAVAILABLE
    // status sent by the server says nothing bad about the channel itself, so hand-back keeps it.
    EXPECT_EQ(core::HbsCreateGrpcConnections.load(), 1);
    EXPECT_THAT(log.Text(), Not(HasSubstr(kToken)));
  }
}

TEST_F(HeartbeatTest, ServerThatStopsServingFailsTheCall) {
  testing::LogCapture log;
  registerServers();
  // Leaves an idle connection in the pool, so the second call starts on one that worked a moment
  // ago.
  ASSERT_TRUE(MineHeartbeatAlive(1, kHostIp).ok());
  owner_->Shutdown();
  auto r = MineHeartbeatAlive(2, kHostIp);
  // The status code is left open, because a stopped server can show up as a refused connection or
  // as a missed deadline.
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(log.Contains("[grpc][MineHeartbeatAlive]get response from hbs " + owner_->addr() +
                           " failed: "));
}

// The tasks run on an unstarted timer over a fake clock: the test moves time and runs what is
// due on its own thread.
class HeartbeatTaskTest : public HeartbeatTest {
 protected:
  // Moves the clock by `d` one second at a time, running what falls due; returns the passes run.
  size_t advance(std::chrono::seconds d) {
    // Counts passes over all tasks on the timer, not per task. Stepping by one second lets a task
    // that re-arms itself fall due again within the same call: three tries in three seconds return
    // 3.
    size_t ran = 0;
    for (int64_t i = 0; i < d.count(); ++i) {
      clock_.Advance(std::chrono::seconds(1));
      ran += timer_.RunDue();
    }
    return ran;
  }

  // Drives the timer only. The wall clock behind common::Now is separate, and tests that need it
  // to move install their own.
  common::FakeMonoClock clock_;
  // Declared after clock_ because members are built in declaration order and the timer is
  // constructed from the clock.
  common::Timer timer_{clock_};
};

TEST_F(HeartbeatTaskTest, AliveCountsRiseThroughFailuresAndResetAfterTheLimit) {
  testing::LogCapture log;
  registerServers();
  configure(5, 0);  // 0: every 60 seconds
  // Starting one below the limit makes the first signal carry the limit itself, 518400. At one
  // signal a minute that count would otherwise take 360 days to reach.
  cron::UpdateHeartbeatAlive(timer_, cron::kAliveCountLimit - 1);

  EXPECT_EQ(timer_.RunDue(), 0u);
  EXPECT_EQ(advance(std::chrono::seconds(59)), 0u) << "the first signal one interval after start";
  EXPECT_EQ(advance(std::chrono::seconds(1)), 1u);
  owner_->FailWith(Method::kHeartbeatAlive, grpc::Status(grpc::StatusCode::INTERNAL, "boom"), 1);
  EXPECT_EQ(advance(std::chrono::seconds(60)), 1u);
  EXPECT_EQ(advance(std::chrono::seconds(60)), 1u);

  std::vector<int64_t> counts;
  for (const auto& r : owner_->HeartbeatAlives()) counts.push_back(r.count());
  // The first signal reaches the limit and the count restarts from 0, so the next two carry 1 and
  // 2. The signal with count 1 is the one told to fail; the server recorded it, and its number is
  // not sent again.
  EXPECT_THAT(counts, ElementsAre(cron::kAliveCountLimit, 1, 2)) << "a failed call uses its count";

  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[INFO][cron][UpdateHeartbeatAlive] Count 518400 alive signal got "
                              "response, timestamp: "));
  // The interval is logged in nanoseconds: 60 seconds is 60000000000.
  EXPECT_THAT(text, HasSubstr(", duration:60000000000\n"));
  const std::string reset =
      "[INFO][cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!";
  ASSERT_THAT(text, HasSubstr(reset));
  // The first and the last occurrence coincide, so there is exactly one.
  EXPECT_EQ(text.find(reset), text.rfind(reset)) << "logged once";
  EXPECT_THAT(text, HasSubstr("[ERROR][cron][UpdateHeartbeatAlive] Update heartbeat alive failed "
                              "in count 1: "));
  EXPECT_THAT(text, HasSubstr("Count 2 alive signal got response"));
}

TEST_F(HeartbeatTaskTest, AliveIntervalFollowsTheConfiguration) {
  registerServers();
  configure(5, 7);
  cron::UpdateHeartbeatAlive(timer_);
  // With an interval of 7 nothing is due after 6 seconds; signals go out at seconds 7 and 14.
  // Without a start argument the first one carries count 1.
  EXPECT_EQ(advance(std::chrono::seconds(6)), 0u);
  EXPECT_EQ(advance(std::chrono::seconds(1)), 1u);
  EXPECT_EQ(advance(std::chrono::seconds(7)), 1u);
  ASSERT_EQ(owner_->HeartbeatAlives().size(), 2u);
  EXPECT_EQ(owner_->HeartbeatAlives()[0].count(), 1);
}

TEST_F(HeartbeatTaskTest, RulesTaskSetsTheCacheAndTheFlagOnlyWithRules) {
  // This clock starts at the present time and then stands still until the test moves it; advance()
  // does not affect it.
  std::atomic<common::TimePoint> wall = common::Now();
  common::SetClockForTest([&wall] { return wall.load(); });
  testing::LogCapture log;
  // Set beforehand so that the clearing at task start can be observed.
  core::KlogConfInited().Set(true);
  registerServers();
  owner_->SetKernelLogConf(orbis3::KernelLogConfResponse());  // no rules
  cron::UpdateKlogConf(timer_);
  EXPECT_FALSE(core::KlogConfInited().Get()) << "cleared when the task starts";

  // Unlike the alive task, which waits one interval, this one is due before the clock has moved.
  // Later fetches come 300 seconds apart.
  EXPECT_EQ(timer_.RunDue(), 1u) << "the first fetch at once";
  EXPECT_FALSE(core::KlogConfInited().Get());
  EXPECT_TRUE(core::KlogConfPointer().Load()->GetItems().empty());
  EXPECT_TRUE(
      log.Contains("[ERROR][cron][UpdataKlogConf] klog config answer holds no rule, count:1\n"));

  owner_->SetKernelLogConf(rules(2));
  EXPECT_EQ(advance(std::chrono::seconds(299)), 0u);
  EXPECT_EQ(advance(std::chrono::seconds(1)), 1u);
  EXPECT_TRUE(core::KlogConfInited().Get());
  auto held = core::KlogConfPointer().Load();
  ASSERT_EQ(held->GetItems().size(), 2u);
  EXPECT_EQ(held->GetItems()[1].Name, "oom-2");
  EXPECT_EQ(held->GetItems()[1].ShortName, "s2");
  // The leading 2 is the number of rules; count:2 is the round, and the empty first answer used up
  // count 1.
  EXPECT_TRUE(log.Contains("[DEBUG][cron][UpdataKlogConf] 2 klog config updated, count:2\n"));

  // An empty answer and a failure keep the rules and the flag. (A minute on, so that the log
  // does not hold the line back as a repeat of the first round's.)
  wall = wall.load() + std::chrono::seconds(61);
  owner_->SetKernelLogConf(orbis3::KernelLogConfResponse());
  EXPECT_EQ(advance(std::chrono::seconds(300)), 1u);
  owner_->FailWith(Method::kKernelLogConf, grpc::Status(grpc::StatusCode::INTERNAL, "boom"), 1);
  EXPECT_EQ(advance(std::chrono::seconds(300)), 1u);
  EXPECT_TRUE(core::KlogConfInited().Get());
  // Rounds 3 and 4 brought no rules, so the two from round 2 stay in use and the flag stays set.
  EXPECT_EQ(core::KlogConfPointer().Load()->GetItems().size(), 2u);
  EXPECT_TRUE(log.Contains("holds no rule, count:3\n"));
  EXPECT_TRUE(log.Contains("[ERROR][cron][UpdataKlogConf] klog config update failed in count 4: "));
  EXPECT_EQ(owner_->Calls(Method::kKernelLogConf), 4);
  // The installed lambda refers to the local `wall`, and the fixture's TearDown does not touch the
  // clock, so the override has to be removed here.
  common::SetClockForTest(nullptr);
}

// No heartbeat server registered is a lasting state: the first failing call logs it with its
// own lines, the calls that keep failing for the same reason (the version report retries every
// second) log nothing, and once a server answered its absence is logged again.
TEST_F(HeartbeatTaskTest, AnUnregisteredServiceIsLoggedWhenItBeginsNotAtEveryCall) {
  std::atomic<common::TimePoint> wall = common::Now();
  common::SetClockForTest([&wall] { return wall.load(); });
  testing::LogCapture log;
  // One object is passed to all the rounds below, which lets a round tell a lasting absence of
  // rules from a new one.
  core::SteadyCondition noRules;
  // Counts the occurrences of "[ERROR]" captured so far. The search resumes at p + 1, so each one
  // is counted once.
  auto errors = [&] {
    const std::string text = log.Text();
    int n = 0;
    for (size_t p = text.find("[ERROR]"); p != std::string::npos; p = text.find("[ERROR]", p + 1))
      ++n;
    return n;
  };

  cron::ReportVersion(timer_);
  cron::UpdateHeartbeatAlive(timer_);
  // The rules round is called directly, so the test picks the round number and sees the result:
  // the number of rules stored, 0 on failure.
  EXPECT_EQ(cron::updateKlogConfOnce(1, noRules), 0);
  const int first = errors();
  EXPECT_EQ(first, 3) << log.Text();  // the lend, the call's connection line and the round's line
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][grpc][GetOneHbsConn] get service addr failed"));
  // The version task retries each second, which alone makes 120 passes; the alive task adds one a
  // minute. None of these failures may raise the error count.
  EXPECT_GE(advance(std::chrono::seconds(120)), 120u);
  EXPECT_EQ(cron::updateKlogConfOnce(2, noRules), 0);
  EXPECT_EQ(errors(), first) << log.Text();

  registerServers();
  owner_->SetKernelLogConf(rules(1));
  // A server that answers ends the lasting state. Without this successful round the failure in
  // round 4 would be more of the same and stay silent.
  EXPECT_EQ(cron::updateKlogConfOnce(3, noRules), 1);
  ResetNameContainerForTest();  // the servers leave
  // A minute later, so that the log does not hold the same lines back as repeats.
  wall = wall.load() + std::chrono::seconds(61);
  EXPECT_EQ(cron::updateKlogConfOnce(4, noRules), 0);
  EXPECT_EQ(errors(), first + 3) << log.Text();
  common::SetClockForTest(nullptr);
}

TEST_F(HeartbeatTaskTest, VersionIsReportedThreeTimesTenMinutesApartThenTheTaskEnds) {
  testing::LogCapture log;
  registerServers();
  // The first two tries fail, so the first success comes on the third.
  owner_->FailWith(Method::kReportVersion, grpc::Status(grpc::StatusCode::UNAVAILABLE, "no"), 2);
  cron::ReportVersion(timer_);
  // Size counts the tasks still on the timer; the drop from 1 to 0 further down shows that the
  // task removed itself.
  EXPECT_EQ(timer_.Size(), 1u);

  EXPECT_EQ(timer_.RunDue(), 0u);
  EXPECT_EQ(advance(std::chrono::seconds(3)), 3u) << "a try each second until the first success";
  EXPECT_EQ(owner_->Calls(Method::kReportVersion), 3);
  // After a success the wait changes from one second to 600, so nothing is due at 599.
  EXPECT_EQ(advance(std::chrono::seconds(599)), 0u);
  EXPECT_EQ(advance(std::chrono::seconds(1)), 1u) << "the second report after the pause";
  EXPECT_EQ(advance(std::chrono::seconds(600)), 1u);
  // Two failed tries and three successful reports make five calls, at seconds 1, 2, 3, 603 and
  // 1203.
  EXPECT_EQ(owner_->Calls(Method::kReportVersion), 5);
  EXPECT_FALSE(log.Contains("Report version success"));
  EXPECT_EQ(timer_.Size(), 1u);

  // The pass at second 1803 sends nothing: it finds three successes, logs the line and ends the
  // task, so the call count stays at 5.
  EXPECT_EQ(advance(std::chrono::seconds(600)), 1u) << "the third success is counted and ends";
  EXPECT_EQ(timer_.Size(), 0u);
  EXPECT_TRUE(log.Contains("[INFO][cron][ReportVersion] Report version success"));
  EXPECT_EQ(advance(std::chrono::seconds(1200)), 0u);
  EXPECT_EQ(owner_->Calls(Method::kReportVersion), 5);
  // The test hands the task neither value; both must come from the agent itself, the address from
  // the configuration.
  for (const auto& r : owner_->ReportVersions()) {
    EXPECT_EQ(r.version(), "2.4.3");
    EXPECT_EQ(r.ip(), kHostIp);
  }
}

}  // namespace
}  // namespace agent::transport
