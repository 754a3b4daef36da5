// The shared unary-call path against the in-process back end on loopback: a heartbeat-service
// call over the heartbeat pool (the ring picks the server), the log-level gate, and the hand-back
// of the connection on the ways out that the transfer calls do not reach.
#include "src/transport/unary_call.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/transport/zk_test_util.h"

#include "proto/orbis3.grpc.pb.h"
#include "src/core/config.h"
#include "src/core/gauges.h"
#include "src/core/transfer_stats.h"
#include "src/transport/hash_ring.h"
#include "src/transport/name_service.h"
#include "src/transport/wire_json.h"
#include "tests/transport/name_cache_util.h"
#include "tools/backend/backend.h"

namespace agent::transport {
namespace {

using backend::Backend;
using backend::Method;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

using AliveRequest = orbis3::HeartbeatAliveRequest;
using AliveResponse = orbis3::HeartbeatAliveResponse;

// Sent as the host's ip and also used as the ring key, so it decides which of the two servers is
// the owner.
constexpr char kHostIp[] = "127.0.0.9";

// Runs two back ends, so that the ring has a real choice and a call to the wrong one is visible.
// Both pools are emptied around each test, because the tests check that a call fills one and
// leaves the other alone.
class UnaryCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* b : {&a_, &b_}) {
      auto started = Backend::Start();
      ASSERT_TRUE(started.ok()) << started.status();
      *b = *std::move(started);
    }
    setTimeout(5);
    ResetNameContainerForTest();
    ResetGrpcCacheForTest(HbsGrpcCache());
    ResetGrpcCacheForTest(GGrpcCache());
    core::ResetTransferStatsForTest();
  }
  void TearDown() override {
    ResetNameContainerForTest();
    ResetGrpcCacheForTest(HbsGrpcCache());
    ResetGrpcCacheForTest(GGrpcCache());
  }

  // Replaces the whole config, so it can be called in the middle of a test. It takes effect at the
  // next call, since alivePlan reads the timeout anew each time.
  void setTimeout(int64_t heartbeatTimeout) {
    core::GlobalConfig cfg;
    cfg.ip = kHostIp;
    cfg.heartbeat.timeout = heartbeatTimeout;
    cfg.transfer.timeout = 5;
    core::SetConfig(cfg);
  }

  // The heartbeat server the ring assigns to this host, and the other one.
  std::pair<Backend*, Backend*> registerHeartbeatServers() {
    registerNames(kHeartbeatNs, {a_->addr(), b_->addr()});
    // Works out the expected owner on a separate ring with the same two addresses and the host ip
    // as key. This relies on the ring giving the same owner for the same members, and spares the
    // tests from fixing which back end it is, as their ports change from run to run.
    HashRing ring;
    ring.Add(a_->addr());
    ring.Add(b_->addr());
    auto owner = ring.Get(kHostIp);
    EXPECT_TRUE(owner.ok());
    return *owner == a_->addr() ? std::pair(a_.get(), b_.get()) : std::pair(b_.get(), a_.get());
  }

  // The shape of a heartbeat call: the pool picks the server, heartbeat.timeout, HbsCreate.
  static CallPlan alivePlan() {
    return CallPlan{
        .source = ConnSource::kRingPooled,
        .pool = &HbsGrpcCache(),
        .connectFailed = "[grpc][MineHeartbeatAlive] get hbs connection failed: %s",
        .countCreated = core::CountHbsConnCreated,
        .timeoutSeconds = core::Config()->heartbeat.timeout,
        .request = {core::kLevelDebug, "[grpc][MineHeartbeatAlive] request to hbs %s,body: %s"},
        .callFailed = "[grpc][MineHeartbeatAlive]get response from hbs %s failed: %s",
        .response = {core::kLevelInfo, "[grpc][MineHeartbeatAlive] response from hbs %s,body: %s"},
    };
  }

  // Makes one heartbeat call. count tells the calls apart and shifts the timestamp, so count 1
  // sends 1700000001. textsMade, if given, goes up once for each log text built, for the request
  // and the answer alike.
  CallResult alive(int64_t count, AliveResponse& resp, int* textsMade = nullptr) {
    AliveRequest req;
    req.set_ip(kHostIp);
    req.set_timestamp(1700000000 + count);
    req.set_count(count);
    CallHooks<AliveRequest, AliveResponse> hooks{
        .requestText =
            [textsMade](const AliveRequest& r) {
              if (textsMade != nullptr) ++*textsMade;
              return RequestLogText(r);
            },
        .responseText =
            [textsMade](const AliveResponse& r) {
              if (textsMade != nullptr) ++*textsMade;
              return RequestLogText(r);
            },
    };
    // The pointer to the stub's member function selects the remote method, while the plan and the
    // hooks hold what differs between callers.
    return UnaryCall(alivePlan(), hooks, &orbis3::HeartBeater::Stub::HeartbeatAlive, req, resp);
  }

  std::unique_ptr<Backend> a_;
  std::unique_ptr<Backend> b_;
};

TEST_F(UnaryCallTest, HeartbeatCallGoesOverTheHeartbeatPoolToTheRingOwner) {
  testing::LogCapture log;
  auto [owner, other] = registerHeartbeatServers();
  for (int64_t count = 1; count <= 2; ++count) {
    AliveResponse resp;
    CallResult r = alive(count, resp);
    ASSERT_TRUE(r.status.ok()) << r.status;
    EXPECT_EQ(r.stage, CallStage::kDone);
    EXPECT_EQ(r.addr, owner->addr());
    EXPECT_EQ(resp.count(), count) << "the answer is the caller's";
  }

  auto sent = owner->HeartbeatAlives();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].ip(), kHostIp);
  EXPECT_EQ(sent[0].count(), 1);
  EXPECT_EQ(sent[0].timestamp(), 1700000001);
  EXPECT_TRUE(common::IsUUIDv4(sent[0].sessionid())) << sent[0].sessionid();
  // The caller left the session empty, and UnaryCall stamped a fresh one on each request.
  EXPECT_NE(sent[0].sessionid(), sent[1].sessionid()) << "a new session per call";
  EXPECT_EQ(other->Calls(Method::kHeartbeatAlive), 0);
  auto peers = owner->Peers(Method::kHeartbeatAlive);
  EXPECT_EQ(peers[0], peers[1]) << "the pooled connection is reused";

  // One connection in the heartbeat pool, under the owner's address, after two calls. The transfer
  // pool and its counter stay untouched.
  EXPECT_THAT(GetConnNums(HbsGrpcCache()), ElementsAre(Pair(owner->addr(), 1)));
  EXPECT_THAT(GetConnNums(GGrpcCache()), IsEmpty());
  EXPECT_EQ(core::HbsCreateGrpcConnections.load(), 1);
  EXPECT_EQ(core::TransferCreateGrpcConnections.load(), 0);
  EXPECT_THAT(core::SerializeGauges(),
              HasSubstr("heartbeat_connections_create{connections=\"HbsCreate\"} 1"));
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[DEBUG][grpc][MineHeartbeatAlive] request to hbs " + owner->addr() +
                              R"(,body: "Ip:\"127.0.0.9\" SessionId:\")"));
  EXPECT_THAT(text, HasSubstr("[INFO][grpc][MineHeartbeatAlive] response from hbs " +
                              owner->addr() + R"(,body: "Ip:\"127.0.0.9\" Count:2)"));
}

TEST_F(UnaryCallTest, HeartbeatFailuresAreLoggedAndTheConnectionIsHandedBack) {
  testing::LogCapture log;
  AliveResponse resp;
  // No server is registered yet, so the call ends at the connect stage, before there is a
  // connection to give back.
  CallResult none = alive(1, resp);
  EXPECT_EQ(none.stage, CallStage::kConnect);
  EXPECT_FALSE(none.status.ok());
  EXPECT_TRUE(log.Contains("[grpc][MineHeartbeatAlive] get hbs connection failed: " +
                           std::string(none.status.message())));

  auto [owner, other] = registerHeartbeatServers();
  // With timeout 0 the deadline has passed before the request can leave. The connection is still
  // made, so the created counter goes to 1 while the server sees no call.
  setTimeout(0);
  CallResult late = alive(2, resp);
  EXPECT_EQ(late.stage, CallStage::kCall);
  EXPECT_EQ(late.status.code(), absl::StatusCode::kDeadlineExceeded) << late.status;
  EXPECT_TRUE(log.Contains("[grpc][MineHeartbeatAlive]get response from hbs " + owner->addr() +
                           " failed: \"Deadline Exceeded\""));
  EXPECT_FALSE(log.Contains("[INFO][grpc][MineHeartbeatAlive] response from hbs"));
  EXPECT_EQ(owner->Calls(Method::kHeartbeatAlive), 0);
  EXPECT_EQ(core::HbsCreateGrpcConnections.load(), 1);

  // A server's error text is quoted in the log: escaped and cut to its first 200 bytes.
  setTimeout(5);
  // The last argument limits the failure to one call, which is why the call after it succeeds
  // without any clearing.
  owner->FailWith(Method::kHeartbeatAlive,
                  grpc::Status(grpc::StatusCode::INTERNAL, "line\n" + std::string(5000, 'x')), 1);
  CallResult refused = alive(3, resp);
  EXPECT_EQ(refused.status.code(), absl::StatusCode::kInternal) << refused.status;
  // The cut counts the bytes before escaping: "line" and the line break make 5, so 195 of the x's
  // fit into 200. The full length given is 5 + 5000 = 5005.
  EXPECT_TRUE(log.Contains(" failed: \"line\\n" + std::string(195, 'x') + "\"... (5005 bytes)\n"))
      << log.Text();
  EXPECT_FALSE(log.Contains("line\nx"));

  // The connection came back to the pool and serves the next call.
  ASSERT_TRUE(alive(4, resp).status.ok());
  // Still 1: neither the missed deadline nor the INTERNAL answer cost the connection, and the
  // later calls were lent the same one.
  EXPECT_EQ(core::HbsCreateGrpcConnections.load(), 1);
  EXPECT_THAT(GetConnNums(HbsGrpcCache()), ElementsAre(Pair(owner->addr(), 1)));
}

TEST_F(UnaryCallTest, LogTextsAreMadeOnlyForEnabledLevels) {
  testing::LogCapture log;
  registerHeartbeatServers();
  // Both texts lie below this level, so the hooks must not run at all. Building a text and then
  // throwing it away would show in made.
  core::SetLogLevel("error");
  int made = 0;
  AliveResponse resp;
  ASSERT_TRUE(alive(1, resp, &made).status.ok());
  EXPECT_EQ(made, 0);
  EXPECT_EQ(log.Text(), "");

  core::SetLogLevel("info");
  ASSERT_TRUE(alive(2, resp, &made).status.ok());
  EXPECT_EQ(made, 1) << "the answer at INFO, not the request at DEBUG";
  EXPECT_FALSE(log.Contains("request to hbs"));
  EXPECT_TRUE(log.Contains("[INFO][grpc][MineHeartbeatAlive] response from hbs"));
}

// A dialled connection is closed when the call ends; the stub and the call context, which hold
// it too, must be gone by then or the close reports it still in use.
TEST_F(UnaryCallTest, DialledConnectionIsClosedCleanlyAfterTheCall) {
  testing::LogCapture log;
  orbis3::TransferRequest req;
  orbis3::TransferResponse resp;
  // The plan names no source and no pool; the differing peers below show that it dials for each
  // call. The resolver takes the configured address.
  CallPlan plan{.resolver = {.configured = a_->addr()}, .timeoutSeconds = 5};
  for (int i = 0; i < 2; ++i) {
    CallResult r = UnaryCall(plan, {}, &orbis3::Transfer::Stub::Update, req, resp);
    ASSERT_TRUE(r.status.ok()) << r.status;
  }
  auto peers = a_->Peers(Method::kUpdate);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_NE(peers[0], peers[1]) << "a connection of its own per call";
  EXPECT_THAT(GetConnNums(GGrpcCache()), IsEmpty());
  EXPECT_FALSE(log.Contains("close err")) << log.Text();
}

// A request the caller refuses to send still gives its connection back, and is never sent.
TEST_F(UnaryCallTest, RefusedRequestHandsTheConnectionBack) {
  orbis3::TransferRequest req;
  orbis3::TransferResponse resp;
  // Set from inside the prepare hook, because the request's state at that moment is what matters.
  bool stamped = false;
  CallHooks<orbis3::TransferRequest, orbis3::TransferResponse> hooks{
      .prepare = [&](orbis3::TransferRequest& r) {
        stamped = common::IsUUIDv4(r.sessionid());
        return absl::InvalidArgumentError("refused");
      }};
  // Both kinds of connection take the same early way out, but the pooled one must be put back and
  // the dialled one must not enter the pool.
  for (ConnSource source : {ConnSource::kPooled, ConnSource::kDialled}) {
    SCOPED_TRACE(static_cast<int>(source));
    CallPlan plan{
        .source = source,
        .pool = &GGrpcCache(),
        .resolver = {.configured = a_->addr()},
        .countCreated = source == ConnSource::kPooled ? core::CountTransferConnCreated : nullptr,
        .timeoutSeconds = 5};
    CallResult r = UnaryCall(plan, hooks, &orbis3::Transfer::Stub::Update, req, resp);
    EXPECT_EQ(r.stage, CallStage::kPrepare);
    EXPECT_EQ(r.status.message(), "refused");
    EXPECT_EQ(r.addr, a_->addr());
    EXPECT_TRUE(stamped) << "the session is stamped before the caller's own fill";
  }
  EXPECT_EQ(a_->Calls(Method::kUpdate), 0);
  // The count of 1 comes from the pooled round alone.
  EXPECT_THAT(GetConnNums(GGrpcCache()), ElementsAre(Pair(a_->addr(), 1)))
      << "the pooled one is back; the dialled one is not pooled";
  // Only the pooled round passes a counting function, so the dialled connection is not counted.
  EXPECT_EQ(core::TransferCreateGrpcConnections.load(), 1);
}

}  // namespace
}  // namespace agent::transport
