// The buffer's costs: values per second through the whole sending path (receive queue -> batch
// -> Update -> in-process back end), spill-file write and replay per value beside a bare line
// reader over the same file (the floor), spill line encode/decode beside a bare std::to_chars /
// nlohmann round trip, and the memory a full receive queue holds per value.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "proto/metric_value.h"
#include "src/buffer/receive_data.h"
#include "src/buffer/spill.h"
#include "src/buffer/spill_line.h"
#include "src/common/file.h"
#include "src/common/random.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/transport/wire_json.h"
#include "tools/backend/backend.h"

namespace {

namespace fs = std::filesystem;
using agent::backend::Backend;

// A sample shaped like the agent's own.
MetricValuePtr sample(int i) {
  auto v = std::make_unique<MetricValue>();
  v->set_metric("sys.host.disk.io.read_bytes");
  v->set_endpoint("10.12.34.56");
  v->set_tags("device=sda" + std::to_string(i % 16) + ",mount=/data" + std::to_string(i % 7));
  v->set_value(12345.6 + i);
  v->set_timestamp(1700000000 + i / 100);
  v->set_metrictype("gauge");
  v->set_frequency(60);
  return v;
}

fs::path workDir() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("buffer-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

Backend* sharedBackend() {
  static Backend* b = [] {
    Backend::Options o;
    o.record = false;
    auto started = Backend::Start(o);
    if (!started.ok()) std::abort();
    Backend* raw = started->release();
    (void)agent::core::TryInitLogger((workDir() / "log").string(), "agent", ".log", 100, "error");
    agent::core::GlobalConfig cfg;
    cfg.ip = "10.12.34.56";
    cfg.transfer.addr = raw->addr();
    cfg.transfer.timeout = 10;
    cfg.package.size = 1000;
    cfg.package.queuelen = 100000;
    cfg.resend.enabled = true;
    cfg.resend.splittime = 60;
    cfg.resend.retentiontime = 86400;
    cfg.resend.datadir = (workDir() / "spill").string();
    agent::core::SetConfig(cfg);
    agent::common::SetRandForTest([](int64_t) { return 0; });
    return raw;
  }();
  return b;
}

// (a) A producer puts values on the receive queue; the consumer batches 1000 and sends each batch
// to the back end. One iteration = 100,000 values delivered.
void BM_QueueToBackEnd(benchmark::State& state) {
  Backend* b = sharedBackend();
  constexpr int kN = 100000;
  for (auto _ : state) {
    agent::buffer::ReceiveData rd(kN);
    int64_t before = b->UpdateValues();
    std::thread producer([&] {
      for (int i = 0; i < kN; ++i) rd.Put(sample(i));
    });
    for (int i = 0; i < kN; ++i) rd.consumeOnce(kN);
    producer.join();
    rd.timerTick();
    if (b->UpdateValues() - before != kN) state.SkipWithError("values lost");
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_QueueToBackEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

constexpr int kFileValues = 100000;

MetricValueList fileValues() {
  MetricValueList out;
  out.reserve(kFileValues);
  for (int i = 0; i < kFileValues; ++i) out.push_back(sample(i));
  return out;
}

// (b) Writing a 100,000-value spill file in batches of 1000, as the sender does.
void BM_SpillWrite(benchmark::State& state) {
  sharedBackend();
  MetricValueList values = fileValues();
  const std::string path = (workDir() / "write").string();
  for (auto _ : state) {
    fs::remove(path);
    for (size_t i = 0; i < values.size(); i += 1000) {
      (void)agent::buffer::StoreThroughBuff(
          path, std::span<const MetricValuePtr>(values).subspan(i, 1000));
    }
  }
  state.SetItemsProcessed(state.iterations() * kFileValues);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_SpillWrite)->Unit(benchmark::kMillisecond);

const std::string& spillFile() {
  static std::string path = [] {
    sharedBackend();
    std::string p = (workDir() / "replay-src").string();
    MetricValueList values = fileValues();
    (void)agent::buffer::StoreThroughBuff(p, values);
    return p;
  }();
  return path;
}

// The floor: the same file through a bare line reader.
void BM_ReadLinesFloor(benchmark::State& state) {
  const std::string& path = spillFile();
  for (auto _ : state) {
    auto r = agent::common::LineReader::Open(path);
    size_t n = 0;
    for (;;) {
      auto line = (*r)->ReadLine();
      if (!line.ok()) break;
      n += line->size();
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kFileValues);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_ReadLinesFloor)->Unit(benchmark::kMillisecond);

// Replay without the network: the refill's own reading loop (read, decode into reused batches of
// 1000), handing each batch to a no-op.
void BM_SpillDecode(benchmark::State& state) {
  const std::string& path = spillFile();
  for (auto _ : state) {
    auto r = agent::common::LineReader::Open(path);
    size_t n = 0;
    agent::buffer::ReplayLines(**r, [&](std::span<MetricValuePtr> batch, bool) {
      n += batch.size();
      return true;
    });
    if (n != kFileValues) state.SkipWithError("values lost");
  }
  state.SetItemsProcessed(state.iterations() * kFileValues);
}
BENCHMARK(BM_SpillDecode)->Unit(benchmark::kMillisecond);

// The whole replay: ReadThroughBuff of a copy of the file to the back end (1000 per call; pacing
// pauses are 0), which deletes it at the end.
void BM_SpillReplay(benchmark::State& state) {
  sharedBackend();
  const std::string& src = spillFile();
  const std::string copy = (workDir() / "1700000000").string();
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(src, copy, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    if (!agent::buffer::ReadThroughBuff(copy, "")) state.SkipWithError("replay failed");
  }
  state.SetItemsProcessed(state.iterations() * kFileValues);
}
BENCHMARK(BM_SpillReplay)->Unit(benchmark::kMillisecond)->UseRealTime();

// Encode/decode of one spill line beside a bare to_chars + nlohmann round trip of the same fields.
void BM_EncodeLine(benchmark::State& state) {
  auto v = sample(3);
  std::string out;
  for (auto _ : state) {
    out.clear();
    agent::buffer::AppendSpillLine(*v, &out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeLine);

// The general encoder, taken by texts that need escapes.
void BM_EncodeLineGeneral(benchmark::State& state) {
  auto v = sample(3);
  std::string out;
  for (auto _ : state) {
    out.clear();
    agent::transport::AppendMetricValueLine(*v, &out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeLineGeneral);

void BM_DecodeLine(benchmark::State& state) {
  std::string line = agent::transport::EncodeMetricValue(*sample(3));
  MetricValue v;
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent::buffer::DecodeSpillLine(line, &v).ok());
  }
}
BENCHMARK(BM_DecodeLine);

// The general decoder, taken by lines the direct path does not handle.
void BM_DecodeLineGeneral(benchmark::State& state) {
  std::string line = agent::transport::EncodeMetricValue(*sample(3));
  MetricValue v;
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent::transport::DecodeMetricValue(line, &v).ok());
  }
}
BENCHMARK(BM_DecodeLineGeneral);

void BM_BareRoundTrip(benchmark::State& state) {
  auto v = sample(3);
  for (auto _ : state) {
    nlohmann::ordered_json j;
    j["Metric"] = v->metric();
    j["Endpoint"] = v->endpoint();
    j["Tags"] = v->tags();
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v->value());
    j["Value"] = nlohmann::ordered_json::parse(std::string_view(buf, r.ptr - buf));
    j["Timestamp"] = v->timestamp();
    j["MetricType"] = v->metrictype();
    j["Frequency"] = v->frequency();
    std::string s = j.dump();
    auto back = nlohmann::json::parse(s);
    benchmark::DoNotOptimize(back["Value"].get<double>());
  }
}
BENCHMARK(BM_BareRoundTrip);

// (c) Heap bytes held per value by a full receive queue of 100,000 samples.
void BM_FullQueueMemory(benchmark::State& state) {
  constexpr int kN = 100000;
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    {
      agent::buffer::ReceiveData rd(kN);
      for (int i = 0; i < kN; ++i) rd.Put(sample(i));
      size_t after = mallinfo2().uordblks;
      state.counters["bytes_per_value"] =
          static_cast<double>(after - before) / static_cast<double>(kN);
    }
  }
}
BENCHMARK(BM_FullQueueMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  agent::core::FlushLog();
  std::error_code ec;
  fs::remove_all(workDir(), ec);
  return 0;
}
