// The process collectors on the live /proc with extra sleeping processes (1000 by default; the
// environment variable PROC_BENCH_EXTRA sets another number), each beside a bare scan of the same
// /proc files (the floor: listing /proc and reading the files once per process).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "src/collect/process.h"
#include "src/common/file.h"
#include "src/core/log.h"
#include "src/core/watch_lists.h"

namespace {

using namespace agent;

// Calls fn(path of /proc/<pid>/) for every numeric entry of /proc.
template <typename F>
void eachPid(F&& fn) {
  DIR* d = ::opendir("/proc");
  std::string p;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    p = "/proc/";
    p += e->d_name;
    p += '/';
    fn(p);
  }
  ::closedir(d);
}

void BM_BareScanCmdline(benchmark::State& state) {
  for (auto _ : state) {
    eachPid([](const std::string& p) {
      auto s = common::ToString(p + "cmdline");
      benchmark::DoNotOptimize(s);
    });
  }
}
BENCHMARK(BM_BareScanCmdline)->Unit(benchmark::kMillisecond);

// Ten watched names, none running: every process's command line is read once per run and matched
// ten times.
void BM_ProcessMetricsSafe10Names(benchmark::State& state) {
  core::MonitorProcessList list;
  for (int i = 0; i < 10; ++i) {
    orbis3::MonitorProcess p;
    p.set_processname("absent-" + std::to_string(i));
    p.set_processtype(i % 2 + 1);
    list.push_back(p);
  }
  core::SetMonitorProcesses(list);
  collect::ProcessCollector pc;
  for (auto _ : state) {
    auto r = pc.ProcessMetricsSafe();
    benchmark::DoNotOptimize(r);
  }
  core::SetMonitorProcesses({});
}
BENCHMARK(BM_ProcessMetricsSafe10Names)->Unit(benchmark::kMillisecond);

void BM_BareScanStatAndStatus(benchmark::State& state) {
  for (auto _ : state) {
    eachPid([](const std::string& p) {
      auto a = common::ToString(p + "stat");
      auto b = common::ToString(p + "status");
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
    });
  }
}
BENCHMARK(BM_BareScanStatAndStatus)->Unit(benchmark::kMillisecond);

void BM_ProcessStatus(benchmark::State& state) {
  for (auto _ : state) {
    auto r = collect::ProcessStatus();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ProcessStatus)->Unit(benchmark::kMillisecond);

void BM_BareScanTasks(benchmark::State& state) {
  for (auto _ : state) {
    size_t n = 0;
    eachPid([&n](const std::string& p) {
      DIR* d = ::opendir((p + "task").c_str());
      if (d == nullptr) return;
      while (::readdir(d) != nullptr) ++n;
      ::closedir(d);
    });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BareScanTasks)->Unit(benchmark::kMillisecond);

void BM_ProcessPercent(benchmark::State& state) {
  for (auto _ : state) {
    auto r = collect::ProcessPercent();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ProcessPercent)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* extra = std::getenv("PROC_BENCH_EXTRA");
  const int n = extra != nullptr ? std::atoi(extra) : 1000;
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    if (pid > 0) children.push_back(pid);
  }

  // The log (and its threads) only after the children are forked; only errors are written.
  char logDir[] = "/tmp/proc-bench-log.XXXXXX";
  if (::mkdtemp(logDir) == nullptr) return 1;
  (void)core::TryInitLogger(logDir, "bench", ".log", 64, "ERROR");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (pid_t pid : children) ::kill(pid, SIGKILL);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  core::ResetLoggerForTest();
  std::filesystem::remove_all(logDir);
  return 0;
}
