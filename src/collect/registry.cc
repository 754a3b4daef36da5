#include "src/collect/registry.h"

#include <algorithm>
#include <cstdlib>

#include "src/collect/agent_metrics.h"
#include "src/collect/cpu.h"
#include "src/collect/disk.h"
#include "src/collect/host.h"
#include "src/collect/kernel_log.h"
#include "src/collect/net.h"
#include "src/collect/process.h"
#include "src/core/config.h"

namespace agent::collect {

namespace {

// The setting of each period key.
std::string_view periodSetting(IntervalKey key) {
  switch (key) {
    case IntervalKey::kTransfer:
      return "transfer.interval";
    case IntervalKey::kCpu:
      return "interval.cpu";
    case IntervalKey::kNet:
      return "interval.net";
    case IntervalKey::kMem:
      return "interval.mem";
    case IntervalKey::kLoad:
      return "interval.load";
    case IntervalKey::kDiskIo:
      return "interval.diskio";
    case IntervalKey::kAgent:
      return "interval.agent";
  }
  return "transfer.interval";
}

}  // namespace

int64_t GroupPeriod(IntervalKey key, const core::GlobalConfig& cfg) {
  // The setting's fallback stands in for a period below a second.
  return std::get<int64_t>(core::FindConfigField(periodSetting(key))->Effective(cfg));
}

const std::vector<std::vector<std::string_view>>& GroupLayout() {
  // Ports and processes; disk I/O; top and sockets; load; memory; CPU; network; disk space;
  // agent; busiest processes; address resolution; retries; refilled data; kernel log; open files.
  static const auto* layout = new std::vector<std::vector<std::string_view>>{
      {"PortMetrics", "ProcessMetricsSafe", "ProcessStatus"},
      {"IOStatsMetrics"},
      {"Top", "SocketStatSummaryMetrics"},
      {"LoadAvgMetrics"},
      {"MemMetrics"},
      {kCpuMetricsName},
      {"NetMetrics"},
      {"DfMetrics"},
      {"AgentMetrics"},
      {"ProcessPercent"},
      {"AgentAddrResolution"},
      {"AgentRetry"},
      {"FilledDataMetrics"},
      {"KernelLog"},
      {"OpenFileNum"},
  };
  return *layout;
}

namespace {

// The index of the layout group holding `name`, or -1.
int groupOf(std::string_view name) {
  const auto& layout = GroupLayout();
  for (size_t g = 0; g < layout.size(); ++g) {
    if (std::find(layout[g].begin(), layout[g].end(), name) != layout[g].end()) {
      return static_cast<int>(g);
    }
  }
  return -1;
}

}  // namespace

absl::Status Registry::Add(CollectorEntry e) {
  if (!e.collect) return absl::InvalidArgumentError("collector " + e.name + " has no function");
  if (Find(e.name) != nullptr) {
    return absl::InvalidArgumentError("collector " + e.name + " is already registered");
  }
  const int group = groupOf(e.name);
  if (group < 0) {
    return absl::InvalidArgumentError("collector " + e.name + " belongs to no collection group");
  }
  for (const CollectorEntry& other : entries_) {
    if (groupOf(other.name) == group && other.interval != e.interval) {
      return absl::InvalidArgumentError("collector " + e.name + " runs at another period than " +
                                        other.name + " of its group");
    }
  }
  entries_.push_back(std::move(e));
  return absl::OkStatus();
}

const CollectorEntry* Registry::Find(std::string_view name) const {
  for (const CollectorEntry& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::vector<std::vector<const CollectorEntry*>> Registry::Groups() const {
  std::vector<std::vector<const CollectorEntry*>> out;
  for (const auto& names : GroupLayout()) {
    std::vector<const CollectorEntry*> group;
    for (std::string_view n : names) {
      if (const CollectorEntry* e = Find(n)) group.push_back(e);
    }
    if (!group.empty()) out.push_back(std::move(group));
  }
  return out;
}

Registry BuiltinRegistry() {
  Registry r;
  auto add = [&r](CollectorEntry e) {
    absl::Status s = r.Add(std::move(e));
    // The built-in entries are fixed at compile time; a failure is a programming error.
    if (!s.ok()) std::abort();
  };

  add({"PortMetrics",
       IntervalKey::kTransfer,
       [](const sys::FsRoot&) { return PortMetrics(); },
       std::nullopt,
       {}});
  auto procs = std::make_shared<ProcessCollector>();
  add({kProcessMetricsSafeName, IntervalKey::kTransfer,
       [procs](const sys::FsRoot& root) { return procs->ProcessMetricsSafe(root); },
       // The watched processes' CPU is measured every half transfer interval (a second per
       // process, one after the other), ahead of the collector that reads it.
       Sampler::Every(
           [] {
             const int64_t interval =
                 core::SettingInForce<int64_t>("transfer.interval", *core::Config());
             return std::chrono::milliseconds(interval * 1000 / 2);
           },
           [procs](const sys::FsRoot& root) { procs->UpdateCommonProcessStat(root); }),
       procs});
  add({"ProcessStatus",
       IntervalKey::kTransfer,
       [](const sys::FsRoot& root) { return ProcessStatus(root); },
       std::nullopt,
       {}});
  add({"Top", IntervalKey::kTransfer, [](const sys::FsRoot&) { return Top(); }, std::nullopt, {}});
  add({"ProcessPercent",
       IntervalKey::kTransfer,
       [](const sys::FsRoot& root) { return ProcessPercent(root); },
       std::nullopt,
       {}});
  add({"SocketStatSummaryMetrics",
       IntervalKey::kTransfer,
       [](const sys::FsRoot&) { return SocketStatSummaryMetrics(); },
       std::nullopt,
       {}});
  add({"LoadAvgMetrics",
       IntervalKey::kLoad,
       [](const sys::FsRoot& root) { return LoadAvgMetrics(root); },
       std::nullopt,
       {}});
  add({"MemMetrics",
       IntervalKey::kMem,
       [](const sys::FsRoot& root) { return MemMetrics(root); },
       std::nullopt,
       {}});

  auto cpu = std::make_shared<CpuCollector>();
  add({kCpuMetricsName, IntervalKey::kCpu, [cpu](const sys::FsRoot&) { return cpu->CpuMetrics(); },
       // The history loop ignores a failed reading; the reader has logged it.
       Sampler::OnHistoryLoop([cpu](const sys::FsRoot& root) { (void)cpu->UpdateCpuStat(root); }),
       cpu});

  auto diskIo = std::make_shared<DiskIoCollector>();
  add({kIOStatsMetricsName, IntervalKey::kDiskIo,
       [diskIo](const sys::FsRoot&) { return diskIo->IOStatsMetrics(); },
       // The history loop ignores a failed reading; UpdateDiskStats has logged it.
       Sampler::OnHistoryLoop(
           [diskIo](const sys::FsRoot& root) { (void)diskIo->UpdateDiskStats(root); }),
       diskIo});
  auto df = std::make_shared<DfCollector>();
  add({kDfMetricsName, IntervalKey::kTransfer,
       [df](const sys::FsRoot& root) { return df->DfMetrics(root); }, std::nullopt, df});
  auto net = std::make_shared<NetCollector>();
  add({kNetMetricsName, IntervalKey::kNet, [net](const sys::FsRoot&) { return net->NetMetrics(); },
       // Its own task at the interval.net period of the current configuration; a failed reading
       // is logged by UpdateIfStats and otherwise ignored.
       Sampler::Every(
           [] {
             return std::chrono::milliseconds(
                 std::chrono::seconds(GroupPeriod(IntervalKey::kNet, *core::Config())));
           },
           [net](const sys::FsRoot& root) { (void)net->UpdateIfStats(root); }),
       net});
  // The watcher (started by the agent) fills the notes this collector empties.
  add({"KernelLog",
       IntervalKey::kTransfer,
       [](const sys::FsRoot&) { return KernelLog(); },
       std::nullopt,
       {}});

  // The agent's reports on itself. Its CPU (and the updater's) is measured by a sampler of its own
  // every interval.agent seconds (its value in force: 10 when unset, while the group then runs
  // every 60), ahead of the collector that reads the table.
  auto updaterMissing = std::make_shared<core::SteadyCondition>();
  add({"AgentMetrics",
       IntervalKey::kAgent,
       [updaterMissing](const sys::FsRoot&) { return AgentMetrics(*updaterMissing); },
       Sampler::Every(
           [] {
             const int64_t interval =
                 core::SettingInForce<int64_t>("interval.agent", *core::Config());
             return std::chrono::milliseconds(interval * 1000);
           },
           [](const sys::FsRoot&) { UpdateProcessStat(); }),
       {}});
  add({"AgentAddrResolution",
       IntervalKey::kTransfer,
       [](const sys::FsRoot&) { return AgentAddrResolution(); },
       std::nullopt,
       {}});
  add({"AgentRetry",
       IntervalKey::kTransfer,
       [](const sys::FsRoot&) { return AgentRetry(); },
       std::nullopt,
       {}});
  add({"FilledDataMetrics",
       IntervalKey::kTransfer,
       [](const sys::FsRoot&) { return FilledDataMetrics(); },
       std::nullopt,
       {}});

  add({"OpenFileNum",
       IntervalKey::kTransfer,
       [](const sys::FsRoot& root) { return OpenFileNum(root); },
       std::nullopt,
       {}});
  return r;
}

const Registry& DefaultRegistry() {
  // Never destroyed: tasks that outlive main's scope may still be reading it.
  static const Registry* r = new Registry(BuiltinRegistry());
  return *r;
}

}  // namespace agent::collect
