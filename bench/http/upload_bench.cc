// POST /api/upload with 100 valid records, through a loopback server to the in-process back end,
// beside the same work without HTTP: decoding the same JSON, checking the records and calling
// ThirdPartUpload directly. CPU time is the whole process's (client, server, back end), so the
// route's figure also carries the HTTP client's share.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "src/core/config.h"
#include "src/core/log.h"
#include "src/http/upload.h"
#include "tools/backend/backend.h"

namespace {

using agent::backend::Backend;

std::string uploadBody(int n) {
  nlohmann::json values = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    values.push_back({{"Metric", "app.requests.latency_ms"},
                      {"Endpoint", "web-" + std::to_string(i % 8)},
                      {"Tags", "route=/api/v" + std::to_string(i % 3) + ",code=200"},
                      {"Value", 12.5 + i},
                      {"Timestamp", 1700000000 + i},
                      {"MetricType", "gauge"},
                      {"Frequency", 60}});
  }
  return nlohmann::json{
      {"SessionId", "bench-session"}, {"Ip", "10.0.0.1"}, {"MetricValues", values}, {"Token", "t"}}
      .dump();
}

struct Fixture {
  Backend* backend;
  httplib::Server server;
  int port = 0;
  std::string body = uploadBody(100);
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    Backend::Options o;
    o.record = false;
    auto started = Backend::Start(o);
    if (!started.ok()) std::abort();
    fx->backend = started->release();
    std::string dir =
        std::filesystem::temp_directory_path() / ("http-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    (void)agent::core::TryInitLogger(dir, "agent", ".log", 100, "error");
    agent::core::GlobalConfig cfg;
    cfg.ip = "127.0.0.9";
    cfg.transfer.addr = fx->backend->addr();
    cfg.transfer.timeout = 10;
    agent::core::SetConfig(cfg);
    // Without it a response written in two parts waits out the peer's delayed acknowledgement
    // (about 40 ms a request).
    fx->server.set_tcp_nodelay(true);
    fx->server.Post("/api/upload", agent::http::HandleUpload);
    fx->port = fx->server.bind_to_any_port("127.0.0.1");
    std::thread([fx] { fx->server.listen_after_bind(); }).detach();
    return fx;
  }();
  return *f;
}

void BM_UploadRoute(benchmark::State& state) {
  Fixture& f = fixture();
  httplib::Client client("127.0.0.1", f.port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  for (auto _ : state) {
    auto res = client.Post("/api/upload", f.body, "application/json");
    if (!res || res->status != 200) {
      state.SkipWithError("upload failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UploadRoute)->Threads(1)->Threads(8)->MeasureProcessCPUTime()->UseRealTime();

void BM_DecodeAndUploadDirectly(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto up = agent::http::DecodeUploadRequest(f.body, /*strict=*/true);
    if (!up.ok() || up->code != agent::http::kRetOk) {
      state.SkipWithError("decode failed");
      break;
    }
    if (!agent::transport::ThirdPartUpload(up->request).status.ok()) {
      state.SkipWithError("upload failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAndUploadDirectly)
    ->Threads(1)
    ->Threads(8)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
