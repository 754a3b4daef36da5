// Cost of the network interface sampler and collector on the live /proc and /sys, beside a bare
// read of the same files (the floor: what the kernel charges to produce the text).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "src/collect/net.h"
#include "src/common/file.h"
#include "src/sys/fs_root.h"
#include "src/sys/net_dev.h"

namespace {

using namespace agent;

// The speed files of the interfaces a reading admits (those that sent or received anything).
std::vector<std::string> speedFiles() {
  std::vector<std::string> out;
  auto l = sys::NetIfs({});
  if (!l.ok()) return out;
  for (const auto& n : *l) out.push_back(sys::FsRoot().Path(sys::NetSpeedPath(n.Iface)));
  return out;
}

// /proc/net/dev and the speed file of every interface it lists, read whole.
void BM_ReadNetDevAndSpeeds(benchmark::State& state) {
  const std::vector<std::string> speeds = speedFiles();
  for (auto _ : state) {
    auto d = common::ToString("/proc/net/dev");
    benchmark::DoNotOptimize(d);
    for (const auto& p : speeds) {
      auto s = common::ToString(p);
      benchmark::DoNotOptimize(s);
    }
  }
  state.counters["interfaces"] = static_cast<double>(speeds.size());
}
BENCHMARK(BM_ReadNetDevAndSpeeds);

// The reader alone: the same files, parsed into interface readings.
void BM_NetIfs(benchmark::State& state) {
  for (auto _ : state) {
    auto r = sys::NetIfs({});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_NetIfs);

// One sampler update plus one collector run: the reading, the shift of every interface's slots,
// and the twelve records and four gauges of every interface.
void BM_UpdateIfStatsAndNetMetrics(benchmark::State& state) {
  collect::NetCollector net;
  (void)net.UpdateIfStats();
  (void)net.UpdateIfStats();
  size_t records = 0;
  for (auto _ : state) {
    (void)net.UpdateIfStats();
    auto r = net.NetMetrics();
    records = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_UpdateIfStatsAndNetMetrics);

}  // namespace

BENCHMARK_MAIN();
