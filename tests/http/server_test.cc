// The HTTP interface against real listeners on loopback addresses, driven by a real HTTP client.
#include "src/http/server.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "src/collect/catalogue.h"
#include "src/core/config.h"
#include "src/core/gauges.h"
#include "src/http/routes.h"
#include "tests/http/server_util.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace agent::http {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr char kOwnIp[] = "127.0.0.2";

// A configuration file for the reload tests (log in `logdir` at `level`).
std::string ConfigText(const std::string& logdir, const std::string& level,
                       const std::string& token = "secret-token") {
  nlohmann::ordered_json j = {
      {"ip", kOwnIp},
      {"zk", "127.0.0.1:2181"},
      {"transfer", {{"ns", "/t"}, {"token", token}, {"enabled", false}}},
      {"log",
       {{"logdir", logdir},
        {"logprefix", "agent"},
        {"logsuffix", ".log"},
        {"logsize", 64},
        {"loglevel", level}}},
      {"http", {{"enabled", true}, {"listen_port", 0}}},
  };
  return j.dump();
}

// The agent's listeners on 127.0.0.2 (own address) and 127.0.0.1 (loopback) on one free port,
// serving, with a client for each.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfgPath_ = dir_.Write("cfg.json", ConfigText(dir_.Path("log"), "INFO"));
    ASSERT_TRUE(core::TryLoadConfig(cfgPath_, false).ok());
    ASSERT_TRUE(BindAgentListeners(kOwnIp, 0, &listeners_).ok());
    ASSERT_EQ(listeners_.size(), 2u);
    for (auto& l : listeners_) l->Start();
    port_ = listeners_[0]->port();
    own_ = std::make_unique<httplib::Client>(kOwnIp, port_);
    lo_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }
  void TearDown() override {
    for (auto& l : listeners_) l->Stop();
    core::SetConfig(core::GlobalConfig{});
  }

  testing::TempDir dir_{"http-test"};
  std::string cfgPath_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> own_, lo_;
};

TEST_F(HttpTest, ReadOnlyRoutesAnswerOnBothListeners) {
  core::SetLoadGauges(1.5, 2.5, 3.5);
  struct Case {
    std::string path;
    std::string type;
    std::function<void(const std::string&)> check;
  };
  const std::vector<Case> cases = {
      {"/api", "application/json; charset=utf-8",
       [](const std::string& b) {
         EXPECT_EQ(
             b,
             R"j({"/api/cache":"缓存查询","/api/collect":"查看所有的监控项",)j"
             R"j("/api/config":"查看配置文件","/api/metrics":"获取监控数据",)j"
             R"j("/api/reload":"重新加载配置","/api/stats":"查看统计信息",)j"
             R"j("/api/update":"上传监控数据","/api/upload":"上传监控数据(新)",)j"
             R"j("/api/version":"查看版本信息","/debug/pprof":"pprof性能检测",)j"
             R"j("/debug/transfer":"用于配置动态修改调试","/debug/zk":"用于配置动态修改zk地址"})j");
       }},
      {"/api/version", "application/json; charset=utf-8",
       [](const std::string& b) {
         EXPECT_THAT(b, MatchesRegex(R"(\{"commitNo":"[0-9a-f]{40}","status":"running",)"
                                     R"("version":"2\.4\.3"\})"));
       }},
      {"/api/collect", "application/json; charset=utf-8",
       [](const std::string& b) { EXPECT_EQ(b, collect::MetricOverviewJson()); }},
      {"/api/config", "application/json; charset=utf-8",
       [](const std::string& b) {
         auto j = nlohmann::ordered_json::parse(b);
         EXPECT_EQ(j["transfer"]["token"], "******");
         EXPECT_TRUE(j.contains("Plugin"));
         EXPECT_EQ(j["zk"], "127.0.0.1:2181");
         EXPECT_EQ(b.find("secret-token"), std::string::npos);
       }},
      {"/api/cache", "application/json; charset=utf-8",
       [](const std::string& b) { EXPECT_EQ(b, R"("No this Map")"); }},
      {"/api/cache?type=nosuch", "application/json; charset=utf-8",
       [](const std::string& b) { EXPECT_EQ(b, R"("No this Map")"); }},
      {"/api/cache?type=disk", "application/json; charset=utf-8",
       [](const std::string& b) { EXPECT_TRUE(nlohmann::json::parse(b).is_object()); }},
      {"/api/cache?type=proc", "application/json; charset=utf-8",
       [](const std::string& b) {
         auto j = nlohmann::json::parse(b);
         ASSERT_TRUE(j.is_array());
         EXPECT_EQ(j.size(), 2u);
       }},
      {"/api/metrics", "text/plain; version=0.0.4; charset=utf-8",
       [](const std::string& b) { EXPECT_THAT(b, HasSubstr("sys_host_loadavg5min 2.5")); }},
      {"/api/stats", "application/json; charset=utf-8",
       [](const std::string& b) {
         auto j = nlohmann::json::parse(b);
         EXPECT_TRUE(j["data"].contains(
             "orbis3.collect.total.data{module=agent,type=gauge,interface=Update,protocol=grpc}"));
         EXPECT_TRUE(j["transferconninfo"]["orbis3.current.grpc.transfer.connections.num{module="
                                           "agent,type=gauge,interface=Update,protocol=grpc}"]
                         .is_object());
       }},
  };
  for (const Case& c : cases) {
    for (httplib::Client* cli : {own_.get(), lo_.get()}) {
      SCOPED_TRACE(c.path + (cli == own_.get() ? " on the own address" : " on loopback"));
      auto r = cli->Get(c.path);
      ASSERT_TRUE(r) << httplib::to_string(r.error());
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->get_header_value("Content-Type"), c.type);
      c.check(r->body);
    }
  }
}

TEST_F(HttpTest, UnknownPathsAndMethodsGetTheServersAnswers) {
  // An upload route stays unknown until its handler is wired in.
  for (const char* path : {"/", "/nosuch", "/api/", "/api/versionx", "/debug/pprof/nosuch"}) {
    auto r = lo_->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
  }
  auto post = lo_->Post("/api/version", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);
  auto del = lo_->Delete("/api");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 404);
  // A method the server does not know at all.
  httplib::Request req;
  req.method = "BREW";
  req.path = "/api";
  auto brew = lo_->send(req);
  ASSERT_TRUE(brew);
  EXPECT_EQ(brew->status, 400);
  // A 100 KB path is refused before routing; the server goes on.
  auto longPath = lo_->Get("/api/" + std::string(100 * 1024, 'a'));
  ASSERT_TRUE(longPath);
  EXPECT_EQ(longPath->status, 414);
  auto after = lo_->Get("/api/version");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(HttpTest, MutatingAndProfilingRoutesAnswerOnlyOnLoopback) {
  const std::vector<std::pair<std::string, std::string>> restricted = {
      {"GET", "/debug/zk?addr=evil:2181"},
      {"GET", "/debug/transfer?addr=/evil"},
      {"GET", "/api/reload"},
      {"GET", "/debug/pprof/"},
      {"GET", "/debug/pprof/heap"},
      {"GET", "/debug/pprof/profile?seconds=1"},
      {"GET", "/debug/pprof/cmdline"},
      {"POST", "/debug/pprof/symbol"},
      {"GET", "/debug/pprof/block"},
  };
  for (const auto& [method, path] : restricted) {
    auto r = method == "GET" ? own_->Get(path) : own_->Post(path, "0x1", "text/plain");
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 403) << path;
    EXPECT_EQ(std::count(r->body.begin(), r->body.end(), '\n'), 1) << r->body;
  }
  // Nothing changed through the own address.
  EXPECT_EQ(core::Config()->zk, "127.0.0.1:2181");
  EXPECT_EQ(core::Config()->transfer.ns, "/t");
}

TEST_F(HttpTest, DebugRoutesChangeOneSettingEach) {
  struct Case {
    std::string path, answer, zk, ns;
  };
  const std::vector<Case> cases = {
      {"/debug/zk?addr=10.1.1.1:2181,10.1.1.2:2181", R"("10.1.1.1:2181,10.1.1.2:2181")",
       "10.1.1.1:2181,10.1.1.2:2181", "/t"},
      {"/debug/transfer?addr=%2Fnew%2Fns", R"("/new/ns")", "10.1.1.1:2181,10.1.1.2:2181",
       "/new/ns"},
      {"/debug/zk", R"("")", "", "/new/ns"},
      {"/debug/transfer?addr=a%22%3Cb", R"("a\"\u003cb")", "", "a\"<b"},
  };
  const std::string tokenBefore = core::Config()->transfer.token;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = lo_->Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.answer);
    EXPECT_EQ(core::Config()->zk, c.zk);
    EXPECT_EQ(core::Config()->transfer.ns, c.ns);
    EXPECT_EQ(core::Config()->transfer.token, tokenBefore);
  }
  // The change is visible in the configuration view.
  auto cfg = nlohmann::json::parse(lo_->Get("/api/config")->body);
  EXPECT_EQ(cfg["transfer"]["ns"], "a\"<b");
}

TEST_F(HttpTest, ReloadReplacesTheConfigurationAndKeepsItWhenTheFileIsBroken) {
  testing::LogCapture log("info");
  lo_->Get("/debug/zk?addr=changed:1");
  // A good file: every value as written (the run-time change is gone), the log at the new level.
  testing::WriteFile(cfgPath_, ConfigText(log.dir(), "DEBUG", ""));
  auto r = lo_->Get("/api/reload");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(core::Config()->zk, "127.0.0.1:2181");
  EXPECT_EQ(core::Config()->log.loglevel, "DEBUG");
  core::DEBUG("a debug line after the reload");
  EXPECT_TRUE(log.Contains("[http][router] reload config,set the loglevel to \"DEBUG\""));
  EXPECT_TRUE(log.Contains("a debug line after the reload"));
  // An empty token is masked as any other.
  EXPECT_EQ(nlohmann::json::parse(lo_->Get("/api/config")->body)["transfer"]["token"], "******");

  // A broken file and a missing file: 500 with the error, the running configuration stays.
  for (const std::string& broken : {std::string("{\"ip\": "), std::string()}) {
    if (broken.empty()) {
      std::remove(cfgPath_.c_str());
    } else {
      testing::WriteFile(cfgPath_, broken);
    }
    auto bad = lo_->Get("/api/reload");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 500);
    EXPECT_FALSE(bad->body.empty());
    EXPECT_EQ(core::Config()->log.loglevel, "DEBUG");
    EXPECT_EQ(core::Config()->ip, kOwnIp);
  }
  EXPECT_TRUE(log.Contains("reload config failed"));

  // A value outside its range is refused the same way, naming the key in the answer and the log.
  auto outOfRange = nlohmann::ordered_json::parse(ConfigText(log.dir(), "INFO"));
  outOfRange["transfer"]["timeout"] = INT64_MAX;
  testing::WriteFile(cfgPath_, outOfRange.dump());
  auto refused = lo_->Get("/api/reload");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_THAT(refused->body,
              HasSubstr("transfer.timeout is 9223372036854775807, outside its range"));
  EXPECT_EQ(core::Config()->log.loglevel, "DEBUG");
  EXPECT_EQ(core::Config()->transfer.timeout, 0);
  EXPECT_TRUE(log.Contains("reload config failed:"));
  EXPECT_TRUE(log.Contains("transfer.timeout is 9223372036854775807, outside its range 0 .. 3600"));
}

// The shipped example leaves `ip` empty: a reload keeps the address in use (discovered at start)
// and /api/config shows it, with the values in force and the lists as written.
TEST_F(HttpTest, ReloadOfAFileWithoutAnAddressKeepsTheOneInUse) {
  auto file = nlohmann::ordered_json::parse(ConfigText(dir_.Path("log"), "INFO"));
  file["ip"] = "";
  file["collector"] = {{"ifaceprefix", nlohmann::json::array()}};
  testing::WriteFile(cfgPath_, file.dump());
  auto r = lo_->Get("/api/reload");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(core::Config()->ip, kOwnIp);
  auto cfg = nlohmann::json::parse(lo_->Get("/api/config")->body);
  EXPECT_EQ(cfg["ip"], kOwnIp);
  EXPECT_EQ(cfg["transfer"]["interval"], 60);
  EXPECT_EQ(cfg["interval"], nullptr);
  EXPECT_EQ(cfg["collector"]["ifaceprefix"], nlohmann::json::array());
  EXPECT_EQ(cfg["transfer"]["token"], "******");
}

TEST_F(HttpTest, BodiesAboveTheLimitAre413) {
  auto r = lo_->Post("/debug/pprof/symbol", std::string(kMaxBodyBytes + 1, '0'), "text/plain");
  if (r) {
    EXPECT_EQ(r->status, 413);
  }
  // Whether or not the client saw the answer before the server closed, the server goes on.
  auto after = lo_->Get("/api/version");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(HttpTest, SecondBindOfTheSamePortFails) {
  std::vector<std::unique_ptr<Listener>> again;
  absl::Status s = BindAgentListeners(kOwnIp, port_, &again);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(std::string(s.message()), HasSubstr(std::to_string(port_)));
}

TEST(HttpListeners, APairThatCannotBeBoundLeavesNothingBound) {
  // A port taken on the loopback address only: the own address binds, the loopback one fails.
  Listener taker("127.0.0.1", 0, true, router());
  ASSERT_TRUE(taker.Bind().ok());
  const int port = taker.port();
  std::vector<std::unique_ptr<Listener>> ls;
  EXPECT_FALSE(BindAgentListeners(kOwnIp, port, &ls).ok());
  EXPECT_TRUE(ls.empty());
  // The own-address socket of the failed pair was released: the port binds there again. A
  // listener that was bound and never served releases its port when it goes, too.
  Listener own(kOwnIp, port, false, router());
  EXPECT_TRUE(own.Bind().ok());
  taker.Stop();
  Listener lo("127.0.0.1", port, true, router());
  EXPECT_TRUE(lo.Bind().ok());
}

TEST(HttpListeners, LoopbackIpGivesOneListener) {
  std::vector<std::unique_ptr<Listener>> ls;
  ASSERT_TRUE(BindAgentListeners("127.0.0.1", 0, &ls).ok());
  ASSERT_EQ(ls.size(), 1u);
  ls[0]->Start();
  httplib::Client c("127.0.0.1", ls[0]->port());
  // The single listener is the loopback one: the loopback-only routes answer.
  auto r = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ls[0]->Stop();
}

TEST(HttpListeners, CrashGuardAnswers500AndServesOn) {
  std::vector<Route> routes = {
      {"GET", "/std",
       [](const httplib::Request&, httplib::Response&) { throw std::runtime_error("boom"); }},
      {"GET", "/other", [](const httplib::Request&, httplib::Response&) { throw 42; }},
      {"GET", "/ok",
       [](const httplib::Request&, httplib::Response& res) { ReplyText(res, "fine"); }},
  };
  Listener l("127.0.0.1", 0, true, routes);
  ASSERT_TRUE(l.Bind().ok());
  l.Start();
  httplib::Client c("127.0.0.1", l.port());
  ::testing::internal::CaptureStderr();
  auto a = c.Get("/std");
  auto b = c.Get("/other");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 500);
  EXPECT_EQ(b->status, 500);
  // The exception text goes to standard error, not to the client.
  EXPECT_EQ(a->body.find("boom"), std::string::npos);
  EXPECT_FALSE(a->has_header("EXCEPTION_WHAT"));
  EXPECT_THAT(err, HasSubstr("handler crashed on GET /std: boom"));
  EXPECT_THAT(err, HasSubstr("handler crashed on GET /other: unknown exception"));
  // A stack trace follows the head line.
  EXPECT_GT(std::count(err.begin(), err.end(), '\n'), 4);
  auto ok = c.Get("/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "fine");
  l.Stop();
}

TEST(HttpListeners, TooLargeBodyGetsTheRoutesOwnAnswer) {
  std::vector<Route> routes = {
      {"POST", "/own",
       [](const httplib::Request&, httplib::Response& res) { ReplyText(res, "in"); }, false,
       [](const httplib::Request&, httplib::Response& res) { ReplyText(res, "own answer", 400); }},
      {"POST", "/plain",
       [](const httplib::Request&, httplib::Response& res) { ReplyText(res, "in"); }},
  };
  Listener l("127.0.0.1", 0, true, routes);
  ASSERT_TRUE(l.Bind().ok());
  l.Start();
  httplib::Client c("127.0.0.1", l.port());
  const std::string big(kMaxBodyBytes + 1, 'x');
  auto own = c.Post("/own", big, "text/plain");
  ASSERT_TRUE(own) << httplib::to_string(own.error());
  EXPECT_EQ(own->status, 400);
  EXPECT_EQ(own->body, "own answer");
  auto plain = c.Post("/plain", big, "text/plain");
  ASSERT_TRUE(plain) << httplib::to_string(plain.error());
  EXPECT_EQ(plain->status, 413);
  // A body of exactly the limit is taken.
  auto limit = c.Post("/plain", std::string(kMaxBodyBytes, 'x'), "text/plain");
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->body, "in");
  l.Stop();
}

// Request heads and the lines of chunked bodies are held to their limits: a raw client sends what
// a well-behaved one never would, and a real client is answered afterwards.
TEST(HttpListeners, OversizedRequestHeadsAre431AndTheServerGoesOn) {
  std::vector<Route> routes = {
      {"GET", "/ok",
       [](const httplib::Request&, httplib::Response& res) { ReplyText(res, "fine"); }},
      {"POST", "/echo",
       [](const httplib::Request& req, httplib::Response& res) { ReplyText(res, req.body); }},
  };
  Listener l("127.0.0.1", 0, true, routes);
  ASSERT_TRUE(l.Bind().ok());
  l.Start();
  // A header line of `n` bytes, line end included.
  auto line = [](size_t n) { return "X-Pad: " + std::string(n - 9, 'a') + "\r\n"; };
  auto get = [](const std::string& target, const std::string& lines) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + lines +
           "\r\n";
  };
  const std::string start = get("/ok", "");
  // Lines of at most 8 KiB making a head of exactly 64 KiB.
  std::string full;
  while (start.size() + full.size() + kMaxHeaderLineBytes <= kMaxHeaderBytes) {
    full += line(kMaxHeaderLineBytes);
  }
  full += line(kMaxHeaderBytes - start.size() - full.size());
  auto chunked = [](const std::string& sizeLine) {
    return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Transfer-Encoding: chunked\r\n\r\n" +
           sizeLine + "\r\nhello\r\n0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string statusLine;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a head of 64 KiB in lines of 8 KiB", get("/ok", full), "HTTP/1.1 200 OK", "fine"},
      {"a header line of 8 KiB + 1", get("/ok", line(kMaxHeaderLineBytes + 1)),
       "HTTP/1.1 431 Request Header Fields Too Large", "request header fields too large\n"},
      {"a head of 64 KiB + 1", get("/ok", full + "X: 1\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large", "request header fields too large\n"},
      {"a head of 100 lines of 1 KiB",
       get("/ok",
           [&] {
             std::string s;
             for (int i = 0; i < 100; ++i) s += line(1024);
             return s;
           }()),
       "HTTP/1.1 431 Request Header Fields Too Large", "request header fields too large\n"},
      {"a header line of 1 MiB without its end",
       "GET /ok HTTP/1.1\r\nX-Pad: " + std::string(1 << 20, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large", "request header fields too large\n"},
      {"a request line of 8 KiB + 1", get("/ok?" + std::string(kMaxHeaderLineBytes, 'q'), ""),
       "HTTP/1.1 414 URI Too Long", "request line too long\n"},
      {"a chunk size with leading zeros", chunked("0005"), "HTTP/1.1 200 OK", "hello"},
      {"a chunk size line of 8 KiB + 1", chunked(std::string(kMaxHeaderLineBytes - 2, '0') + "5"),
       "HTTP/1.1 400 Bad Request", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = RawExchange(l.port(), c.bytes);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.statusLine) << answer.substr(0, 200);
    const size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << answer.substr(0, 200);
    EXPECT_EQ(answer.substr(body + 4), c.body);
    // A real client is served next.
    httplib::Client client("127.0.0.1", l.port());
    auto ok = client.Get("/ok");
    ASSERT_TRUE(ok) << httplib::to_string(ok.error());
    EXPECT_EQ(ok->body, "fine");
  }
  // Several requests on one kept-alive connection (beyond the library's count of five, after
  // which the server closes and the client dials again), and two sent at once.
  {
    httplib::Client kept("127.0.0.1", l.port());
    kept.set_keep_alive(true);
    for (int i = 0; i < 7; ++i) {
      auto r = kept.Post("/echo", "body " + std::to_string(i), "text/plain");
      ASSERT_TRUE(r) << httplib::to_string(r.error());
      EXPECT_EQ(r->body, "body " + std::to_string(i));
    }
  }  // the client's close ends the server's wait for a next request
  const std::string two =
      RawExchange(l.port(), "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + get("/ok", line(100)));
  const size_t first = two.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos) << two;
  EXPECT_NE(two.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << two;
  l.Stop();
}

TEST(HttpListeners, DisabledHttpOpensNothing) {
  core::GlobalConfig cfg;
  cfg.ip = kOwnIp;
  cfg.http.enabled = false;
  core::SetConfig(cfg);
  // Both return at once.
  StartHttp();
  absl::Status s = startHttp4BareMetal("127.0.0.3");
  EXPECT_EQ(s.message(), "http server is unavailable");
  core::SetConfig(core::GlobalConfig{});
}

TEST(HttpListeners, BareMetalBindFailureIsLoggedAndReturned) {
  testing::LogCapture log("info");
  Listener taken("127.0.0.3", 0, false, router4BareMetal());
  ASSERT_TRUE(taken.Bind().ok());
  core::GlobalConfig cfg;
  cfg.http.enabled = true;
  cfg.http.listen_port = taken.port();
  core::SetConfig(cfg);
  absl::Status s = startHttp4BareMetal("127.0.0.3");
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(log.Contains("[http][startHttp4BareMetal] http server listen 127.0.0.3:" +
                           std::to_string(taken.port()) + " failed, err: "));
  core::SetConfig(core::GlobalConfig{});
}

}  // namespace
}  // namespace agent::http
