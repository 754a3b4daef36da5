#include "src/plugins/plugin_run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "src/buffer/receive_data.h"
#include "src/common/clock.h"
#include "src/common/cmd.h"
#include "src/common/log_quote.h"
#include "src/common/memory_return.h"
#include "src/common/random.h"
#include "src/core/buffer_stats.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/core/plugin_cgroup.h"
#include "src/plugins/download.h"
#include "src/plugins/plugin_dir.h"
#include "src/plugins/plugin_limits.h"
#include "src/plugins/plugin_output.h"
#include "src/plugins/plugin_stats.h"

namespace agent::plugins {
namespace {

constexpr int64_t kDefaultScriptTimeout = 30;

// Creates `dir` with every missing parent (mode 0777 before the umask).
absl::Status makePluginDir(const std::string& dir) {
  if (dir.empty()) return absl::ErrnoToStatus(ENOENT, "mkdir " + dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return absl::ErrnoToStatus(ec.value(), "mkdir " + dir);
  return absl::OkStatus();
}

// Hands a run's values to the batch sender, which sends them with the collectors' values (and
// their gray copy), retries, spills and replays them. Without a batch sender (a process that never
// made one) they are counted as lost.
void deliver(MetricValueList values) {
  buffer::ReceiveData* rd = buffer::ReceiveDataCache();
  if (rd == nullptr) {
    core::LostValuesNum.fetch_add(static_cast<int64_t>(values.size()));
    core::ERRORF("[plugins][PluginRun] no batch sender: %d values lost", values.size());
    return;
  }
  for (auto& v : values) rd->Put(std::move(v));
}

void deliver(std::vector<StringValue> values) {
  buffer::ReceiveData* rd = buffer::ReceiveDataCache();
  if (rd == nullptr) {
    core::LostValuesNum.fetch_add(static_cast<int64_t>(values.size()));
    core::ERRORF("[plugins][PluginRun] no batch sender: %d string values lost", values.size());
    return;
  }
  rd->PutStrings(std::move(values));
}

// Decodes a numeric plugin's output and delivers it with the timeout sample of value 1.
void reportNumeric(const orbis3::MonitorItem& item, const std::string& path,
                   const std::string& out) {
  MetricValueList values;
  absl::Status err = DecodeNumericOutput(out, values);
  AddPluginProcesNum(static_cast<int64_t>(values.size()));
  if (!err.ok()) {
    core::ERRORF("[plugins][PluginRun] json.Unmarshal stdout of %s fail. error:%s stdout: \n%s",
                 path, err, common::QuoteForLog(out));
    updateFailedNum(item);
    return;
  }
  const int64_t now = common::NowUnix();
  const auto cfg = core::Config();
  for (auto& v : values) {
    v->set_metric(item.metricname());
    v->set_endpoint(cfg->ip);
    v->set_timestamp(now);
    v->set_frequency(item.frequency());
  }
  values.push_back(generatePluginTimeoutPoint(item, now, 1));
  deliver(std::move(values));
}

// Decodes a string plugin's output and sends it; bad output is no failure of the run.
void reportString(const orbis3::MonitorItem& item, const std::string& path,
                  const std::string& out) {
  std::vector<StringValue> values;
  absl::Status err = DecodeStringOutput(out, values);
  if (!err.ok()) {
    core::ERRORF("[plugins][PluginRun] json.Unmarshal stdout of %s fail. error:%s stdout: \n%s",
                 path, err, common::QuoteForLog(out));
    return;
  }
  const int64_t now = common::NowUnix();
  const std::string ip = core::Config()->ip;
  for (auto& v : values) {
    v.set_metric(item.metricname());
    v.set_endpoint(ip);
    v.set_timestamp(now);
  }
  deliver(std::move(values));
}

}  // namespace

int64_t pluginTimeLimit(int64_t scriptTimeout) {
  if (scriptTimeout < 1) return kDefaultScriptTimeout;
  return std::min(scriptTimeout, kMaxScriptTimeout);
}

MetricValuePtr generatePluginTimeoutPoint(const orbis3::MonitorItem& item, int64_t timestamp,
                                          double value) {
  auto v = std::make_unique<MetricValue>();
  v->set_metric("sys.host.plugin.timeout");
  v->set_endpoint(core::Config()->ip);
  v->set_tags("plugin=" + item.metricname());
  v->set_value(value);
  v->set_timestamp(timestamp);
  v->set_frequency(item.frequency());
  return v;
}

void sendTimeoutPoint(const orbis3::MonitorItem& item) {
  MetricValueList values;
  values.push_back(generatePluginTimeoutPoint(item, common::NowUnix(), 0));
  deliver(std::move(values));
}

namespace {

// The run's own control group with the memory limit, or null (memory limit 0, or no usable
// hierarchy on this host: said once, the runs then take the address-space limit).
std::unique_ptr<core::PluginRunGroup> runGroup(const core::PluginLimitsConfig& limits) {
  if (limits.memory <= 0) return nullptr;
  static std::atomic<uint64_t> runs{0};
  static std::once_flag unavailable;
  absl::StatusOr<std::unique_ptr<core::PluginRunGroup>> g = core::PluginRunGroup::Create(
      core::RunGroupName(getpid(), runs.fetch_add(1)), limits.memory << 20);
  if (g.ok()) return *std::move(g);
  std::call_once(unavailable, [&] {
    core::INFOF(
        "[plugins][PluginRun] plugin runs get no control group (%s): memory is limited "
        "per process",
        g.status());
  });
  return nullptr;
}

}  // namespace

namespace {

// A run whose script was started: what its end needs.
struct StartedRun {
  orbis3::MonitorItem item;
  std::chrono::steady_clock::time_point start;
  int64_t jobid = 0;
  int64_t timeout = 0;
  std::string path;
  core::PluginLimitsConfig limits;
  std::unique_ptr<core::PluginRunGroup> group;
  std::unique_ptr<common::Cmd> cmd;
};

// Checks and starts a run of `item`; null when it ended before its script started (counted and
// logged here, its latency noted).
std::unique_ptr<StartedRun> startRun(const orbis3::MonitorItem& item) {
  auto run = std::make_unique<StartedRun>();
  run->start = std::chrono::steady_clock::now();
  absl::Cleanup latency = [&] { updateLatency(run->start, item); };

  const int64_t jobid = common::RandInt(1000);
  const int64_t timeout = pluginTimeLimit(item.scripttimeout());
  const std::vector<std::string> names = absl::StrSplit(item.scriptname(), ',');
  const std::vector<std::string> sums = absl::StrSplit(item.scriptmd5(), ',');
  const std::string dir = PluginDir(core::Config()->Plugin.dir);
  const core::PluginLimitsConfig limits = EffectivePluginLimits(*core::Config());
  const std::string path = dir + names[0];

  if (names.size() != sums.size()) {
    core::WARNF("[plugins][PluginRun] number of scripts is not equal number of md5sum");
    updateFailedNum(item);
    return nullptr;
  }
  // Every file of the plugin lives directly in the plugin directory: a name that would lead out
  // of it is refused before anything is written or run.
  for (const std::string& name : names) {
    if (!ValidScriptName(name)) {
      core::ERRORF(
          "[plugins][PluginRun] plugin %s (metric %s): script name %s is not a file "
          "name in the plugin dir",
          common::QuoteForLog(item.scriptname()), common::QuoteForLog(item.metricname()),
          common::QuoteForLog(name));
      updateFailedNum(item);
      return nullptr;
    }
  }
  if (absl::Status err = makePluginDir(dir); !err.ok()) {
    core::ERROR("[plugins][PluginRun] check or create plugin dir failed:", err);
    updateFailedNum(item);
    return nullptr;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (absl::Status err = checkScript(item.downloaddomainname(), dir, names[i], sums[i]);
        !err.ok()) {
      core::WARN("[plugins][PluginRun] check script", names[i], "failed:", err);
      updateFailedNum(item);
      return nullptr;
    }
  }

  run->item = item;
  run->jobid = jobid;
  run->timeout = timeout;
  run->path = path;
  run->limits = limits;
  run->cmd = std::make_unique<common::Cmd>(path, std::vector<std::string>{});
  common::Cmd& cmd = *run->cmd;
  cmd.capture_stdout = true;
  cmd.capture_stderr = true;
  cmd.max_output = kPluginOutputCap;
  // A control group of the run's own caps the memory of all its processes together; without
  // one, the memory limit is each process's address space. The group's destructor ends whatever
  // is left in it after the run.
  run->group = runGroup(limits);
  const bool inGroup = run->group != nullptr;
  if (inGroup) cmd.join_groups = run->group->JoinFiles();
  cmd.limits = PluginChildLimits(limits, inGroup);
  (void)cmd.Start();  // a start failure comes back from the wait
  core::INFOF("[plugins][PluginRun] start exec plugin:%s,jobid:%d,timeout:%d", path, jobid,
              timeout);
  std::move(latency).Cancel();
  return run;
}

// Judges how the script of `run` ended and delivers its values.
void reportRun(StartedRun& run, const common::CmdRunResult& r) {
  const orbis3::MonitorItem& item = run.item;
  const std::string& path = run.path;
  const int64_t jobid = run.jobid;
  common::Cmd& cmd = *run.cmd;
  const bool inGroup = run.group != nullptr;
  // Only a run's own control group can report that its memory limit was met.
  const bool memoryLimitHit = inGroup && run.group->MemoryLimitHit();
  const LimitEnding ending = ClassifyLimitEnding(r, cmd.limits, cmd.Stderr(), memoryLimitHit);
  if (ending != LimitEnding::kNone) {
    // Ended by a limit: a failed run that also sends the zero sample, as one killed at its time
    // limit does.
    const std::string_view reason = LimitEndingName(ending);
    core::ERRORF(
        "[plugins][PluginRun] exec plugin:%s ended by its %s (%s), error:%s, stderr:%s,"
        "jobid:%d",
        path, reason, DescribeLimits(run.limits, inGroup), r.error,
        common::QuoteForLog(cmd.Stderr()), jobid);
    updateFailedNum(item);
    updateLimitNum(item, reason);
    sendTimeoutPoint(item);
    return;
  }
  if (!r.error.ok()) {
    core::ERRORF("[plugins][PluginRun] exec plugin:%s failed, error:%s,jobid:%d", path, r.error,
                 jobid);
    if (cmd.OutputOverflowed()) {
      const std::string& big = cmd.Stdout().size() >= cmd.max_output ? cmd.Stdout() : cmd.Stderr();
      core::ERRORF("[plugins][PluginRun] exec plugin:%s output begins:%s,jobid:%d", path,
                   common::QuoteForLog(big), jobid);
    }
    updateFailedNum(item);
    return;
  }
  if (r.killed) {
    core::ERRORF("[plugins][PluginRun] exec plugin:%s timeout, killed,jobid:%d", path, jobid);
    updateFailedNum(item);
    sendTimeoutPoint(item);
    return;
  }
  if (!cmd.Stderr().empty()) {
    core::ERRORF("[plugins][PluginRun] exec plugin:%s stderr, error:%s,jobid:%d", path,
                 common::QuoteForLog(cmd.Stderr()), jobid);
  }
  switch (item.reporttype()) {
    case 0:
      reportNumeric(item, path, cmd.Stdout());
      return;
    case 1:
      reportString(item, path, cmd.Stdout());
      return;
    case 2:
      core::INFOF("[plugins][PluginRun] exec plugin:%s success,jobid:%d", path, jobid);
      return;
    default:
      core::WARNF("[plugins][PluginRun] plugin.ReportType illegal");
      return;
  }
}

// The end of a run: its report, its latency, then its memory. The run's group goes with `run`
// (ending whatever is left in it); large output is freed and the heap trimmed, so that a plugin
// that printed megabytes does not leave them with the agent.
void finishRun(std::unique_ptr<StartedRun> run, const common::CmdRunResult& r) {
  reportRun(*run, r);
  updateLatency(run->start, run->item);
  common::GiveBackWhenDone giveBack;
  giveBack.Used(run->cmd->Stdout().capacity() + run->cmd->Stderr().capacity());
  run.reset();
}

}  // namespace

void PluginRun(const orbis3::MonitorItem& item) {
  std::unique_ptr<StartedRun> run = startRun(item);
  if (run == nullptr) return;
  const common::CmdRunResult r =
      common::CmdRunWithTimeout(*run->cmd, std::chrono::seconds(run->timeout), run->jobid);
  finishRun(std::move(run), r);
}

void PluginRunAsync(const orbis3::MonitorItem& item, common::WorkerPool& pool,
                    std::function<void()> done) {
  std::unique_ptr<StartedRun> run = startRun(item);
  if (run == nullptr) {
    done();
    return;
  }
  common::Cmd& cmd = *run->cmd;
  const auto timeout = std::chrono::seconds(run->timeout);
  const int64_t jobid = run->jobid;
  // The loop's answer comes on its thread; the report runs on the pool. A pool that stopped
  // meanwhile (the agent's stop) drops the run's report.
  auto held = std::make_shared<std::unique_ptr<StartedRun>>(std::move(run));
  common::WatchChild(cmd, timeout, jobid,
                     [held, &pool, done = std::move(done)](common::CmdRunResult r) mutable {
                       auto report = [held, r = std::move(r), done](std::stop_token) {
                         finishRun(std::move(*held), r);
                         done();
                       };
                       if (!pool.Submit(report)) done();
                     });
}

}  // namespace agent::plugins
