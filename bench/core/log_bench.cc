// Cost of one log line for the caller: the whole INFOF path (level filter, formatting, count
// hand-off to the rotation task, header, queueing) beside one raw write(2) of the same bytes, which
// is what a caller writing to the disk itself would pay. The writer task runs concurrently.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/common/clock.h"
#include "src/core/log.h"
#include "src/core/log_logger.h"

namespace {

using namespace agent;

std::string tempDir() {
  char tmpl[] = "/tmp/log_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  return tmpl;
}

// Records one timed call and, at the end, the median and 99th percentile as counters: the mean
// of a spaced run is dominated by the rare preemption of a loaded machine.
class Spaced {
 public:
  template <typename F>
  void Time(benchmark::State& state, F&& f) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto start = std::chrono::steady_clock::now();
    f();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    times_.push_back(secs * 1e6);
  }
  void Report(benchmark::State& state) {
    if (times_.empty()) return;
    std::sort(times_.begin(), times_.end());
    state.counters["p50_us"] = times_[times_.size() / 2];
    state.counters["p99_us"] = times_[times_.size() * 99 / 100];
  }

 private:
  std::vector<double> times_;
};

// The bytes one INFOF line below writes.
std::string sampleLine() {
  return core::LogHeader(common::Now(), core::kLevelInfo) +
         core::log_internal::Sprintf("[bench][line] sent %d values to %s in %v ms\n", 1000,
                                     "127.0.0.1:8433", 12);
}

void BM_RawWrite(benchmark::State& state) {
  std::string dir = tempDir();
  std::string path = dir + "/raw.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::string line = sampleLine();
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  ::close(fd);
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_RawWrite);

// The large size limit keeps the file from rotating, so every 100th line costs one fstat.
void BM_InfofLine(benchmark::State& state) {
  static std::string dir;
  if (state.thread_index() == 0) {
    dir = tempDir();
    if (!core::TryInitLogger(dir, "bench", ".log", 1024, "INFO").ok()) std::abort();
  }
  for (auto _ : state) {
    core::INFOF("[bench][line] sent %d values to %s in %v ms", 1000, "127.0.0.1:8433", 12);
  }
  if (state.thread_index() == 0) {
    core::FlushLog();
    core::ResetLoggerForTest();
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_InfofLine)->Threads(1)->Threads(2)->UseRealTime();

// Lines 200 µs apart (the agent logs far less often): the caller's cost when the rotation task
// has already dealt with the previous count and waits for the next.
void BM_InfofLineSpaced(benchmark::State& state) {
  std::string dir = tempDir();
  if (!core::TryInitLogger(dir, "bench", ".log", 1024, "INFO").ok()) std::abort();
  Spaced spaced;
  for (auto _ : state) {
    spaced.Time(state, [] {
      core::INFOF("[bench][line] sent %d values to %s in %v ms", 1000, "127.0.0.1:8433", 12);
    });
  }
  spaced.Report(state);
  core::FlushLog();
  core::ResetLoggerForTest();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InfofLineSpaced)->UseManualTime()->Iterations(3000);

// The same raw write(2), 200 µs apart.
void BM_RawWriteSpaced(benchmark::State& state) {
  std::string dir = tempDir();
  std::string path = dir + "/raw.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::string line = sampleLine();
  Spaced spaced;
  for (auto _ : state) {
    spaced.Time(state, [&] { benchmark::DoNotOptimize(::write(fd, line.data(), line.size())); });
  }
  spaced.Report(state);
  ::close(fd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawWriteSpaced)->UseManualTime()->Iterations(3000);

// A line below the level: dropped before formatting.
void BM_DebugfFiltered(benchmark::State& state) {
  std::string dir = tempDir();
  if (!core::TryInitLogger(dir, "bench", ".log", 1024, "INFO").ok()) std::abort();
  for (auto _ : state) {
    core::DEBUGF("[bench][line] sent %d values to %s", 1000, "127.0.0.1:8433");
  }
  core::ResetLoggerForTest();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DebugfFiltered);

// One line through a plain logger alone (no rotation hand-off): header, queue, writer task.
void BM_PlainLoggerLine(benchmark::State& state) {
  std::string dir = tempDir();
  std::string path = dir + "/plain.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  auto l = core::Logger::New(fd, "", core::kFlagAgent);
  for (auto _ : state) {
    l->Output(core::kLevelInfo, "[bench][line] sent 1000 values to 127.0.0.1:8433 in 12 ms");
  }
  l->Stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlainLoggerLine)->UseRealTime();

// Header and message formatting alone.
void BM_FormatLine(benchmark::State& state) {
  for (auto _ : state) {
    std::string line = core::LogHeader(common::Now(), core::kLevelInfo) +
                       core::log_internal::Sprintf("[bench][line] sent %d values to %s in %v ms",
                                                   1000, "127.0.0.1:8433", 12);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatLine);

}  // namespace
