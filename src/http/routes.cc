/*
 * Builds the table of /api and /debug routes and produces the JSON or text behind them. Several
 * routes pair a function that returns encoded text with a thin handler that sends it, so the same
 * body can be had without a request. The reload route and the two setting routes act on the
 * process-wide configuration in core, which later requests then read. A reload has a fixed order:
 * the configuration is loaded first, and the log is then set up from its values, all under one
 * mutex.
 */
#include "src/http/routes.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "absl/synchronization/mutex.h"
#include "commit_id.h"
#include "src/collect/catalogue.h"
#include "src/collect/cpu.h"
#include "src/collect/disk.h"
#include "src/collect/registry.h"
#include "src/common/json.h"
#include "src/common/log_quote.h"
#include "src/core/cmdline.h"
#include "src/core/config.h"
#include "src/core/gauges.h"
#include "src/core/log.h"

namespace agent::http {

namespace {

// The text exposition format's content type.
constexpr char kExpositionType[] = "text/plain; version=0.0.4; charset=utf-8";

// Returns s as a complete JSON value, quotes and escapes included, ready to be a whole response
// body.
std::string JsonString(std::string_view s) {
  std::string out;
  common::AppendJsonString(&out, s);
  return out;
}

// The readings /api/cache serves by type. Each view copies its owner's history under the owner's
// lock and encodes the copy; a type without a view answers "No this Map".
const std::map<std::string, std::function<std::string()>, std::less<>>& cacheViews() {
  // Built once, on first use, and deliberately left undeleted, so a handler still running while
  // the process exits cannot meet a destroyed map. The transparent std::less lets CacheJson search
  // by string_view without building a string.
  static const auto* views = new std::map<std::string, std::function<std::string()>, std::less<>>{
      {"disk",
       [] {
         // State can come back null, and the fallback then keeps the answer an empty JSON object.
         auto disk = collect::DefaultRegistry().State<collect::DiskIoCollector>(
             collect::kIOStatsMetricsName);
         return disk ? disk->DiskStatsJson() : std::string("{}");
       }},
      {"proc",
       [] {
         // As for disk, but the fallback is an array of two nulls, so a reader that indexes both
         // elements still finds them.
         auto cpu =
             collect::DefaultRegistry().State<collect::CpuCollector>(collect::kCpuMetricsName);
         return cpu ? cpu->ProcStatsJson() : std::string("[null,null]");
       }},
  };
  return *views;
}

// A change of one setting of the running configuration by a /debug route: ?addr=X (empty when
// absent) becomes the setting and is answered as a JSON string.
httplib::Server::Handler setField(std::string field) {
  // The closure owns its field name because the handler lives on in the route table after setField
  // has returned.
  return [field = std::move(field)](const httplib::Request& req, httplib::Response& res) {
    std::string addr = req.get_param_value("addr");
    // Wrapped as a JSON string whatever it looks like, so an addr of 123 is stored as text and not
    // as a number.
    absl::Status s = core::UpdateConfigField(field, common::Json(addr));
    if (!s.ok()) {
      // Only a programming error (an unknown field) gets here: a text setting takes any text.
      ReplyText(res, std::string(s.message()), 500);
      return;
    }
    ReplyJson(res, JsonString(addr));
  };
}

// Reloads are serialised so that the configuration and the log of one reload go together.
absl::Mutex gReloadMu;

void reload(const httplib::Request&, httplib::Response& res) {
  // Either a failed load or a failed log setup arrives here as an error and gives a 500 with its
  // message.
  absl::Status s = ReloadConfig();
  if (!s.ok()) {
    ReplyText(res, std::string(s.message()), 500);
    return;
  }
  ReplyText(res, "ok");
}

}  // namespace

absl::Status ReloadConfig() {
  // Held until return, across both the load and the log setup. The setting routes do not take this
  // lock, so it orders reloads only among themselves.
  absl::MutexLock lock(&gReloadMu);
  absl::Status s = core::TryLoadConfig(core::ConfigFile(), true);
  if (!s.ok()) {
    // The running configuration and the log stay as they are.
    core::ERROR("[http][router] reload config failed:", std::string(s.message()));
    return s;
  }
  // Fetched after the load, so the log settings below are those just read; one snapshot serves all
  // five arguments.
  auto cfg = core::Config();
  // Written before the logger is set up again, so this line still goes to the log used until now.
  core::INFO("[http][router] reload config,set the loglevel to",
             common::QuoteForLog(cfg->log.loglevel));
  s = core::TryInitLogger(cfg->log.logdir, cfg->log.logprefix, cfg->log.logsuffix, cfg->log.logsize,
                          cfg->log.loglevel);
  // The configuration loaded above is not rolled back when the log setup fails; the caller only
  // gets the error.
  if (!s.ok()) core::ERROR("[http][router] reload log failed:", std::string(s.message()));
  return s;
}

void ReplyJson(httplib::Response& res, std::string json) {
  res.status = 200;
  res.set_content(std::move(json), kJsonType);
}

void ReplyText(httplib::Response& res, std::string text, int status) {
  res.status = status;
  res.set_content(std::move(text), kTextType);
}

std::string_view CommitNo() { return AGENT_COMMIT_ID; }

// The list is kept by hand and not derived from the route tables, so a new route must be added
// here too to be shown. It also names routes registered elsewhere, such as /api/upload. The map
// sorts by path, which fixes the output order.
std::string ApiIndexJson() {
  static const std::map<std::string, std::string> kRoutes = {
      {"/api/config", "查看配置文件"},
      {"/api/collect", "查看所有的监控项"},
      {"/api/metrics", "获取监控数据"},
      {"/api/update", "上传监控数据"},
      {"/api/upload", "上传监控数据(新)"},
      {"/api/stats", "查看统计信息"},
      {"/api/version", "查看版本信息"},
      {"/api/reload", "重新加载配置"},
      {"/api/cache", "缓存查询"},
      {"/debug/pprof", "pprof性能检测"},
      {"/debug/transfer", "用于配置动态修改调试"},
      {"/debug/zk", "用于配置动态修改zk地址"},
  };
  std::string out;
  common::JsonWriter w(&out);
  w.BeginObject();
  for (const auto& [path, text] : kRoutes) w.Key(path).String(text);
  w.EndObject();
  return out;
}

std::string VersionJson() {
  std::string out;
  common::JsonWriter w(&out);
  w.BeginObject()
      .Key("commitNo")
      .String(CommitNo())
      .Key("status")
      .String("running")
      .Key("version")
      .String(core::kVersion)
      .EndObject();
  return out;
}

std::string ConfigJson() { return core::EncodeConfigInForce(*core::Config()); }

// The view runs only after a match and afresh on each call. An unknown or empty type is not an
// HTTP error: the route still answers 200, with a JSON string.
std::string CacheJson(std::string_view type) {
  const auto& views = cacheViews();
  auto it = views.find(type);
  if (it == views.end()) return JsonString("No this Map");
  return it->second();
}

std::vector<Route> ApiRoutes() {
  // Turns a function without arguments into a handler. The function is called for each request,
  // not while the table is built, so VersionJson, for example, runs anew on every GET.
  auto json = [](std::function<std::string()> body) {
    return [body = std::move(body)](const httplib::Request&, httplib::Response& res) {
      ReplyJson(res, body());
    };
  };
  // The last value of each entry is loopbackOnly: true for the three routes that change the
  // running agent, false for those that only read.
  return {
      {"GET", "/api", json(ApiIndexJson), false},
      Waiting(Route{"GET", "/debug/transfer", setField("transfer.ns"), true}),
      Waiting(Route{"GET", "/debug/zk", setField("zk"), true}),
      {"GET", "/api/config", json(ConfigJson), false},
      {"GET", "/api/collect", json(collect::MetricOverviewJson), false},
      {"GET", "/api/version", json(VersionJson), false},
      {"GET", "/api/stats", json(StatsJson), false},
      Waiting(Route{"GET", "/api/reload", reload, true}),
      {"GET", "/api/metrics",
       [](const httplib::Request&, httplib::Response& res) {
         res.status = 200;
         // Sent directly instead of through ReplyText, which would label it with the plain text
         // type.
         res.set_content(core::SerializeGauges(), kExpositionType);
       },
       false},
      {"GET", "/api/cache",
       [](const httplib::Request& req, httplib::Response& res) {
         ReplyJson(res, CacheJson(req.get_param_value("type")));
       },
       false},
  };
}

}  // namespace agent::http
