// The mini-host routes on a real loopback server with a real HTTP client, forwarding to the
// in-process back end (transfer and heartbeat services): the identities sent, every result code,
// the answers' extra keys, and what is counted.
#include "src/http/minihost.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/http/server_util.h"
#include "tests/support/log_capture.h"

#include "src/core/config.h"
#include "src/http/upload.h"
#include "src/transport/grpc_pool.h"
#include "src/transport/name_service.h"
#include "tests/transport/name_cache_util.h"
#include "tools/backend/backend.h"

namespace agent::http {
namespace {

using backend::Backend;
using backend::Method;
using ::testing::HasSubstr;
using json = nlohmann::json;

constexpr char kHostIp[] = "127.0.0.9";

// Value is fixed at 2 because the upload test looks for "Value:2" in the logged text of a refused
// record.
json record(std::string metric, std::string endpoint, int64_t ts) {
  return {{"Metric", metric}, {"Endpoint", endpoint}, {"Value", 2}, {"Timestamp", ts}};
}

std::string uploadBody(const std::vector<json>& records) {
  return json{{"SessionId", "mini-s"},
              {"Ip", "192.168.101.7"},
              {"MetricValues", records},
              {"Token", "mini-token"}}
      .dump();
}

class MiniHostTest : public ::testing::Test {
 protected:
  // The order matters: the back end starts first because its address goes into the configuration
  // and the name registrations, the names are registered after the container is reset, and the
  // server comes last, when all that its handlers look up is in place. A failed assertion here
  // makes the test framework skip the test body but still run TearDown.
  void SetUp() override {
    auto b = Backend::Start();
    ASSERT_TRUE(b.ok()) << b.status();
    backend_ = std::move(*b);
    core::GlobalConfig cfg;
    cfg.ip = kHostIp;
    cfg.transfer.addr = backend_->addr();
    cfg.transfer.timeout = 5;
    cfg.transfer.gray = "on";  // the mini-host upload never goes to the gray service
    cfg.heartbeat.timeout = 5;
    core::SetConfig(cfg);
    transport::ResetNameContainerForTest();
    transport::ResetGrpcCacheForTest(transport::GGrpcCache());
    transport::ResetGrpcCacheForTest(transport::HbsGrpcCache());
    transport::registerNames(transport::kHeartbeatNs, {backend_->addr()});
    // The gray name points at the same back end, so an upload wrongly sent there as well would
    // show up as an extra update.
    transport::registerNames(transport::kTransferGray, {backend_->addr()});
    // This counter is global and outlives a test, so it is zeroed for the exact counts checked
    // below.
    ThirdPartFailedNum = 0;
    server_ = std::make_unique<LoopbackServer>([](httplib::Server& s) {
      s.Get("/host", HandleHost);
      s.Post("/upload", HandleUpload4MiniHost);
      s.Post("/heartbeat", HandleHeartbeat4MiniHost);
      s.Post("/process", HandleProcessCollectTask4MiniHost);
      s.Post("/klog", HandleKLogConfMiniHost);
    });
  }
  // The server goes before the name container and the connection caches are reset, since its
  // handlers use both. Resetting a null server_ does nothing, so this also works after a SetUp
  // that stopped early.
  void TearDown() override {
    server_.reset();
    transport::ResetNameContainerForTest();
    transport::ResetGrpcCacheForTest(transport::GGrpcCache());
    transport::ResetGrpcCacheForTest(transport::HbsGrpcCache());
  }

  // Bodies that are not JSON are sent as application/json too, so such a case tests the handler's
  // parsing and not the content type. The result is empty on a transport error, hence the
  // ASSERT_TRUE before each use.
  httplib::Result post(const std::string& path, const std::string& body) {
    return server_->client().Post(path, body, "application/json");
  }

  // Members are destroyed in reverse order, so the log capture outlives the back end and the
  // server.
  agent::testing::LogCapture log_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(MiniHostTest, HostAnswersTheAgentsAddress) {
  auto res = server_->client().Get("/host");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The quotes belong to the body: the address is answered as a JSON string.
  EXPECT_EQ(res->body, "\"127.0.0.9\"");
}

// Every case goes through the same steps: clear the back end's records, post, compare status, code
// and message, then count what arrived. The single failing send comes last, so that the counter
// can first be checked at 0 and then at 1.
TEST_F(MiniHostTest, UploadChecksAndForwardsUnderTheMiniHostIdentity) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    int64_t code;
    std::string message;
    bool sent;
  };
  json ok = record("cpu", "mini-1", 5);  // no metric-name test here
  // Several refused cases put a good record before the bad one. With {ok, record("m", "", 5)} the
  // back end must receive nothing, so one bad record refuses the whole upload and the good one is
  // not sent alone.
  std::vector<Case> cases = {
      {"passes", uploadBody({ok, record("Any Name", "mini-1", 6)}), 200, 0, "ok", true},
      {"tags are not tested",
       uploadBody({{{"Metric", "m"}, {"Endpoint", "e"}, {"Tags", "host:1"}, {"Timestamp", 1}}}),
       200, 0, "ok", true},
      {"empty endpoint", uploadBody({ok, record("m", "", 5)}), 400, kRetNullMetric,
       "metric or endpoint is null", false},
      {"null record", uploadBody({ok, nullptr}), 400, kRetNullMetric, "metric or endpoint is null",
       false},
      {"endpoint with bar", uploadBody({record("m", "a|b", 5)}), 400, kRetBadEndpoint,
       "Endpoint contains invalid character, /n or |", false},
      {"timestamp 0", uploadBody({ok, record("m", "e", 0)}), 400, kRetBadTimestamp,
       "timestamp invalid, less than or equal zero", false},
      {"not JSON", "{", 400, kRetInvalidFormat, "Invalid data Format", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->ClearRecords();
    auto res = post("/upload", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    json a = json::parse(res->body);
    EXPECT_EQ(a["RetCode"], c.code) << res->body;
    EXPECT_EQ(a["Message"], c.message);
    auto got = backend_->Updates();
    // This must be fatal, because got[0] is read next when the case expects a send.
    ASSERT_EQ(got.size(), c.sent ? 1u : 0u) << "one send, never to the gray service";
    if (c.sent) {
      EXPECT_EQ(a["SessionId"], "mini-s");
      EXPECT_EQ(got[0].ip(), "127.0.0.9-minihost");
      EXPECT_EQ(got[0].token(), "mini-token");
      EXPECT_EQ(got[0].sessionid(), "mini-s");
    }
  }
  EXPECT_EQ(ThirdPartFailedNum.load(), 0) << "refused mini-host requests are not counted";
  // This text comes from the "timestamp 0" case, the refused one with metric "m" and endpoint "e".
  // The literals are raw, so the backslashes are expected in the log itself.
  EXPECT_THAT(log_.Text(),
              HasSubstr(R"([http][Upload4MiniHost]"mini-s", check data failed, , data: )"
                        R"("Metric:\"m\" Endpoint:\"e\" Value:2)"));

  // A failed send answers the transfer client's document and is counted.
  backend_->FailWith(Method::kUpdate, grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
  auto res = post("/upload", uploadBody({ok}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(json::parse(res->body)["RetCode"], transport::kRetCallFailed);
  EXPECT_EQ(ThirdPartFailedNum.load(), 1);
  EXPECT_THAT(
      log_.Text(),
      HasSubstr(R"([Upload4MiniHost]"mini-s", 127.0.0.9-minihost ThirdPartUpload failed, err: ")"));
}

// The back end's answers are set before the posts. The bodies are compared as whole JSON values,
// so key order is free but an extra or missing key fails.
TEST_F(MiniHostTest, HeartbeatProcessAndKlogForwardAndAnswer) {
  orbis3::MonitorItemsResponse items;
  items.add_monitorports(22);
  items.add_monitorports(8080);
  auto* p = items.add_monitorprocesses();
  p->set_processname("nginx");
  p->set_processtype(2);
  // No process type is set for this one, and the expected answer then has no ProcessType key at
  // all, not a 0.
  items.add_monitorprocesses()->set_processname("cron");
  items.add_monitoritems()->set_scriptname("not passed on");
  backend_->SetMonitorItems(items);
  orbis3::KernelLogConfResponse rules;
  auto* r = rules.add_klogconfs();
  r->set_id(7);
  r->set_name("oom");
  r->set_content("Out of memory");
  rules.set_sessionid("rules-s");
  backend_->SetKernelLogConf(rules);

  auto res = post("/heartbeat", R"({"Ip":"x","SessionId":"s","TimeStamp":1,"Count":12})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body), json({{"Message", "ok"}, {"RetCode", 0}}));
  auto alives = backend_->HeartbeatAlives();
  ASSERT_EQ(alives.size(), 1u);
  // The request said "x": the agent's own identity replaces the sender's Ip, while the count of 12
  // is passed on.
  EXPECT_EQ(alives[0].ip(), "127.0.0.9-mini");
  EXPECT_EQ(alives[0].count(), 12);

  res = post("/process", R"({"Ip":"x","AgentVersion":"1.0"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body),
            json::parse(R"({"Message":"ok","RetCode":0,"Port":[22,8080],)"
                        R"("Process":[{"ProcessName":"nginx","ProcessType":2},)"
                        R"({"ProcessName":"cron"}]})"));
  ASSERT_EQ(backend_->MonitorItemsRequests().size(), 1u);
  EXPECT_EQ(backend_->MonitorItemsRequests()[0].ip(), "127.0.0.9-mini");

  // This route accepts a body that is not JSON, unlike /heartbeat and /process.
  res = post("/klog", "anything at all");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(
      json::parse(res->body),
      json::parse(R"({"Message":"ok","RetCode":0,"DataSet":{"KlogConfs":[)"
                  R"({"Id":7,"Name":"oom","Content":"Out of memory"}],"SessionId":"rules-s"}})"));
  ASSERT_EQ(backend_->KernelLogConfs().size(), 1u);
  EXPECT_EQ(backend_->KernelLogConfs()[0].ip(), "minihost");

  // Empty watch lists are null.
  backend_->SetMonitorItems({});
  res = post("/process", "{}");
  ASSERT_TRUE(res);
  // Both keys must be present with null; leaving them out or answering empty arrays would fail the
  // comparison.
  EXPECT_EQ(json::parse(res->body),
            json({{"Message", "ok"}, {"RetCode", 0}, {"Port", nullptr}, {"Process", nullptr}}));
}

TEST_F(MiniHostTest, HeartbeatRouteFailures) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    Method fail;  // the back-end method made to fail
    // When false, `fail` is not used and the refusal has to come from the request body itself.
    bool failIt;
    int64_t code;
    std::string message;
  };
  // A malformed body and a failed service give the same message on /heartbeat and /process, so
  // RetCode is what tells the two apart.
  std::vector<Case> cases = {
      {"heartbeat not JSON", "/heartbeat", "alive!", Method::kHeartbeatAlive, false,
       kRetInvalidFormat, "Invalid data Format"},
      {"heartbeat count not a number", "/heartbeat", R"({"Count":"7"})", Method::kHeartbeatAlive,
       false, kRetInvalidFormat, "Invalid data Format"},
      {"heartbeat service down", "/heartbeat", R"({"Count":7})", Method::kHeartbeatAlive, true,
       kRetHeartbeatFailed, "Invalid data Format"},
      {"process not JSON", "/process", "[", Method::kMonitorItems, false, kRetInvalidFormat,
       "Invalid data Format"},
      {"process service down", "/process", "{}", Method::kMonitorItems, true, kRetHeartbeatFailed,
       "Invalid data Format"},
      {"klog service down", "/klog", "", Method::kKernelLogConf, true, kRetErrorData, "Error data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing comes before FailWith, so that it cannot undo the failure set for this case.
    backend_->ClearAll();
    if (c.failIt) {
      backend_->FailWith(c.fail, grpc::Status(grpc::StatusCode::UNAVAILABLE, "hbs down"));
    }
    auto res = post(c.path, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(json::parse(res->body), json({{"Message", c.message}, {"RetCode", c.code}}));
  }
  std::string log = log_.Text();
  EXPECT_THAT(log, HasSubstr("[http][Heartbeat4MiniHost] Invalid data Format: "));
  EXPECT_THAT(log, HasSubstr("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: "));
  EXPECT_THAT(log, HasSubstr("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed"));
  EXPECT_THAT(log, HasSubstr("[http][KLogConfMiniHost] get raw data error: "));

  // A body cut short on every body route: "Error data".
  for (const char* path : {"/upload", "/heartbeat", "/process", "/klog"}) {
    SCOPED_TRACE(path);
    // A raw exchange is needed because a real client would send a matching length. Here 90 bytes
    // are announced and 4 arrive. Even /klog, which takes any complete body, must refuse this.
    std::string answer = RawExchange(
        server_->port(),
        std::string("POST ") + path +
            " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 90\r\n\r\n{\"Co");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << answer;
    EXPECT_THAT(answer, HasSubstr(R"("RetCode":110101)"));
  }
}

}  // namespace
}  // namespace agent::http
