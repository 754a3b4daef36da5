#include "src/http/server.h"

#include "src/http/minihost.h"
#include "src/http/upload.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/core/stdlog.h"
#include "src/http/routes.h"

namespace agent::http {

namespace {

constexpr char kLoopbackHost[] = "127.0.0.1";
constexpr char kLoopbackOnlyText[] = "forbidden: this route answers on the loopback address only\n";

// The server's table of `routes`; on a listener other than the loopback one the loopback-only
// routes answer 403.
std::map<std::string, ServerRoute> serverRoutes(std::vector<Route> routes, bool loopback) {
  std::map<std::string, ServerRoute> table;
  for (Route& r : routes) {
    ServerRoute s;
    if (r.loopbackOnly && !loopback) {
      s.handler = [](const httplib::Request&, httplib::Response& res) {
        ReplyText(res, kLoopbackOnlyText, 403);
      };
    } else {
      s.handler = std::move(r.handler);
      s.readerHandler = std::move(r.readerHandler);
      s.onTooLarge = std::move(r.onTooLarge);
      s.waits = r.waits;
    }
    table.emplace(r.method + " " + r.path, std::move(s));
  }
  return table;
}

}  // namespace

std::vector<Route> router() {
  std::vector<Route> routes = PprofRoutes();
  for (Route& r : ApiRoutes()) routes.push_back(std::move(r));
  // Samples under the agent's own identity: loopback only. Uploads carry the caller's token.
  routes.emplace_back("/api/update", HandleUpdate, /*loopbackOnly=*/true);
  routes.emplace_back("/api/upload", HandleUpload);
  return routes;
}

std::vector<Route> router4BareMetal() {
  std::vector<Route> routes = PprofRoutes();
  routes.emplace_back("GET", "/host", HandleHost);
  routes.emplace_back("/upload", HandleUpload4MiniHost);
  routes.emplace_back("/heartbeat", HandleHeartbeat4MiniHost);
  routes.emplace_back("/process", HandleProcessCollectTask4MiniHost);
  routes.emplace_back("/klog", HandleKLogConfMiniHost);
  return routes;
}

Listener::Listener(std::string host, int port, bool loopback, std::vector<Route> routes,
                   ServerLimits limits)
    : host_(std::move(host)),
      port_(port),
      server_(serverRoutes(std::move(routes), loopback), limits) {}

Listener::~Listener() { Stop(); }

std::string Listener::Address() const { return absl::StrCat(host_, ":", port_); }

absl::Status Listener::Bind() {
  absl::Status s = server_.Bind(host_, &port_);
  if (s.ok()) return s;
  return absl::UnavailableError(
      absl::StrCat("listen tcp ", Address(), ": bind failed: ", s.message()));
}

absl::Status Listener::Serve() {
  ::pthread_setname_np(::pthread_self(), "agent-http-acc");
  absl::Status s = server_.Serve();
  if (!s.ok()) return absl::UnavailableError(absl::StrCat("serve ", Address(), ": ", s.message()));
  return s;
}

void Listener::Start() {
  thread_ = std::thread([this] { (void)Serve(); });
}

void Listener::Stop() {
  server_.Stop();
  if (thread_.joinable()) thread_.join();
}

absl::Status BindAgentListeners(const std::string& ip, int port,
                                std::vector<std::unique_ptr<Listener>>* out) {
  std::vector<std::pair<std::string, bool>> hosts;  // address, loopback
  if (ip != kLoopbackHost) hosts.emplace_back(ip, false);
  hosts.emplace_back(kLoopbackHost, true);
  // With port 0 the free port the first listener took may be in use on the second address: the
  // pair is bound again on another free port, a bounded number of times.
  constexpr int kFreePortAttempts = 20;
  absl::Status s;
  for (int attempt = 0; attempt < (port == 0 ? kFreePortAttempts : 1); ++attempt) {
    out->clear();
    int bound = port;
    for (const auto& [host, loopback] : hosts) {
      ServerLimits limits;
      limits.idleTimeout = kIdleTimeout;
      auto l = std::make_unique<Listener>(host, bound, loopback, router(), limits);
      if (s = l->Bind(); !s.ok()) break;
      // The next listener binds the port this one took.
      bound = l->port();
      out->push_back(std::move(l));
    }
    if (s.ok()) return s;
    // Only the later listener's port can be taken; a first listener that failed fails again.
    if (out->empty()) break;
  }
  out->clear();
  return s;
}

absl::Status startHttp4BareMetal(const std::string& host) {
  auto cfg = core::Config();
  if (!cfg->http.enabled) return absl::UnavailableError("http server is unavailable");
  ServerLimits limits;
  limits.idleTimeout = kBareMetalIdleTimeout;
  Listener l(host, static_cast<int>(cfg->http.listen_port), false, router4BareMetal(), limits);
  absl::Status s = l.Bind();
  if (s.ok()) s = l.Serve();
  if (!s.ok()) {
    core::ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s", l.Address(),
                 std::string(s.message()));
  }
  return s;
}

void StartHttp() {
  auto cfg = core::Config();
  if (!cfg->http.enabled) return;
  const std::string ip = cfg->ip;
  const int port = static_cast<int>(cfg->http.listen_port);
  std::vector<std::unique_ptr<Listener>> listeners;
  // The agent ends: the reason goes to standard error and to the log, which is written out first.
  auto fatal = [](const std::string& err) {
    core::ERRORF("[http][StartHttp] http server failed, the agent ends, err: %s", err);
    core::FlushLog();
    STDFATAL("[ERROR][http][StartHttp] ", err);
  };
  absl::Status s = BindAgentListeners(ip, port, &listeners);
  if (!s.ok()) fatal(std::string(s.message()));
  const std::string own = absl::StrCat(ip, ":", port);
  const std::string loopback = absl::StrCat(kLoopbackHost, ":", port);
  STDLOG("[INFO][http][StartHttp] http listening", own, loopback);

  // The own-address listener (absent when it is the loopback one) and the mini-host listener
  // serve on threads of their own for the life of the process.
  // Serving only returns when it failed (there is no orderly stop); either way the agent ends.
  auto fail = [fatal](const absl::Status& err, const std::string& addr) {
    fatal(err.ok() ? "serve " + addr + " ended" : std::string(err.message()));
  };
  for (size_t i = 0; i + 1 < listeners.size(); ++i) {
    std::thread([l = listeners[i].get(), fail] { fail(l->Serve(), l->Address()); }).detach();
  }
  std::thread([miniHost = absl::StrCat(kBareMetalHost, ":", port)] {
    absl::Status err = startHttp4BareMetal();
    if (!err.ok()) {
      core::ERRORF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s", miniHost,
                   std::string(err.message()));
    } else {
      core::INFOF("[http][StartHttp] listening address: %s for BareMetal", miniHost);
    }
  }).detach();
  // Serving only ends on an error; the listeners live as long as the process.
  Listener* lo = listeners.back().get();
  absl::Status err = lo->Serve();
  fail(err, lo->Address());
}

}  // namespace agent::http
