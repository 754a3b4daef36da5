// /proc/stat read every second: opened, read and closed each time (ToString, CurrentProcStat)
// beside kept open and re-read with pread from offset 0 into a reused buffer (KeptFile,
// ProcStatReader).
#include <benchmark/benchmark.h>

#include "src/common/file.h"
#include "src/sys/proc_stat.h"

namespace {

using namespace agent;

void BM_OpenReadClose(benchmark::State& state) {
  for (auto _ : state) {
    auto s = common::ToString("/proc/stat");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_OpenReadClose);

void BM_KeptFile(benchmark::State& state) {
  common::KeptFile f("/proc/stat");
  for (auto _ : state) {
    auto s = f.Read();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KeptFile);

void BM_CurrentProcStat(benchmark::State& state) {
  for (auto _ : state) {
    auto r = sys::CurrentProcStat();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CurrentProcStat);

void BM_ProcStatReader(benchmark::State& state) {
  sys::ProcStatReader reader;
  for (auto _ : state) {
    auto r = reader.Read();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ProcStatReader);

// Parsing alone, of one reading taken before the loop.
void BM_ParseProcStat(benchmark::State& state) {
  std::string text = *common::ToString("/proc/stat");
  for (auto _ : state) {
    auto r = sys::ParseProcStat(text);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseProcStat);

}  // namespace
