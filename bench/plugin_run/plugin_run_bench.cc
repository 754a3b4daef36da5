// The agent's own CPU per plugin run for a plugin printing 1000 numeric records (argument 0) and
// for a trivial one that echoes one record (argument 1), beside the same script started by a bare
// posix_spawn and read to its end. Only the calling process's CPU is counted (getrusage
// RUSAGE_SELF, all its threads, not the children), reported per run as "self_cpu_us". The script
// is `cat` of a prepared file, so the child's own work is small.
//
// BENCH_RESIDENT_MB=<n> makes the process hold n MiB of touched memory first, as a long-running
// agent does: the cost of copying the address space at each start shows then.
//
//   BM_BareSpawnRead     posix_spawn, read loop on one pipe, waitpid
//   BM_RunAndDecode      the run's execution path: Cmd (new group, both streams captured, the
//                        output cap) + CmdRunWithTimeout + decoding the 1000 records
//   BM_PluginRun         the whole PluginRun, also checking the script's MD5 and sending the
//                        values to the in-process back end (whose CPU is in the same process)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "src/common/cmd.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/plugins/download.h"
#include "src/plugins/plugin_output.h"
#include "src/plugins/plugin_run.h"
#include "tools/backend/backend.h"

extern char** environ;

namespace {

using namespace agent;

double selfCpuUs() {
  rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_sec * 1e6 +
         ru.ru_stime.tv_usec;
}

struct Fixture {
  std::string dir;
  std::string script;  // dir + "p.sh"
  std::string md5;
  std::string trivial;  // dir + "t.sh": echoes one record
  std::string trivialMd5;
  std::string ballast;

  Fixture() {
    char tmpl[] = "/tmp/plugin-bench.XXXXXX";
    dir = std::string(::mkdtemp(tmpl)) + "/";
    std::string records = "[";
    for (int i = 0; i < 1000; ++i) {
      if (i > 0) records += ",\n";
      records += "{\"Metric\": \"m\", \"Tags\": \"disk=sd" + std::to_string(i) +
                 ",mount=/data\", \"Value\": " + std::to_string(i * 1.25) +
                 ", \"Timestamp\": 1700000000, \"MetricType\": \"gauge\", \"Frequency\": 60}";
    }
    records += "]\n";
    std::ofstream(dir + "records.json") << records;
    std::string body = "#!/bin/sh\nexec cat " + dir + "records.json\n";
    script = dir + "p.sh";
    std::ofstream(script) << body;
    ::chmod(script.c_str(), 0755);
    md5 = plugins::Md5Hex(body);
    const std::string tbody = "#!/bin/sh\necho '[{\"Value\": 1}]'\n";
    trivial = dir + "t.sh";
    std::ofstream(trivial) << tbody;
    ::chmod(trivial.c_str(), 0755);
    trivialMd5 = plugins::Md5Hex(tbody);
    if (const char* mb = std::getenv("BENCH_RESIDENT_MB")) {
      ballast.assign(static_cast<size_t>(std::atol(mb)) << 20, 'x');
      benchmark::DoNotOptimize(ballast.data());
    }
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// The script of the case: the 1000 records (0) or the trivial one (1).
const std::string& scriptOf(const benchmark::State& state) {
  return state.range(0) == 0 ? fixture().script : fixture().trivial;
}
size_t recordsOf(const benchmark::State& state) { return state.range(0) == 0 ? 1000 : 1; }

void reportCpu(benchmark::State& state, double cpu0) {
  state.counters["self_cpu_us"] =
      benchmark::Counter((selfCpuUs() - cpu0) / static_cast<double>(state.iterations()));
}

void BM_BareSpawnRead(benchmark::State& state) {
  const std::string& script = scriptOf(state);
  size_t bytes = 0;
  double cpu0 = selfCpuUs();
  for (auto _ : state) {
    int fds[2];
    ::pipe2(fds, O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    char* argv[] = {const_cast<char*>(script.c_str()), nullptr};
    pid_t pid;
    ::posix_spawn(&pid, script.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    char buf[16384];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int st;
    ::waitpid(pid, &st, 0);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  reportCpu(state, cpu0);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BareSpawnRead)->Arg(0)->Arg(1)->UseRealTime();

void BM_RunAndDecode(benchmark::State& state) {
  const std::string& script = scriptOf(state);
  size_t records = 0;
  double cpu0 = selfCpuUs();
  for (auto _ : state) {
    common::Cmd cmd(script, {});
    cmd.capture_stderr = true;
    cmd.max_output = plugins::kPluginOutputCap;
    (void)cmd.Start();
    auto r = common::CmdRunWithTimeout(cmd, std::chrono::seconds(30), 1);
    MetricValueList values;
    (void)plugins::DecodeNumericOutput(cmd.Stdout(), values);
    if (!r.error.ok() || values.size() != recordsOf(state)) state.SkipWithError("run failed");
    records = values.size();
    benchmark::DoNotOptimize(values);
  }
  reportCpu(state, cpu0);
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_RunAndDecode)->Arg(0)->Arg(1)->UseRealTime();

// The two halves of the run path apart: the child alone and the decoding alone.
void BM_RunOnly(benchmark::State& state) {
  const std::string& script = scriptOf(state);
  double cpu0 = selfCpuUs();
  for (auto _ : state) {
    common::Cmd cmd(script, {});
    cmd.capture_stderr = true;
    cmd.max_output = plugins::kPluginOutputCap;
    (void)cmd.Start();
    auto r = common::CmdRunWithTimeout(cmd, std::chrono::seconds(30), 1);
    benchmark::DoNotOptimize(r);
  }
  reportCpu(state, cpu0);
}
BENCHMARK(BM_RunOnly)->Arg(0)->Arg(1)->UseRealTime();

void BM_DecodeOnly(benchmark::State& state) {
  std::ifstream f(fixture().dir + "records.json");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  double cpu0 = selfCpuUs();
  for (auto _ : state) {
    MetricValueList values;
    (void)plugins::DecodeNumericOutput(text, values);
    benchmark::DoNotOptimize(values);
  }
  reportCpu(state, cpu0);
}
BENCHMARK(BM_DecodeOnly);

void BM_PluginRun(benchmark::State& state) {
  // One back end for every repetition, so that the pooled connection stays good between them.
  static auto* b = new absl::StatusOr<std::unique_ptr<backend::Backend>>(
      backend::Backend::Start({.record = false}));
  if (!b->ok()) {
    state.SkipWithError("back end did not start");
    return;
  }
  // The run's lines go to a log beside the script, at ERROR so that logging costs little.
  (void)core::TryInitLogger(fixture().dir + "log", "agent", ".log", 50, "error");
  core::GlobalConfig cfg;
  cfg.ip = "127.0.0.9";
  cfg.Plugin.dir = fixture().dir;
  cfg.transfer.addr = (**b)->addr();
  cfg.transfer.timeout = 5;
  core::SetConfig(cfg);
  orbis3::MonitorItem item;
  item.set_scriptname(state.range(0) == 0 ? "p.sh" : "t.sh");
  item.set_scriptmd5(state.range(0) == 0 ? fixture().md5 : fixture().trivialMd5);
  item.set_reporttype(0);
  item.set_metricname("bench.metric");
  item.set_frequency(60);
  item.set_scripttimeout(30);
  const int64_t calls0 = (**b)->Calls(backend::Method::kUpdate);
  double cpu0 = selfCpuUs();
  for (auto _ : state) plugins::PluginRun(item);
  reportCpu(state, cpu0);
  // Counted as the calls arrive: one per run when every run got as far as sending.
  state.counters["updates_per_run"] =
      static_cast<double>((**b)->Calls(backend::Method::kUpdate) - calls0) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_PluginRun)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
