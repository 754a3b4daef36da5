// The cost of a synchronisation round of the plugin set with a large answer from the in-process
// back end (the call, the watch lists, the sweep of a small directory and the reconciliation),
// and of one plugin pass on a timer that holds many plugin schedules.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "src/common/mono_clock.h"
#include "src/common/tasks.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/plugins/plugin_set.h"
#include "tests/transport/name_cache_util.h"
#include "tools/backend/backend.h"

namespace {

using agent::backend::Backend;

orbis3::MonitorItemsResponse answer(int n, const std::string& md5Prefix) {
  orbis3::MonitorItemsResponse r;
  for (int i = 0; i < n; ++i) {
    auto* it = r.add_monitoritems();
    it->set_scriptname("plugin" + std::to_string(i) + ".sh,lib" + std::to_string(i % 10) + ".sh");
    it->set_scriptmd5(md5Prefix + std::to_string(i));
    it->set_frequency(60);
    it->set_metricname("sys.plugin." + std::to_string(i));
  }
  return r;
}

Backend* sharedBackend() {
  static Backend* b = [] {
    Backend::Options o;
    o.record = false;
    auto started = Backend::Start(o);
    if (!started.ok()) std::abort();
    Backend* raw = started->release();
    std::string dir =
        std::filesystem::temp_directory_path() / ("plugins-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir + "/plugins");
    for (int i = 0; i < 20; ++i) {
      std::filesystem::create_directories(dir + "/plugins/plugin" + std::to_string(i) + ".sh");
    }
    (void)agent::core::TryInitLogger(dir, "agent", ".log", 100, "error");
    agent::core::GlobalConfig cfg;
    cfg.ip = "127.0.0.9";
    cfg.heartbeat.timeout = 10;
    cfg.Plugin.dir = dir + "/plugins/";
    agent::core::SetConfig(cfg);
    agent::transport::registerNames(agent::transport::kHeartbeatNs, {raw->addr()});
    return raw;
  }();
  return b;
}

// A round whose answer lists the running plugins again: nothing to start or stop.
void BM_SyncRoundUnchanged(benchmark::State& state) {
  Backend* hbs = sharedBackend();
  agent::common::FakeMonoClock clock;
  agent::common::WorkerPool pool(1, "agent-plugin");
  agent::common::Timer timer(clock);
  agent::plugins::PluginSet set(timer, pool, [](const orbis3::MonitorItem&) {});
  hbs->SetMonitorItems(answer(static_cast<int>(state.range(0)), "a"));
  set.syncMinePlugins();
  for (auto _ : state) set.syncMinePlugins();
  state.counters["plugins"] = static_cast<double>(set.Plugins().size());
  set.ClearAllPlugins();
}
BENCHMARK(BM_SyncRoundUnchanged)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// A round in which every plugin's MD5 changed: all stop and as many start.
void BM_SyncRoundAllReplaced(benchmark::State& state) {
  Backend* hbs = sharedBackend();
  agent::common::FakeMonoClock clock;
  agent::common::WorkerPool pool(1, "agent-plugin");
  agent::common::Timer timer(clock);
  agent::plugins::PluginSet set(timer, pool, [](const orbis3::MonitorItem&) {});
  const int n = static_cast<int>(state.range(0));
  const orbis3::MonitorItemsResponse answers[] = {answer(n, "a"), answer(n, "b")};
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    hbs->SetMonitorItems(answers[round++ % 2]);
    state.ResumeTiming();
    set.syncMinePlugins();
  }
  state.counters["timer_tasks"] = static_cast<double>(timer.Size());
  set.ClearAllPlugins();
}
BENCHMARK(BM_SyncRoundAllReplaced)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// One second of a timer that holds `n` plugin schedules of 60 seconds spread over the minute: the
// passes due in that second run (inline, doing nothing), so the figure is the timer's own cost.
void BM_TimerSecondWithPluginSchedules(benchmark::State& state) {
  agent::common::FakeMonoClock clock;
  agent::common::WorkerPool pool(1, "agent-plugin");
  agent::common::Timer timer(clock);
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) {
    timer.Every(
        "plugin", std::chrono::seconds(1 + i % 60), std::chrono::seconds(60),
        [](std::stop_token) {}, pool);
  }
  size_t passes = 0;
  for (auto _ : state) {
    clock.Advance(std::chrono::seconds(1));
    passes += timer.RunDue();
  }
  state.counters["passes_per_s"] =
      benchmark::Counter(static_cast<double>(passes) / state.iterations());
}
BENCHMARK(BM_TimerSecondWithPluginSchedules)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
