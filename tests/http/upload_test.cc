// The two upload routes on a real loopback server with a real HTTP client, forwarding to the
// in-process back end: every check with its code and text, what reaches the transfer service
// (numeric, text and gray), the counters, and bodies that are broken, cut short, chunked, too
// deep or too large.
#include "src/http/upload.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/http/server_util.h"
#include "tests/support/log_capture.h"

#include "absl/strings/str_split.h"
#include "src/core/config.h"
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

// Each test posts a body to one of two routes on a loopback server, then checks the answer, the
// calls that two in-process back ends recorded and, for uploads, the failure counters. The update
// route forwards under the agent's own address and token, while the upload route keeps those the
// caller sent. With gray on, numeric samples go to the main back end first and reach the gray one
// once that send has succeeded. Configuration, registered names, the gRPC cache and the counters
// belong to the process, so the fixture sets them afresh for each test.
constexpr char kHostIp[] = "127.0.0.9";
constexpr char kOwnToken[] = "own-token-1234";

// The defaults make a numeric sample that passes the checks of both routes, so a test changes just
// the field it is about.
json record(std::string metric = "sys.cpu.usage", std::string endpoint = "host-a",
            int64_t ts = 1700000000, std::string tags = "") {
  return {{"Metric", metric}, {"Endpoint", endpoint},  {"Tags", tags},   {"Value", 1.5},
          {"Timestamp", ts},  {"MetricType", "gauge"}, {"Frequency", 60}};
}

// Gives twice depth bytes: nested(100000) is 200,000 bytes of balanced brackets, well-formed JSON
// that has to be refused for its depth alone.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class UploadRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = Backend::Start();
    ASSERT_TRUE(b.ok()) << b.status();
    backend_ = std::move(*b);
    auto g = Backend::Start();
    ASSERT_TRUE(g.ok()) << g.status();
    gray_ = std::move(*g);
    transport::ResetNameContainerForTest();
    transport::ResetGrpcCacheForTest(transport::GGrpcCache());
    // The gray service is found by name, unlike the main one, whose address stands in the
    // configuration. The name has to be registered after the reset above, which would otherwise
    // drop it.
    transport::registerNames(transport::kTransferGray, {gray_->addr()});
    setConfig(false);
    // The handlers add to these process-wide counters, and the tests compare them with exact
    // values, so they have to start from zero.
    ThirdPartFailedNum = 0;
    ThirdPartGrayFailedNum = 0;
    server_ = std::make_unique<LoopbackServer>([](httplib::Server& s) {
      s.Post("/api/update", HandleUpdate);
      s.Post("/api/upload", HandleUpload);
    });
  }
  void TearDown() override {
    // The server goes first, so that no handler is left to look up a name or a connection while
    // those are being reset.
    server_.reset();
    transport::ResetNameContainerForTest();
    transport::ResetGrpcCacheForTest(transport::GGrpcCache());
  }

  // Installs a whole new configuration rather than changing the current one, so a test may call it
  // again after SetUp to turn gray on. It reads the address of backend_, which must be running by
  // then.
  void setConfig(bool gray) {
    core::GlobalConfig cfg;
    cfg.ip = kHostIp;
    cfg.transfer.addr = backend_->addr();
    cfg.transfer.timeout = 5;
    cfg.transfer.token = kOwnToken;
    cfg.transfer.token_set = true;
    if (gray) cfg.transfer.gray = "on";
    core::SetConfig(cfg);
  }

  httplib::Result post(const std::string& path, const std::string& body) {
    return server_->client().Post(path, body, "application/json");
  }

  // Drops both the recorded calls and the failures set with FailWith. A test that wants a failure
  // after clearing has to set it again.
  void clearBackends() {
    backend_->ClearAll();
    backend_->ClearRecords();
    gray_->ClearAll();
    gray_->ClearRecords();
  }

  // Declared before the back ends and the server, so it is constructed ahead of them and destroyed
  // after them.
  agent::testing::LogCapture log_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Backend> gray_;
  std::unique_ptr<LoopbackServer> server_;
};

// --- POST /api/update ---

TEST_F(UploadRoutesTest, UpdateAnswersAndForwarding) {
  const std::string typeText = "value type is not float64 or string";
  const std::string uniqueText = "value type is not unique,valid is float64 or string";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string text;
    // The marker for no call is -1 and not 0, because an empty list must cause no call at all,
    // which differs from a call that carries no records.
    int numericSent;  // records in the one Update call (-1: no call)
    int textSent;     // records in the one StringUpdate call (-1: no call)
  };
  json num = record();
  json str = record();
  str["Value"] = "running";
  json noEndpoint = record();
  noEndpoint.erase("Endpoint");
  json nanText = record();
  nanText.erase("Value");
  nanText["value"] = "NaN";  // keys match without regard to case
  // Members are decoded in document order (raw text: the JSON library would sort the keys).
  const std::string tsFirst = R"([{"Timestamp":"x","Value":"s"}])";
  // The same two members as in tsFirst, swapped. Whichever is met first picks the answer: the bad
  // Timestamp gives typeText, the text Value gives uniqueText.
  const std::string valueFirst = R"([{"Value":"s","Timestamp":"x"}])";
  // This route does not check the form of a metric, so the long name is forwarded. The upload test
  // sends the same name and gets "metric invalid".
  json longMetric = record(std::string(10240, 'm'));
  // The two number cases overflow their types: 1e400 is beyond the largest double, about 1.8e308,
  // and 36893488147419103232 is 2^65, beyond a signed 64-bit integer. Both count as type
  // mismatches. A null record decodes as a sample with empty fields, so it fails the later check
  // for metric and endpoint instead, while a null document counts as an empty list.
  std::vector<Case> cases = {
      {"numeric list", json::array({num, num}).dump(), 200, "success", 2, -1},
      {"text list", json::array({str, str, str}).dump(), 200, "success", -1, 3},
      {"NaN written as a string is a text sample", json::array({nanText}).dump(), 200, "success",
       -1, 1},
      {"numeric then text", json::array({num, str}).dump(), 400, uniqueText, -1, -1},
      {"text then numeric", json::array({str, num}).dump(), 400, uniqueText, -1, -1},
      {"another mismatch first", tsFirst, 400, typeText, -1, -1},
      {"text value first, then another mismatch", valueFirst, 400, uniqueText, -1, -1},
      {"invalid JSON", "[{\"Metric\":", 400, typeText, -1, -1},
      {"not a list", num.dump(), 400, typeText, -1, -1},
      {"a number in the list", "[1]", 400, typeText, -1, -1},
      {"empty body", "", 400, typeText, -1, -1},
      {"nested 100,000 deep", nested(100000), 400, typeText, -1, -1},
      {"Value of 1e400", R"([{"Metric":"a","Endpoint":"b","Value":1e400}])", 400, typeText, -1, -1},
      {"Timestamp beyond 64 bits",
       R"([{"Metric":"a","Endpoint":"b","Timestamp":36893488147419103232}])", 400, typeText, -1,
       -1},
      {"a record lacking Endpoint", json::array({num, noEndpoint}).dump(), 400,
       "metric and endpoint is null", -1, -1},
      {"a null record", json::array({num, nullptr}).dump(), 400, "metric and endpoint is null", -1,
       -1},
      {"empty list", "[]", 200, "success", -1, -1},
      {"null document", "null", 200, "success", -1, -1},
      {"a Metric of 10 KB", json::array({longMetric}).dump(), 200, "success", 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects at most one call in total, so the calls of the case before must be gone.
    clearBackends();
    auto res = post("/api/update", c.body);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.text);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    auto updates = backend_->Updates();
    auto strings = backend_->StringUpdates();
    // These two must stop the test on a mismatch, since the checks below read element 0.
    ASSERT_EQ(updates.size(), c.numericSent < 0 ? 0u : 1u);
    ASSERT_EQ(strings.size(), c.textSent < 0 ? 0u : 1u);
    if (c.numericSent >= 0) {
      EXPECT_EQ(updates[0].metricvalues_size(), c.numericSent);
      EXPECT_EQ(updates[0].ip(), kHostIp);
      EXPECT_EQ(updates[0].token(), kOwnToken);
    }
    if (c.textSent >= 0) {
      EXPECT_EQ(strings[0].metricvalues_size(), c.textSent);
      EXPECT_EQ(strings[0].ip(), kHostIp);
      EXPECT_EQ(strings[0].token(), kOwnToken);
    }
  }
  // The capture spans the whole loop, so one read here covers the lines of all the cases. The
  // logged wording says int64 where the answer to the client says float64; the two texts are
  // checked separately.
  std::string log = log_.Text();
  // The body is quoted.
  EXPECT_THAT(log, HasSubstr(R"([http][Update] value type is not int64 or string "[{\"Metric\":)"));
  EXPECT_THAT(log, HasSubstr(R"([http][Update] value type is not unique "[{)"));
  // The 200,000-byte body is cut to its first 200 bytes, so no line of the log grows with it.
  EXPECT_THAT(log, HasSubstr("string \"" + std::string(200, '[') + "\"... (" +
                             std::to_string(nested(100000).size()) + " bytes)\n"));
  // The bound is far below the size of the 200,000-byte body and of the 10 KB metric, so a line
  // that copied either in full would exceed it. It still leaves room for a 200-byte excerpt with
  // its quoting and prefix.
  size_t longest = 0;
  for (absl::string_view line : absl::StrSplit(log, '\n')) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 1000u);
}

TEST_F(UploadRoutesTest, UpdateSendsRecordsAsGivenAndNumericOnesToTheGrayServiceToo) {
  setConfig(true);
  // The upload route would refuse this metric for its upper-case letters and for having two parts
  // instead of three. Here it must arrive unchanged.
  json r = record("Custom.Name", "elsewhere", 42, "a=b");
  r["Frequency"] = 15;
  // The @@ holds the place of two bytes that are put in after dump(), because the JSON library
  // throws when asked to write a string that is not valid UTF-8.
  r["Endpoint"] = "bad@@-host";
  std::string body = "[" + r.dump() + "]";
  body.replace(body.find("@@"), 2, "\xff\xfe");  // broken UTF-8 is replaced, not refused
  auto res = post("/api/update", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  for (auto* b : {backend_.get(), gray_.get()}) {
    auto got = b->Updates();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].metricvalues_size(), 1);
    const auto& v = got[0].metricvalues(0);
    EXPECT_EQ(v.metric(), "Custom.Name");
    // Each broken byte turns into its own replacement character, U+FFFD, which takes three bytes
    // in UTF-8. The two bytes FF FE therefore arrive as six.
    EXPECT_EQ(v.endpoint(), "bad\xEF\xBF\xBD\xEF\xBF\xBD-host");
    EXPECT_EQ(v.tags(), "a=b");
    EXPECT_EQ(v.timestamp(), 42);
    EXPECT_EQ(v.frequency(), 15);
    EXPECT_EQ(v.value(), 1.5);
  }

  // An empty list sends nothing to either service.
  clearBackends();
  for (const char* none : {"[]", "null"}) {
    res = post("/api/update", none);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  // Checked once after both posts: the sum is zero only if neither body led to a call on either
  // back end.
  EXPECT_EQ(backend_->Calls(Method::kUpdate) + gray_->Calls(Method::kUpdate), 0);

  // Text samples never go to the gray service.
  json s = record();
  s["Value"] = "up";
  res = post("/api/update", json::array({s}).dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(backend_->Calls(Method::kStringUpdate), 1);
  // Gray is still on from the start of the test, so the zero comes from the kind of the samples
  // and not from the setting.
  EXPECT_EQ(gray_->Calls(Method::kUpdate) + gray_->Calls(Method::kStringUpdate), 0);
}

TEST_F(UploadRoutesTest, UpdatePassesOnTheSendError) {
  setConfig(true);
  const std::string body = json::array({record()}).dump();
  // The main send fails: the gray one is not tried.
  backend_->FailWith(Method::kUpdate, grpc::Status(grpc::StatusCode::INTERNAL, "main down"));
  auto res = post("/api/update", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_THAT(res->body, HasSubstr("main down"));
  // The sends run one after the other and stop at the first failure, so the gray back end must not
  // see even an attempt.
  EXPECT_EQ(gray_->Calls(Method::kUpdate), 0);

  // The main send succeeds and the gray one fails: the caller hears of the gray error.
  clearBackends();
  // Set after clearBackends(), which would have removed it. The same call also lifted the failure
  // of the main back end, so that the first send now gets through.
  gray_->FailWith(Method::kUpdate, grpc::Status(grpc::StatusCode::INTERNAL, "gray down"));
  res = post("/api/update", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_THAT(res->body, HasSubstr("gray down"));
  // The main service has already taken the samples although the caller is told 400, so a caller
  // that sends again after this error delivers them there twice.
  EXPECT_EQ(backend_->Updates().size(), 1u);
}

// --- POST /api/upload ---

std::string uploadBody(const std::vector<json>& records, std::string token = "their-token",
                       std::string session = "sess-7") {
  // An empty records vector still becomes a JSON list, [], not null. The token and session
  // defaults differ from the agent's own values, so that a forwarded request shows whose it used.
  return json{
      {"SessionId", session}, {"Ip", "10.1.2.3"}, {"MetricValues", records}, {"Token", token}}
      .dump();
}

TEST_F(UploadRoutesTest, UploadChecksCodesAndCounters) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    int64_t code;
    std::string message;
    // The answer counts the samples of the list as a whole, not up to the failing one: a fault in
    // the third of five still gives 5.
    int64_t total;  // -1: absent (the body was not decoded)
    bool sent;
  };
  json ok = record("sys.cpu_usage.total", "host-a", 1, "");
  // Puts the sample under test between valid ones, so a check that looked just at the first or the
  // last sample would miss it. Since nothing may be sent, it also shows that one bad sample holds
  // back the four good ones.
  auto five = [&](json third) { return uploadBody({ok, ok, std::move(third), ok, ok}); };
  json nanValue = ok;
  // This route takes numeric values alone, so a string Value makes the whole body undecodable. The
  // update route accepts the same sample as text.
  nanValue["Value"] = "NaN";
  // Decoding comes before the checks. In the case with {} followed by a Value of "x", the first
  // sample alone would give kRetNullMetric, but the type mismatch after it makes the answer
  // kRetInvalidFormat, without a total. In the repeated-key case that passes, the list [{}] is
  // replaced by the later one before any check, so its empty sample does no harm and the total is
  // 1.
  std::vector<Case> cases = {
      {"passes", uploadBody({ok, record("a_b.c", "h", 5, "a=b,c")}), 200, 0, "ok", 2, true},
      {"empty list", uploadBody({}), 200, 0, "ok", 0, false},
      {"empty Metric", five(record("", "h")), 400, kRetNullMetric, "metric or endpoint is null", 5,
       false},
      {"null record", five(nullptr), 400, kRetNullMetric, "metric or endpoint is null", 5, false},
      {"Endpoint with line feed", five(record("a.b.c", "h\n1")), 400, kRetBadEndpoint,
       "Endpoint contains invalid character, /n or |", 5, false},
      {"Endpoint with bar", five(record("a.b.c", "h|1")), 400, kRetBadEndpoint,
       "Endpoint contains invalid character, /n or |", 5, false},
      {"two-run metric", five(record("cpu.usage")), 400, kRetBadMetric, "metric invalid", 5, false},
      {"upper-case metric", five(record("Sys.cpu.usage")), 400, kRetBadMetric, "metric invalid", 5,
       false},
      {"a Metric of 10 KB", five(record(std::string(10240, 'm'))), 400, kRetBadMetric,
       "metric invalid", 5, false},
      {"Timestamp 0", five(record("a.b.c", "h", 0)), 400, kRetBadTimestamp,
       "timestamp invalid, less than or equal zero", 5, false},
      {"negative Timestamp", five(record("a.b.c", "h", -4)), 400, kRetBadTimestamp,
       "timestamp invalid, less than or equal zero", 5, false},
      {"tags with a colon", five(record("a.b.c", "h", 1, "host:1=2")), 400, kRetBadTags,
       "tags invalid, not in a=b format", 5, false},
      {"tags starting with =", five(record("a.b.c", "h", 1, "=x")), 400, kRetBadTags,
       "tags invalid, not in a=b format", 5, false},
      {"tags ending with =", five(record("a.b.c", "h", 1, "x=")), 400, kRetBadTags,
       "tags invalid, not in a=b format", 5, false},
      {"tags without =", five(record("a.b.c", "h", 1, "x")), 400, kRetBadTags,
       "tags invalid, not in a=b format", 5, false},
      {"not JSON", "{\"SessionId\":", 400, kRetInvalidFormat, "Invalid data Format", -1, false},
      {"a list", "[]", 400, kRetInvalidFormat, "Invalid data Format", -1, false},
      {"NaN as a string", uploadBody({nanValue}), 400, kRetInvalidFormat, "Invalid data Format", -1,
       false},
      {"Value of 1e400",
       R"({"MetricValues":[{"Metric":"a.b.c","Endpoint":"h","Value":1e400,"Timestamp":1}]})", 400,
       kRetInvalidFormat, "Invalid data Format", -1, false},
      {"Timestamp beyond 64 bits",
       R"({"MetricValues":[{"Metric":"a.b.c","Endpoint":"h","Timestamp":18446744073709551616}]})",
       400, kRetInvalidFormat, "Invalid data Format", -1, false},
      {"nested 100,000 deep", "{\"MetricValues\":" + nested(100000) + "}", 400, kRetInvalidFormat,
       "Invalid data Format", -1, false},
      // Repeated keys: a key keeps its first place and takes its last value, and the last place
      // among the spellings of one field wins.
      {"a repeated list key, the later list passes",
       R"({"SessionId":"sess-7","Token":"t","MetricValues":[{}],"MetricValues":[)" + ok.dump() +
           "]}",
       200, 0, "ok", 1, true},
      {"another spelling after the list, null",
       R"({"SessionId":"sess-7","MetricValues":[)" + ok.dump() + R"(],"metricvalues":null})", 200,
       0, "ok", 0, false},
      {"a failing sample, then a sample of the wrong type",
       R"({"SessionId":"sess-7","MetricValues":[{},{"Value":"x"}]})", 400, kRetInvalidFormat,
       "Invalid data Format", -1, false},
      {"a list key repeated with a number", R"({"MetricValues":[],"MetricValues":5})", 400,
       kRetInvalidFormat, "Invalid data Format", -1, false},
  };
  // The counter is not reset between cases, so it is compared with a running tally. An empty list
  // sends nothing but is answered 200, and must not raise it.
  int64_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearBackends();
    auto res = post("/api/upload", c.body);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    json a = json::parse(res->body);
    EXPECT_EQ(a["RetCode"], c.code) << res->body;
    EXPECT_EQ(a["Message"], c.message);
    if (c.total < 0) {
      // Asked with contains() because the [] operator on a non-const JSON object would insert the
      // missing key as null.
      EXPECT_FALSE(a.contains("Total"));
      EXPECT_FALSE(a.contains("SessionId"));
    } else {
      EXPECT_EQ(a["Total"], c.total);
      EXPECT_EQ(a["SessionId"], "sess-7");
    }
    EXPECT_EQ(backend_->Calls(Method::kUpdate), c.sent ? 1 : 0);
    if (c.status != 200) ++refused;
    EXPECT_EQ(ThirdPartFailedNum.load(), refused);
  }
  // Stays at zero because SetUp leaves gray off, so no gray send is tried in any of these cases.
  EXPECT_EQ(ThirdPartGrayFailedNum.load(), 0);
  EXPECT_THAT(log_.Text(), HasSubstr("[http][Upload] Invalid data Format: \"json: "));
}

TEST_F(UploadRoutesTest, UploadForwardsTheCallersRequestToBothServices) {
  setConfig(true);
  json r = record("app.req.count", "web-1", 1700000123, "k=v");
  auto res = post("/api/upload", uploadBody({r, r, r}, "their-token", "their-session"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // The whole document is compared, so an extra key in the answer fails the test as much as a
  // wrong value.
  EXPECT_EQ(
      json::parse(res->body),
      json({{"Message", "ok"}, {"RetCode", 0}, {"SessionId", "their-session"}, {"Total", 3}}));
  for (auto* b : {backend_.get(), gray_.get()}) {
    auto got = b->Updates();
    ASSERT_EQ(got.size(), 1u);
    // The caller's token, session and address have to pass through. Using kOwnToken or kHostIp
    // here, as the update route does, would be wrong for this route.
    EXPECT_EQ(got[0].token(), "their-token");
    EXPECT_EQ(got[0].sessionid(), "their-session");
    EXPECT_EQ(got[0].ip(), "10.1.2.3");
    ASSERT_EQ(got[0].metricvalues_size(), 3);
    // The last of the three samples is the one read, which shows that the fields survive beyond
    // the first element.
    EXPECT_EQ(got[0].metricvalues(2).endpoint(), "web-1");
    EXPECT_EQ(got[0].metricvalues(2).tags(), "k=v");
  }
}

TEST_F(UploadRoutesTest, UploadSendFailuresAnswerTheClientsDocumentAndCount) {
  setConfig(true);
  // The counters are not reset between the steps below, so their expected values build up: the
  // main one goes 1, 2, 2 and the gray one ends at 1.
  const std::string body = uploadBody({record()});

  // No token: the transfer client refuses and nothing is sent.
  auto res = post("/api/upload", uploadBody({record()}, ""));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // The code comes from the transfer client and not from the route's own checks, which let a
  // request without a token pass.
  EXPECT_EQ(json::parse(res->body)["RetCode"], transport::kRetEmptyToken);
  EXPECT_EQ(ThirdPartFailedNum.load(), 1);

  backend_->FailWith(Method::kUpdate, grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
  res = post("/api/upload", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  json a = json::parse(res->body);
  EXPECT_EQ(a["RetCode"], transport::kRetCallFailed);
  // The message of the gRPC status reaches the caller as it is, with nothing added around it.
  EXPECT_EQ(a["Message"], "boom");
  EXPECT_EQ(ThirdPartFailedNum.load(), 2);
  EXPECT_EQ(gray_->Calls(Method::kUpdate), 0);

  // Lifts the main failure, so that the next request gets as far as the gray send.
  clearBackends();
  gray_->FailWith(Method::kUpdate, grpc::Status(grpc::StatusCode::INTERNAL, "gray boom"));
  res = post("/api/upload", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  a = json::parse(res->body);
  EXPECT_EQ(a["Message"], "gray boom");
  EXPECT_EQ(a["SessionID"], "sess-7");  // the gray call's own document
  // A gray failure is counted in its own counter. The main one stays at 2, although the caller
  // gets 400 in both cases.
  EXPECT_EQ(ThirdPartFailedNum.load(), 2);
  EXPECT_EQ(ThirdPartGrayFailedNum.load(), 1);
  // As with the update route, the main back end has taken the request before the gray error is
  // answered.
  EXPECT_EQ(backend_->Calls(Method::kUpdate), 1);
}

// --- bodies the client does not send whole ---

TEST_F(UploadRoutesTest, BodiesCutShortChunkedOrTooLarge) {
  const std::string valid = uploadBody({record()});
  // The extra headers must each end with their own CRLF, because the one added last is the blank
  // line that closes the header block. Connection: close asks the server to hang up after its
  // answer.
  auto head = [](const std::string& path, const std::string& extra) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra +
           "\r\n";
  };
  auto chunked = [&](const std::string& path, const std::string& chunks) {
    return head(path, "Transfer-Encoding: chunked\r\n") + chunks;
  };
  // The cut falls inside the JSON text, so neither part decodes alone. A 200 for the chunked
  // request therefore shows that the parts were joined in order.
  std::string half = valid.substr(0, valid.size() / 2);
  std::string rest = valid.substr(valid.size() / 2);
  auto hex = [](size_t n) {
    char b[32];
    // Chunk sizes are written in hexadecimal: the 205 bytes of valid split into 102 and 103, which
    // become 66 and 67. The buffer has room for the 16 digits of a 64-bit size and the terminator.
    std::snprintf(b, sizeof b, "%zx", n);
    return std::string(b);
  };
  // Each chunk is its size, CRLF, its data and CRLF. The chunk of size 0 with an empty line after
  // it marks the end of the body.
  std::string goodChunks = hex(half.size()) + "\r\n" + half + "\r\n" + hex(rest.size()) + "\r\n" +
                           rest + "\r\n0\r\n\r\n";

  struct Case {
    const char* name;
    std::string path;
    std::string bytes;
    std::string statusLine;
    std::string bodyPart;
  };
  // The requests cut short by Content-Length promise more than they carry: the update one
  // announces 500 bytes and sends 10. The two routes answer such a body differently, upload with a
  // coded document and update with its plain type-mismatch text.
  std::vector<Case> cases = {
      {"upload cut short", "/api/upload",
       head("/api/upload", "Content-Length: " + std::to_string(valid.size()) + "\r\n") + half,
       "HTTP/1.1 400", R"("RetCode":110101)"},
      {"update cut short", "/api/update",
       head("/api/update", "Content-Length: 500\r\n") + "[{\"Metric\"", "HTTP/1.1 400",
       "value type is not float64 or string"},
      {"upload chunked", "/api/upload", chunked("/api/upload", goodChunks), "HTTP/1.1 200",
       R"("RetCode":0)"},
      {"upload broken chunking", "/api/upload", chunked("/api/upload", "zz\r\nabc\r\n"),
       "HTTP/1.1 400", R"("RetCode":110101)"},
      {"upload chunked, cut short", "/api/upload", chunked("/api/upload", hex(100) + "\r\n" + half),
       "HTTP/1.1 400", R"("RetCode":110101)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent as raw bytes, because a regular HTTP client works out lengths and chunks itself and
    // would not produce these bodies.
    std::string answer = RawExchange(server_->port(), c.bytes);
    EXPECT_EQ(answer.substr(0, c.statusLine.size()), c.statusLine) << answer;
    EXPECT_THAT(answer, HasSubstr(c.bodyPart));
  }
  EXPECT_THAT(log_.Text(), HasSubstr("[http][Upload] get raw data error: "));

  // 64 MiB + 1 byte: refused as too large with the coded answer.
  std::string big(kMaxBodyBytes + 1, ' ');
  // The body is all spaces, one byte over kMaxBodyBytes, so its size decides the answer before its
  // content can matter.
  auto res = post("/api/upload", big);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  // The status is 413 instead of the 400 of a broken body, but the document carries the same code,
  // 110101, so a client that reads only the code cannot tell the two apart.
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(json::parse(res->body), json({{"Message", "Error data"}, {"RetCode", 110101}}));

  // The server goes on serving.
  res = post("/api/upload", valid);
  ASSERT_TRUE(res);
  // The same valid body as in the chunked case, now sent with the regular client, shows that the
  // refused requests left the route working.
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace agent::http
