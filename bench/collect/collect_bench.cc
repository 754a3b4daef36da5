// Cost of the host collectors on the live /proc, each beside a bare read of the same file (the
// floor: what the kernel charges to produce the text).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "src/collect/cpu.h"
#include "src/collect/host.h"
#include "src/common/file.h"
#include "src/sys/loadavg.h"
#include "src/sys/meminfo.h"
#include "src/sys/proc_stat.h"

namespace {

using namespace agent;

void bareRead(benchmark::State& state, const char* path) {
  for (auto _ : state) {
    auto s = common::ToString(path);
    benchmark::DoNotOptimize(s);
  }
}

void BM_ReadProcStat(benchmark::State& state) { bareRead(state, "/proc/stat"); }
BENCHMARK(BM_ReadProcStat);

// One sampler update plus one collector run: a read and parse of /proc/stat and the ten
// percentages, gauges and records of every CPU line.
void BM_UpdateCpuStatAndCpuMetrics(benchmark::State& state) {
  // Two readings some ticks apart, so that every CPU has moved and yields its records.
  collect::CpuCollector cpu;
  (void)cpu.UpdateCpuStat();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (void)cpu.UpdateCpuStat();
  for (auto _ : state) {
    (void)cpu.UpdateCpuStat();
    auto r = cpu.CpuMetrics();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UpdateCpuStatAndCpuMetrics);

void BM_CurrentProcStat(benchmark::State& state) {
  for (auto _ : state) {
    auto r = sys::CurrentProcStat();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CurrentProcStat);

void BM_ReadMeminfo(benchmark::State& state) { bareRead(state, "/proc/meminfo"); }
BENCHMARK(BM_ReadMeminfo);

void BM_MemInfo(benchmark::State& state) {
  for (auto _ : state) {
    auto r = sys::MemInfo();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MemInfo);

void BM_ReadLoadavg(benchmark::State& state) { bareRead(state, "/proc/loadavg"); }
BENCHMARK(BM_ReadLoadavg);

void BM_LoadAvg(benchmark::State& state) {
  for (auto _ : state) {
    auto r = sys::LoadAvg();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoadAvg);

// The three files OpenFileNum reads.
void BM_ReadOpenFileFiles(benchmark::State& state) {
  for (auto _ : state) {
    auto a = common::ToString("/proc/sys/fs/file-nr");
    auto b = common::ToString("/proc/sys/fs/file-max");
    auto c = common::ToString("/etc/security/limits.conf");
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ReadOpenFileFiles);

void BM_OpenFileNum(benchmark::State& state) {
  for (auto _ : state) {
    auto r = collect::OpenFileNum();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_OpenFileNum);

}  // namespace

BENCHMARK_MAIN();
