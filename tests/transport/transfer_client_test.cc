// The transfer client against the in-process back end on loopback: exact request contents,
// pooled reuse for Update and fresh connections for the other calls, every failure path, the
// result records of the upload calls, the counters, and the log (which never shows a token).
#include "src/transport/transfer_client.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/ports.h"

#include "src/common/uuid.h"
#include "src/core/config.h"
#include "src/core/gauges.h"
#include "src/core/log.h"
#include "src/core/transfer_stats.h"
#include "src/transport/grpc_pool.h"
#include "src/transport/name_service.h"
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

// Used as plain text only: it goes into cfg.ip and the record endpoints and is compared with the
// ip the back end received. Connections in these tests go to the back end's own address.
constexpr char kHostIp[] = "127.0.0.9";

int closedPort() { return agent::testing::ClosedLoopbackPort(); }

void registerName(const std::string& shortName, const std::string& addr) {
  auto colon = addr.rfind(':');
  orbis3::NameNodeContent n;
  n.set_ip(addr.substr(0, colon));
  n.set_port(static_cast<uint32_t>(std::stoul(addr.substr(colon + 1))));
  SetNameBatch(shortName, {"/svc/" + shortName + "/" + addr}, {n});
}

// Makes n records that differ by index, so a dropped, swapped or altered one shows up in a
// comparison. Record 1, for example, is "sys.host.test.1" with tags, value 1.5 and timestamp
// 1700000001, while record 0 has empty tags and value 0. With n = 0 the list is empty.
MetricValueList makeValues(int n) {
  MetricValueList out;
  for (int i = 0; i < n; ++i) {
    auto v = std::make_unique<MetricValue>();
    v->set_metric("sys.host.test." + std::to_string(i));
    v->set_endpoint(kHostIp);
    v->set_tags(i % 2 ? "device=sda,mount=/" : "");
    v->set_value(i * 1.5);
    v->set_timestamp(1700000000 + i);
    v->set_metrictype("gauge");
    v->set_frequency(60);
    out.push_back(std::move(v));
  }
  return out;
}

// Builds an uploader's request with ip left unset, so a test can see whether the client fills it;
// passing "" as the session does the same for the session id. The records are copied into the
// request, since the temporary list is destroyed after the loop.
orbis3::TransferRequest uploadRequest(int n, std::string token, std::string session = "s-1") {
  orbis3::TransferRequest r;
  r.set_token(std::move(token));
  r.set_sessionid(std::move(session));
  for (auto& v : makeValues(n)) *r.add_metricvalues() = *v;
  return r;
}

// Gives "<absent>" both for a key that is not there and for one that holds a number. A comparison
// with "" therefore passes only when the key exists and its text is really empty.
std::string textOf(const UploadResult& r, const std::string& key) {
  auto it = r.find(key);
  if (it == r.end() || !std::holds_alternative<std::string>(it->second)) return "<absent>";
  return std::get<std::string>(it->second);
}

// Gives each test its own back end and log capture, and brings the process-wide state to a known
// start: the config, the name container, the connection pool and the counters. The tests check
// exact counter values and pool contents, so anything left by an earlier test would break them.
class TransferClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The back end has to run first, because setConfig reads its address. A failed assertion here
    // returns from SetUp before backend_ is set.
    auto b = Backend::Start();
    ASSERT_TRUE(b.ok()) << b.status();
    backend_ = std::move(*b);
    log_ = std::make_unique<agent::testing::LogCapture>();
    setConfig([](core::GlobalConfig&) {});
    ResetNameContainerForTest();
    // A connection left by an earlier test leads to that test's back end, which is gone by now,
    // and would also upset the counts of created connections.
    ResetGrpcCacheForTest(GGrpcCache());
    core::ResetTransferStatsForTest();
  }
  void TearDown() override {
    // backend_ is destroyed with the fixture, after TearDown, so the pooled connections are
    // dropped while the back end object still exists.
    log_.reset();
    ResetNameContainerForTest();
    ResetGrpcCacheForTest(GGrpcCache());
  }

  // The defaults of these tests (transfer.addr at the back end, 5-second deadline), then `edit`.
  void setConfig(const std::function<void(core::GlobalConfig&)>& edit) {
    // Starts from a default config at each call, so edits do not add up: a second call drops what
    // the first one edited. setConfig with an empty edit is thus the way back to the defaults of
    // these tests.
    core::GlobalConfig cfg;
    cfg.ip = kHostIp;
    cfg.transfer.addr = backend_->addr();
    cfg.transfer.timeout = 5;
    edit(cfg);
    core::SetConfig(cfg);
  }

  std::string logText() { return log_->Text(); }

  std::unique_ptr<Backend> backend_;
  std::unique_ptr<agent::testing::LogCapture> log_;
};

TEST_F(TransferClientTest, UpdateSendsTheBatchAsItIsAndLeavesItIntact) {
  auto values = makeValues(3);
  std::vector<MetricValue*> before;
  // Keeps the raw pointers so that the check after the call can tell the caller's own objects from
  // equal copies put in their place.
  for (auto& v : values) before.push_back(v.get());
  // The first argument is the number of rejected records and the second the latency the back end
  // reports; 17 must turn up in both latency gauges below.
  backend_->SetTransferAnswer(0, 17);

  ASSERT_TRUE(Update(values, 0).ok());

  auto got = backend_->Updates();
  ASSERT_EQ(got.size(), 1u);
  const auto& req = got[0];
  EXPECT_EQ(req.ip(), kHostIp);
  EXPECT_TRUE(common::IsUUIDv4(req.sessionid())) << req.sessionid();
  // The test config sets no token, so this is what the client sends when none is configured.
  EXPECT_EQ(req.token(), "7314062950");
  ASSERT_EQ(req.metricvalues_size(), 3);
  for (int i = 0; i < 3; ++i) {
    // Comparing the serialized bytes covers the whole record at once, whichever fields it has.
    // Reading values after the call also shows that the batch was not emptied by sending it.
    EXPECT_EQ(req.metricvalues(i).SerializeAsString(), values[i]->SerializeAsString());
    EXPECT_EQ(values[i].get(), before[i]) << "the caller keeps its own records";
  }
  // The counter goes up by records, not by calls: one call with three records gives 3.
  EXPECT_EQ(core::TransferSuccessNum.load(), 3);
  EXPECT_EQ(core::TransferCurrentLatency.load(), 17);
  EXPECT_EQ(core::TransferMaxLatency.load(), 17);
}

// Latencies 9, 4 and 4 are answered in turn, so the current latency must end at 4 while the
// maximum stays at 9. The third call passes 1 as its attempt number to show that a later attempt
// borrows from the same pool.
TEST_F(TransferClientTest, UpdateReusesOnePooledConnectionAndCountsIt) {
  backend_->SetTransferAnswer(0, 9);
  auto values = makeValues(2);
  ASSERT_TRUE(Update(values, 0).ok());
  backend_->SetTransferAnswer(0, 4);
  ASSERT_TRUE(Update(values, 0).ok());
  ASSERT_TRUE(Update(values, 1).ok());

  // A peer is the client's end of the connection as the back end sees it. Equal peers mean that
  // the same connection carried the calls, since a new one would come from another local port.
  auto peers = backend_->Peers(Method::kUpdate);
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[1], peers[0]);
  EXPECT_EQ(peers[2], peers[0]);
  auto updates = backend_->Updates();
  EXPECT_NE(updates[0].sessionid(), updates[1].sessionid()) << "a new session per request";
  EXPECT_EQ(core::TransferCreateGrpcConnections.load(), 1);
  EXPECT_THAT(GetConnNums(GGrpcCache()), ElementsAre(Pair(backend_->addr(), 1)));
  // Three calls of two records each: 3 * 2 = 6.
  EXPECT_EQ(core::TransferSuccessNum.load(), 6);
  EXPECT_EQ(core::TransferCurrentLatency.load(), 4);
  EXPECT_EQ(core::TransferMaxLatency.load(), 9);
  EXPECT_THAT(core::SerializeGauges(),
              HasSubstr("transfer_connections_create{connections=\"TransferCreate\"} 1"));
}

TEST_F(TransferClientTest, UpdateWithAnEmptyBatchSendsNothing) {
  MetricValueList none;
  EXPECT_TRUE(Update(none, 0).ok());
  EXPECT_EQ(backend_->Calls(Method::kUpdate), 0);
  // No entry for the address means that the empty batch returned before a connection was even
  // borrowed, not merely before sending.
  EXPECT_THAT(GetConnNums(GGrpcCache()), IsEmpty());
}

TEST_F(TransferClientTest, AddressComesFromTheNameServiceOnlyWhenNoneIsConfigured) {
  auto values = makeValues(1);
  // Configured address wins even though the name service lists a dead instance.
  registerName(kTransferNs, "127.0.0.1:" + std::to_string(closedPort()));
  ASSERT_TRUE(Update(values, 0).ok());

  // Without this the second Update could be lent the idle connection of the first, and would
  // succeed without showing that the name service was asked.
  ResetGrpcCacheForTest(GGrpcCache());
  setConfig([](core::GlobalConfig& c) { c.transfer.addr.clear(); });
  registerName(kTransferNs, backend_->addr());
  ASSERT_TRUE(Update(values, 0).ok());
  auto s = StringUpdate({});
  EXPECT_TRUE(s.ok()) << s;
  // One Update went by the configured address and one by the name service. StringUpdate, made with
  // no address configured, shows that it looks up the same name.
  EXPECT_EQ(backend_->Calls(Method::kUpdate), 2);
  EXPECT_EQ(backend_->Calls(Method::kStringUpdate), 1);
}

// Neither the main nor the gray name is registered, as SetUp emptied the name container; clearing
// the configured address leaves nothing to fall back on.
TEST_F(TransferClientTest, NoAddressFailsEveryMainCallWithoutTouchingThePool) {
  setConfig([](core::GlobalConfig& c) { c.transfer.addr.clear(); });
  auto values = makeValues(1);
  absl::Status u = Update(values, 0);
  EXPECT_EQ(u.message(), "get transfer addr from zk failed");
  EXPECT_EQ(StringUpdate({}).message(), "get transfer addr from zk failed");
  EXPECT_EQ(UpdateGary(values).message(), "get UpdateGary addr from zk failed");
  EXPECT_THAT(GetConnNums(GGrpcCache()), IsEmpty());
  EXPECT_EQ(backend_->Calls(Method::kUpdate), 0);
  std::string log = logText();
  EXPECT_THAT(log, HasSubstr("[grpc][Update] get transfer addr from zk failed:"));
  // The gray call returns a text that names UpdateGary, but its log line says "transfer addr" like
  // the main one. The two texts are checked separately because they differ.
  EXPECT_THAT(log, HasSubstr("[grpc][UpdateGary] get transfer addr from zk failed:"));
}

// Every failing call of every kind fails once with the library's error text; nothing retries.
TEST_F(TransferClientTest, FailuresAreReportedOnceWithTheErrorText) {
  // One row of the failure table. arrange runs after the back end and the config are put back to
  // their defaults, so a row states only what differs from a working setup.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    grpc::StatusCode code;
    const char* text;  // expected inside the error
    // Calls that were sent and got no answer by their deadline (the service may have stored the
    // batch): counted as possible duplicates.
    int64_t late = 0;
  };
  // Picked once, before the table, because the "server down" row captures it by reference and uses
  // it when its arrange runs.
  int dead = closedPort();
  std::vector<Case> cases = {
      {"server answers an error",
       [&] {
         // Both methods are made to fail, because the loop makes one Update and one StringUpdate
         // per row and expects the same code from both.
         backend_->FailWith(Method::kUpdate, grpc::Status(grpc::StatusCode::INTERNAL, "boom")),
             backend_->FailWith(Method::kStringUpdate,
                                grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
       },
       grpc::StatusCode::INTERNAL, "boom"},
      {"server stalls past the deadline",
       [&] {
         // The deadline of 1 second runs out well inside the stall of 3, so both calls are sent
         // and go unanswered in time. That is where this row's late count of 2 comes from.
         setConfig([](core::GlobalConfig& c) { c.transfer.timeout = 1; });
         backend_->StallFor(Method::kUpdate, std::chrono::seconds(3));
         backend_->StallFor(Method::kStringUpdate, std::chrono::seconds(3));
       },
       grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded", 2},
      {"timeout 0 is a deadline already gone",
       [&] { setConfig([](core::GlobalConfig& c) { c.transfer.timeout = 0; }); },
       grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"},
      {"server down",
       [&] {
         // An idle connection to the live back end would be lent whatever the address.
         ResetGrpcCacheForTest(GGrpcCache());
         setConfig(
             [&](core::GlobalConfig& c) { c.transfer.addr = "127.0.0.1:" + std::to_string(dead); });
       },
       grpc::StatusCode::UNAVAILABLE, "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->ClearAll();
    backend_->ClearRecords();
    // Undoes the row before: the stall row leaves a timeout of 1 and the row after it a timeout of
    // 0, which would otherwise decide the outcome here.
    setConfig([](core::GlobalConfig&) {});
    c.arrange();
    int64_t before = backend_->Calls(Method::kUpdate);
    const int64_t lateBefore = core::TransferDeadlineExceededNum.load();
    auto values = makeValues(2);
    absl::Status u = Update(values, 0);
    // The returned status is an absl one and the table holds gRPC codes. The two enums share their
    // numbers, so they are compared as ints.
    EXPECT_EQ(static_cast<int>(u.code()), static_cast<int>(c.code)) << u;
    EXPECT_THAT(std::string(u.message()), HasSubstr(c.text));
    absl::Status s = StringUpdate({});
    EXPECT_EQ(static_cast<int>(s.code()), static_cast<int>(c.code)) << s;
    // It is 1 where the call reached the service and 0 where it could not, as with a deadline
    // already gone or a server that is down.
    EXPECT_LE(backend_->Calls(Method::kUpdate) - before, 1) << "never retried here";
    // The success counter is not reset between rows, so it has to stay 0 through the whole table.
    EXPECT_EQ(core::TransferSuccessNum.load(), 0);
    EXPECT_EQ(values.size(), 2u);
    EXPECT_NE(values[1], nullptr);
    EXPECT_THAT(logText(), HasSubstr("[grpc][Update] sender to transfer: "));
    // Two rows end in DEADLINE_EXCEEDED but only the stall counts, with 2 for its two calls. With
    // timeout 0 the request was not sent, so the service cannot hold a copy and the count stays 0.
    EXPECT_EQ(core::TransferDeadlineExceededNum.load() - lateBefore, c.late);
  }
}

TEST_F(TransferClientTest, PooledConnectionToAStoppedServerIsDroppedAndTheNextCallRedials) {
  auto values = makeValues(1);
  ASSERT_TRUE(Update(values, 0).ok());
  // Saved before the shutdown so that the second back end can listen on the same port, which keeps
  // the configured address valid.
  int port = backend_->port();
  backend_->Shutdown();
  setConfig([&](core::GlobalConfig& c) { c.transfer.timeout = 2; });
  EXPECT_FALSE(Update(values, 0).ok());
  // The broken connection is gone but the address keeps its entry, now with a count of 0. Code
  // that reads these numbers must expect zero entries.
  EXPECT_THAT(GetConnNums(GGrpcCache()), ElementsAre(Pair(backend_->addr(), 0)));

  Backend::Options o;
  o.port = port;
  auto again = Backend::Start(o);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_TRUE(Update(values, 0).ok());
  EXPECT_EQ((*again)->Calls(Method::kUpdate), 1);
  // The first Update dialled once and the call after the restart once more. The failed call in
  // between used the pooled connection and created none.
  EXPECT_EQ(core::TransferCreateGrpcConnections.load(), 2);
}

// Runs through several failing ways out in bulk: a refused dial for the pooled call, a gray call
// without an address, and a gray call whose server answers an error. Each must release what it
// took, and the descriptor and thread counts would show it if one did not.
TEST_F(TransferClientTest, ThousandsOfFailingCallsLeakNoConnectionOrThread) {
  setConfig(
      [](core::GlobalConfig& c) { c.transfer.addr = "127.0.0.1:" + std::to_string(closedPort()); });
  core::ResetLoggerForTest();  // keep the run quiet and fast
  // Logs from the error level up, into the same directory the capture uses.
  ASSERT_TRUE(core::TryInitLogger(log_->dir(), "agent", ".log", 100, "error").ok());
  auto values = makeValues(1);
  for (int i = 0; i < 50; ++i) (void)Update(values, 0);  // warm-up: library threads start
  // Both baselines are taken after the 50 warm-up calls, so that descriptors and threads the
  // library starts once are part of them and do not look like a leak.
  int fds = agent::testing::OpenFdCount();
  int threads = agent::testing::ThreadCountBesidesGrpcPool();
  for (int i = 0; i < 2000; ++i) {
    ASSERT_FALSE(Update(values, 0).ok());
    // True for 500 of the 2000 rounds. The gray name is not registered yet, so these calls fail at
    // the address lookup.
    if (i % 4 == 0) {
      ASSERT_FALSE(UpdateGary(values).ok());
    }
  }
  // From here the gray calls get an address and connect to the live back end, so they fail only on
  // its answer, after a connection was made.
  registerName(kTransferGray, backend_->addr());
  backend_->FailWith(Method::kUpdate, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(UpdateGary(values).ok());
  // The library closes sockets and ends its threads a little after the calls return, later on a
  // busy machine, and its executors may start a few more threads under load: what counts is that
  // the numbers settle near where they were, where a leak per call would add thousands.
  EXPECT_TRUE(agent::testing::Eventually([&] { return agent::testing::OpenFdCount() <= fds + 8; }))
      << agent::testing::OpenFdCount() << " descriptors open, " << fds << " before";
  EXPECT_TRUE(agent::testing::Eventually([&] {
    return agent::testing::ThreadCountBesidesGrpcPool() <= threads + 8;
  })) << agent::testing::ThreadCountBesidesGrpcPool()
      << " threads, " << threads << " before";
  auto nums = GetConnNums(GGrpcCache());
  // The only entry is the closed port used by Update; the gray calls leave no entry for the back
  // end's address, as they do not use the pool.
  ASSERT_EQ(nums.size(), 1u);
  EXPECT_EQ(nums.begin()->second, 0) << "every bad connection was dropped";
}

// The configured address points at backend_ and the gray name at a second back end, so a call that
// went to the wrong service would show in the counts.
TEST_F(TransferClientTest, UpdateGaryDialsPerCallToTheGrayService) {
  auto gray = Backend::Start();
  ASSERT_TRUE(gray.ok());
  registerName(kTransferGray, (*gray)->addr());
  auto values = makeValues(2);
  ASSERT_TRUE(UpdateGary(values).ok());
  MetricValueList none;
  // Unlike Update, which returns early on an empty batch, this call still goes out, and the
  // service sees a request with 0 records.
  ASSERT_TRUE(UpdateGary(none).ok()) << "an empty batch is sent too";

  EXPECT_EQ(backend_->Calls(Method::kUpdate), 0);
  auto reqs = (*gray)->Updates();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].ip(), kHostIp);
  EXPECT_EQ(reqs[0].token(), "7314062950");
  EXPECT_TRUE(common::IsUUIDv4(reqs[0].sessionid()));
  EXPECT_EQ(reqs[0].metricvalues_size(), 2);
  EXPECT_EQ(reqs[1].metricvalues_size(), 0);
  auto peers = (*gray)->Peers(Method::kUpdate);
  EXPECT_NE(peers[0], peers[1]) << "a fresh connection per call";
  EXPECT_THAT(GetConnNums(GGrpcCache()), IsEmpty());
  // Gray calls leave the main service's success counter alone, although two of them succeeded.
  EXPECT_EQ(core::TransferSuccessNum.load(), 0);
  // The total of 0 belongs to the answer for the empty batch. The body is logged as a quoted
  // string, which is why the inner quotes carry backslashes.
  EXPECT_THAT(logText(), HasSubstr("[grpc][UpdateGary] response from transfer: " + (*gray)->addr() +
                                   R"(,body: "{\"Total\":0,)"));
}

TEST_F(TransferClientTest, StringUpdateSendsTextSamplesOverFreshConnections) {
  orbis3::TransferStringRequest::MetricValue v;
  v.set_metric("plugin.state");
  v.set_endpoint(kHostIp);
  v.set_value("running");
  v.set_timestamp(1700000000);
  // The same sample is passed twice on purpose: both must arrive, so the client does not merge
  // equal samples.
  ASSERT_TRUE(StringUpdate({v, v}).ok());
  ASSERT_TRUE(StringUpdate({}).ok());
  auto reqs = backend_->StringUpdates();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].ip(), kHostIp);
  EXPECT_EQ(reqs[0].token(), "7314062950");
  EXPECT_TRUE(common::IsUUIDv4(reqs[0].sessionid()));
  ASSERT_EQ(reqs[0].metricvalues_size(), 2);
  EXPECT_EQ(reqs[0].metricvalues(1).value(), "running");
  EXPECT_EQ(reqs[1].metricvalues_size(), 0);
  auto peers = backend_->Peers(Method::kStringUpdate);
  EXPECT_NE(peers[0], peers[1]);
  EXPECT_THAT(GetConnNums(GGrpcCache()), IsEmpty());
  // The expected text stops at the opening quote of the session id, because its value is new for
  // each request.
  EXPECT_THAT(logText(), HasSubstr("[grpc][StringUpdate] request to transfer: " + backend_->addr() +
                                   R"(,body: "{\"sessionid\":\")"));
}

TEST_F(TransferClientTest, TheTokenNeverReachesTheLog) {
  setConfig([](core::GlobalConfig& c) {
    c.transfer.token = "own-secret-4711";
    c.transfer.token_set = true;
  });
  // The gray name points at the main back end too, so the requests of all the calls to Update's
  // method end up in one list for the token check below.
  registerName(kTransferGray, backend_->addr());
  auto values = makeValues(2);
  ASSERT_TRUE(Update(values, 0).ok());
  ASSERT_TRUE(UpdateGary(values).ok());
  ASSERT_TRUE(StringUpdate({}).ok());
  auto up = uploadRequest(2, "upload-secret-0815");
  ASSERT_TRUE(ThirdPartUpload(up).status.ok());
  ASSERT_TRUE(ThirdPartGaryUpload(up).status.ok());
  // The calls after this take the error path, so its log lines are covered by the token check as
  // well.
  backend_->FailWith(Method::kUpdate, grpc::Status(grpc::StatusCode::INTERNAL, "x"));
  (void)Update(values, 0);
  (void)ThirdPartUpload(up);

  // Shows that the tokens really were sent. Without it, their absence from the log would prove
  // nothing.
  for (const auto& r : backend_->Updates()) {
    EXPECT_TRUE(r.token() == "own-secret-4711" || r.token() == "upload-secret-0815");
  }
  std::string log = logText();
  EXPECT_THAT(log,
              HasSubstr("[grpc][Update] request to transfer: " + backend_->addr() + ",body: "));
  EXPECT_THAT(log, HasSubstr("[grpc][ThirdPartUpdate] request to transfer: "));
  EXPECT_THAT(log, HasSubstr(R"(Metric:\"sys.host.test.1\")"));  // the body is quoted
  EXPECT_THAT(log, Not(HasSubstr("own-secret-4711")));
  EXPECT_THAT(log, Not(HasSubstr("upload-secret-0815")));
  // The field name must be absent too, so the body text leaves the whole field out and does not
  // just mask its value.
  EXPECT_THAT(log, Not(HasSubstr("Token")));
}

TEST_F(TransferClientTest, OnlyTheFirstAttemptLogsTheRequestBody) {
  auto values = makeValues(1);
  // The second argument is the attempt number, counted from 0. With 1 the request body is not
  // logged, but the answer still is.
  ASSERT_TRUE(Update(values, 1).ok());
  std::string log = logText();
  EXPECT_THAT(log, Not(HasSubstr("[grpc][Update] request to transfer:")));
  EXPECT_THAT(log, HasSubstr("[grpc][Update] response from transfer: " + backend_->addr() +
                             R"(,body: "{\"Total\":1,\"Invalid\":0,\"Latency\":0,\"Message\":\"\",)"
                             R"(\"SessionId\":\")"));
}

// --- upload calls: every row of the result tables ---

TEST_F(TransferClientTest, ThirdPartUploadResultRecords) {
  // One row of the result table: the request, the setup, and the outcome. ok is the returned
  // status and is separate from the record: an empty request is ok and yet carries a RetCode.
  struct Case {
    const char* name;
    int values;
    std::string token;
    std::function<void()> arrange;
    bool ok;
    std::map<std::string, UploadValue> want;  // the whole record
    bool sent;
  };
  // Valid is the request's total less the rejected, so 5 with 2 rejected gives 3. When some are
  // rejected the message shows the service's own total, 7 here. When all are, it shows the
  // request's total of 5 and not the 9 the service answered. Invalid appears only if something was
  // rejected.
  std::vector<Case> cases = {
      {"all accepted",
       5,
       "tok",
       [] {},
       true,
       {{"Total", 5}, {"Valid", 5}, {"SessionId", "s-1"}},
       true},
      {"some rejected",
       5,
       "tok",
       [&] { backend_->SetTransferAnswer(2, 3, "", 7); },
       true,
       {{"Total", 5},
        {"Valid", 3},
        {"Invalid", 2},
        {"SessionId", "s-1"},
        {"Message", "points total:7,invalid num:2"}},
       true},
      {"all rejected",
       5,
       "tok",
       [&] { backend_->SetTransferAnswer(Backend::kCount, 3, "", 9); },
       false,
       {{"Total", 5},
        {"Valid", 0},
        {"Invalid", 5},
        {"SessionId", "s-1"},
        {"Message", "points total:5,invalid num:5"},
        {"RetCode", 110109}},
       true},
      {"empty request",
       0,
       "tok",
       [] {},
       true,
       {{"Total", 0},
        {"Valid", 0},
        {"SessionId", "s-1"},
        {"Message", "empty point"},
        {"RetCode", 110104}},
       false},
      {"no address",
       5,
       "tok",
       [&] { setConfig([](core::GlobalConfig& c) { c.transfer.addr.clear(); }); },
       false,
       {{"Total", 5},
        {"Valid", 0},
        {"SessionId", "s-1"},
        {"Message", "get transfer addr from zk failed"},
        {"RetCode", 110105}},
       false},
      {"empty token",
       5,
       "",
       [] {},
       false,
       {{"Total", 5},
        {"Valid", 0},
        {"SessionId", "s-1"},
        {"Message", "Third part request token is empty"},
        {"RetCode", 110107}},
       false},
      {"call fails",
       5,
       "tok",
       [&] {
         backend_->FailWith(Method::kUpdate, grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
       },
       false,
       {{"Total", 5}, {"Valid", 0}, {"SessionId", "s-1"}, {"Message", "boom"}, {"RetCode", 110108}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->ClearAll();
    backend_->ClearRecords();
    setConfig([](core::GlobalConfig&) {});
    c.arrange();
    auto req = uploadRequest(c.values, c.token);
    UploadReply reply = ThirdPartUpload(req);
    EXPECT_EQ(reply.status.ok(), c.ok) << reply.status;
    // Compares the whole record, so an extra key fails as well as a wrong value, for example an
    // Invalid of 0 in the "all accepted" row.
    EXPECT_EQ(reply.result, UploadResult(c.want.begin(), c.want.end()))
        << UploadResultJson(reply.result);
    // A failure's error text is the record's message.
    if (!c.ok) {
      EXPECT_EQ(reply.status.message(), textOf(reply.result, "Message"));
    }
    // Separates rows refused before sending (no records, no address, no token) from those that end
    // in an error only after the service was called.
    EXPECT_EQ(backend_->Calls(Method::kUpdate), c.sent ? 1 : 0);
  }
}

TEST_F(TransferClientTest, ThirdPartUploadFillsIpAndSessionAndKeepsTheUploadersToken) {
  backend_->SetTransferAnswer(0, 12);
  auto req = uploadRequest(3, "their-token", "");
  UploadReply reply = ThirdPartUpload(req);
  ASSERT_TRUE(reply.status.ok());
  // textOf gives "<absent>" for a key that is not there, so this also shows that SessionId is in
  // the record, with an empty text.
  EXPECT_EQ(textOf(reply.result, "SessionId"), "") << "a made-up session is not reported";
  auto sent = backend_->Updates();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ip(), kHostIp);
  EXPECT_TRUE(common::IsUUIDv4(sent[0].sessionid()));
  EXPECT_EQ(sent[0].token(), "their-token");
  EXPECT_EQ(req.sessionid(), sent[0].sessionid()) << "filled in place";

  auto own = uploadRequest(1, "t", "mine");
  // An ip or session the uploader set is kept; the client fills only the empty ones.
  own.set_ip("127.0.0.77");
  ASSERT_TRUE(ThirdPartUpload(own).status.ok());
  EXPECT_EQ(backend_->Updates()[1].ip(), "127.0.0.77");
  EXPECT_EQ(backend_->Updates()[1].sessionid(), "mine");
  // Three records in the first upload and one in the second. Uploads have counters of their own,
  // so the main success counter stays 0 below.
  EXPECT_EQ(core::ThirdPartSuccessNum.load(), 4);
  EXPECT_EQ(core::ThirdPartMaxLatency.load(), 12);
  EXPECT_EQ(core::TransferSuccessNum.load(), 0);
  // Used as a matcher, Not(x) means "differs from x": the two uploads came over different
  // connections.
  EXPECT_THAT(backend_->Peers(Method::kUpdate)[0], Not(backend_->Peers(Method::kUpdate)[1]));
}

TEST_F(TransferClientTest, ThirdPartUploadInvalidCounter) {
  backend_->SetTransferAnswer(2, 0);
  auto a = uploadRequest(5, "t");
  (void)ThirdPartUpload(a);
  EXPECT_EQ(core::ThirdPartInvalidPoints.load(), 2);
  backend_->SetTransferAnswer(0, 0);
  auto b = uploadRequest(5, "t");
  (void)ThirdPartUpload(b);
  EXPECT_EQ(core::ThirdPartInvalidPoints.load(), 2) << "an answer without rejections leaves it";
  // Two calls of 5 records each. The 2 rejected ones are included, so this counts the records of
  // answered calls and not the accepted ones.
  EXPECT_EQ(core::ThirdPartSuccessNum.load(), 10);
}

// The gray record differs from the main one, so the two tables cannot be shared: the key is
// "SessionID", there is no RetCode, and Invalid is present even at 0. Valid appears only if
// something was accepted. In the "all rejected" row the message shows the service's total of 8,
// where the main upload shows the request's own.
TEST_F(TransferClientTest, ThirdPartGaryUploadResultRecords) {
  auto gray = Backend::Start();
  ASSERT_TRUE(gray.ok());
  struct Case {
    const char* name;
    int values;
    std::string token;
    bool registered;
    std::function<void()> arrange;
    bool ok;
    std::map<std::string, UploadValue> want;
  };
  std::vector<Case> cases = {
      {"all accepted",
       4,
       "tok",
       true,
       [] {},
       true,
       {{"Total", 4}, {"Invalid", 0}, {"Valid", 4}, {"SessionID", "s-1"}}},
      {"some rejected",
       4,
       "tok",
       true,
       [&] { (*gray)->SetTransferAnswer(1, 0, "", 6); },
       true,
       {{"Total", 4},
        {"Valid", 3},
        {"Invalid", 1},
        {"SessionID", "s-1"},
        {"Message", "points total:6,invalid num:1"}}},
      {"all rejected",
       4,
       "tok",
       true,
       [&] { (*gray)->SetTransferAnswer(Backend::kCount, 0, "", 8); },
       false,
       {{"Total", 4},
        {"Invalid", 4},
        {"SessionID", "s-1"},
        {"Message", "points total:8,invalid num:4"}}},
      {"empty request",
       0,
       "tok",
       true,
       [] {},
       true,
       {{"Total", 0}, {"Invalid", 0}, {"SessionID", "s-1"}}},
      {"no gray address",
       4,
       "tok",
       false,
       [] {},
       false,
       {{"Total", 4},
        {"Invalid", 0},
        {"SessionID", "s-1"},
        {"Message", "get transfer addr from zk failed"}}},
      {"empty token",
       4,
       "",
       true,
       [] {},
       false,
       {{"Total", 4},
        {"Invalid", 0},
        {"SessionID", "s-1"},
        {"Message", "Third part request token is empty"}}},
      {"call fails",
       4,
       "tok",
       true,
       [&] {
         (*gray)->FailWith(Method::kUpdate, grpc::Status(grpc::StatusCode::INTERNAL, "gray down"));
       },
       false,
       {{"Total", 4}, {"Invalid", 0}, {"SessionID", "s-1"}, {"Message", "gray down"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (*gray)->ClearAll();
    // Forgets the gray name of the previous row; otherwise the "no gray address" row would still
    // find it.
    ResetNameContainerForTest();
    if (c.registered) registerName(kTransferGray, (*gray)->addr());
    c.arrange();
    auto req = uploadRequest(c.values, c.token);
    UploadReply reply = ThirdPartGaryUpload(req);
    EXPECT_EQ(reply.status.ok(), c.ok) << reply.status;
    EXPECT_EQ(reply.result, UploadResult(c.want.begin(), c.want.end()))
        << UploadResultJson(reply.result);
  }
  EXPECT_EQ(backend_->Calls(Method::kUpdate), 0) << "the main service is never called";
  // The three answered rows with records add 4 each, the fully rejected one included, though its
  // status is an error. The empty request adds 0 and the failed rows add nothing.
  EXPECT_EQ(core::ThirdPartGraySuccessNum.load(), 4 + 4 + 4);
  // One row rejects 1 and the next rejects 4, yet the result is 4 and not 5: the counts are not
  // summed. The later answers without rejections leave the 4 as it is.
  EXPECT_EQ(core::ThirdPartGrayInvalidPoints.load(), 4);
  EXPECT_EQ(core::ThirdPartSuccessNum.load(), 0);
}

// For the gray upload the returned status and the record's Message can differ. With no address the
// status names UpdateGary, while the record in the table above says "get transfer addr from zk
// failed".
TEST_F(TransferClientTest, GrayErrorsAreTheirOwnTexts) {
  auto req = uploadRequest(2, "tok");
  EXPECT_EQ(ThirdPartGaryUpload(req).status.message(), "get UpdateGary addr from zk failed");
  auto empty = uploadRequest(2, "");
  registerName(kTransferGray, backend_->addr());
  EXPECT_EQ(ThirdPartGaryUpload(empty).status.message(), "Third part request token is empty");
  backend_->SetTransferAnswer(Backend::kCount, 0, "", 2);
  EXPECT_EQ(ThirdPartGaryUpload(req).status.message(), "points total:2,invalid num:2");
}

TEST_F(TransferClientTest, BackEndShutdownEndsStalledCallsAtOnce) {
  // The stall of 60 seconds and the deadline of 30 both lie far beyond the 5 seconds allowed
  // below, so only the shutdown can end the call in time.
  backend_->StallFor(Method::kUpdate, std::chrono::seconds(60));
  setConfig([](core::GlobalConfig& c) { c.transfer.timeout = 30; });
  absl::Status result;
  // result is declared before the thread, so it outlives it even if the assertion below returns
  // early and the jthread joins in its destructor.
  std::jthread caller([&] {
    auto values = makeValues(1);
    result = Update(values, 0);
  });
  // Shutting down before the call has arrived would test a refused connection instead of a stalled
  // call.
  ASSERT_TRUE(backend_->WaitForCalls(Method::kUpdate, 1, std::chrono::seconds(10)));
  auto t0 = std::chrono::steady_clock::now();
  backend_->Shutdown();
  // The join must come before result is read, as the other thread writes it without a lock.
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(result.ok()) << "a stalled call is answered when the back end stops: " << result;
}

// A stand-in HTTP proxy on loopback: records the first line of every connection and refuses it.
class FakeProxy {
 public:
  FakeProxy() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one, and getsockname reads it back. The
    // thread starts last because serve needs the listening socket.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~FakeProxy() {
    // The socket is closed only after the join, since serve keeps polling it until it sees the
    // stop request.
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, as serve may be appending at the same time.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The wait of 20 ms is there so that the loop gets back to its stop check; without a timeout
      // an idle proxy would block the join in the destructor.
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[512];
      pollfd q{c, POLLIN, 0};
      // Waits up to 2 seconds for the client to speak, so a silent connection cannot hold the
      // thread for good. It is then recorded as an empty line.
      ssize_t n = poll(&q, 1, 2000) > 0 ? read(c, buf, sizeof buf) : 0;
      std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
      {
        std::lock_guard lock(mu_);
        // Keeps what precedes the first line break, or the whole text if there is none. It is
        // stored before the reply goes out, so a client that has seen the 502 can count on its
        // line being here.
        lines_.push_back(text.substr(0, text.find("\r\n")));
      }
      const char reply[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      (void)!write(c, reply, sizeof reply - 1);
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last, so it is destroyed before the mutex and the list that its function uses.
  std::jthread thread_;
};

TEST_F(TransferClientTest, PooledConnectionsIgnoreTheProxyAndPerCallOnesHonourIt) {
  FakeProxy proxy;
  registerName(kTransferGray, backend_->addr());
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  // This changes the whole process, so it is unset right after the three calls and before the
  // assertions, one of which can end the test early. The pool is empty at this point, so Update
  // really has to dial with the variable set.
  setenv("http_proxy", proxyUrl.c_str(), 1);
  auto values = makeValues(1);
  absl::Status pooled = Update(values, 0);
  absl::Status perCall = UpdateGary(values);
  absl::Status text = StringUpdate({});
  unsetenv("http_proxy");

  EXPECT_TRUE(pooled.ok()) << pooled;
  EXPECT_FALSE(perCall.ok());
  EXPECT_FALSE(text.ok());
  EXPECT_EQ(backend_->Calls(Method::kUpdate), 1) << "only the pooled call went direct";
  auto lines = proxy.lines();
  // One line for UpdateGary and one for StringUpdate: each tried the proxy once and did not go
  // round it after the 502.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "CONNECT " + backend_->addr() + " HTTP/1.1");
}

TEST(UploadResultJsonTest, WritesNumbersAndTextsUnderSortedKeys) {
  UploadResult r{
      {"Total", int64_t{5}}, {"Message", std::string("a \"q\"")}, {"RetCode", int64_t{110104}}};
  // The entries are given in another order than the output, which shows the sorting. Numbers are
  // written bare, and the quotes inside the text are escaped.
  EXPECT_EQ(UploadResultJson(r), R"({"Message":"a \"q\"","RetCode":110104,"Total":5})");
}

}  // namespace
}  // namespace agent::transport
