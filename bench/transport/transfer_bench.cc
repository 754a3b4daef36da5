// Values per second that Update delivers through the transfer pool to the in-process back end,
// beside the floor of serialising and parsing the same batch with protobuf alone. CPU time is
// measured for the whole process, so the back end's share (receiving and parsing) is included on
// the Update side just as the parse is on the protobuf side.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "proto/metric_value.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/transport/grpc_pool.h"
#include "src/transport/transfer_client.h"
#include "tools/backend/backend.h"

namespace {

using agent::backend::Backend;

// A batch shaped like the agent's own samples.
MetricValueList makeBatch(int n) {
  MetricValueList out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto v = std::make_unique<MetricValue>();
    v->set_metric("sys.host.disk.io.read_bytes");
    v->set_endpoint("127.0.0.9");
    v->set_tags("device=sda" + std::to_string(i % 16) + ",mount=/data" + std::to_string(i % 7));
    v->set_value(12345.6 + i);
    v->set_timestamp(1700000000 + i / 100);
    v->set_metrictype("gauge");
    v->set_frequency(60);
    out.push_back(std::move(v));
  }
  return out;
}

Backend* sharedBackend() {
  static Backend* b = [] {
    Backend::Options o;
    o.record = false;
    auto started = Backend::Start(o);
    if (!started.ok()) std::abort();
    Backend* raw = started->release();
    std::string dir =
        std::filesystem::temp_directory_path() / ("transport-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    (void)agent::core::TryInitLogger(dir, "agent", ".log", 100, "error");
    agent::core::GlobalConfig cfg;
    cfg.ip = "127.0.0.9";
    cfg.transfer.addr = raw->addr();
    cfg.transfer.timeout = 10;
    agent::core::SetConfig(cfg);
    return raw;
  }();
  return b;
}

void BM_UpdateThroughPool(benchmark::State& state) {
  Backend* b = sharedBackend();
  auto batch = makeBatch(static_cast<int>(state.range(0)));
  // One warm call dials the pooled connection.
  if (!agent::transport::Update(batch, 1).ok()) state.SkipWithError("warm-up call failed");
  int64_t before = b->UpdateValues();
  for (auto _ : state) {
    absl::Status st = agent::transport::Update(batch, 1);
    if (!st.ok()) {
      state.SkipWithError("Update failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["delivered"] = static_cast<double>(b->UpdateValues() - before);
}
// CPU of the whole process: the agent's calling thread, the library's threads and the back end.
BENCHMARK(BM_UpdateThroughPool)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
// CPU of the calling thread alone (the sync client does its sending and receiving on it).
BENCHMARK(BM_UpdateThroughPool)->Name("BM_UpdateThroughPool_CallerCPU")->Arg(1000)->UseRealTime();

orbis3::TransferRequest requestOf(const MetricValueList& batch) {
  orbis3::TransferRequest req;
  req.set_ip("127.0.0.9");
  req.set_sessionid("3f1c2a9e-5b7d-4e0a-9c3b-1d2e3f405162");
  req.set_token("7314062950");
  for (const auto& v : batch) *req.add_metricvalues() = *v;
  return req;
}

// The floor: serialise into a reused buffer and parse into a reused message (protobuf keeps the
// cleared sub-messages, so the parse allocates nothing after the first round).
void BM_ProtobufSerializeParse(benchmark::State& state) {
  auto batch = makeBatch(static_cast<int>(state.range(0)));
  orbis3::TransferRequest req = requestOf(batch);
  std::string wire;
  orbis3::TransferRequest back;
  for (auto _ : state) {
    wire.clear();
    req.SerializeToString(&wire);
    back.ParseFromString(wire);
    benchmark::DoNotOptimize(back.metricvalues_size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["bytes_per_value"] = static_cast<double>(wire.size()) / state.range(0);
}
BENCHMARK(BM_ProtobufSerializeParse)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// As a receiver does it: every request is parsed into a fresh message.
void BM_ProtobufSerializeParseFresh(benchmark::State& state) {
  auto batch = makeBatch(static_cast<int>(state.range(0)));
  orbis3::TransferRequest req = requestOf(batch);
  for (auto _ : state) {
    std::string wire = req.SerializeAsString();
    orbis3::TransferRequest back;
    back.ParseFromString(wire);
    benchmark::DoNotOptimize(back.metricvalues_size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProtobufSerializeParseFresh)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
