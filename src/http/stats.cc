// The statistics document of /api/stats, built from the agent's counters at the moment of the
// request. Groups and keys are written in sorted order.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "absl/synchronization/mutex.h"
#include "src/common/json.h"
#include "src/common/local_time.h"
#include "src/core/buffer_stats.h"
#include "src/core/collect_stats.h"
#include "src/core/transfer_stats.h"
#include "src/http/routes.h"
#include "src/http/self_proc.h"
#include "src/http/upload.h"
#include "src/plugins/plugin_limits.h"
#include "src/plugins/plugin_stats.h"
#include "src/transport/grpc_pool.h"

namespace agent::http {

namespace {

constexpr char kKeySuffix[] = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

// Group -> key (without suffix) -> encoded value.
using Document = std::map<std::string, std::map<std::string, std::string>>;

std::string intJson(int64_t v) { return std::to_string(v); }

std::string doubleJson(double v) {
  std::string out;
  if (!common::AppendJsonDouble(&out, v)) out = "0";
  return out;
}

std::string connNumsJson(const transport::GrpcCache& pool) {
  std::string out;
  common::JsonWriter w(&out);
  w.BeginObject();
  for (const auto& [addr, n] : transport::GetConnNums(pool)) w.Key(addr).Int(n);
  w.EndObject();
  return out;
}

std::string connTimesJson(const transport::GrpcCache& pool) {
  std::string out;
  common::JsonWriter w(&out);
  w.BeginObject();
  for (const auto& [addr, times] : transport::GetConnInfo(pool)) {
    w.Key(addr).BeginArray();
    for (const auto& t : times) w.String(t);
    w.EndArray();
  }
  w.EndObject();
  return out;
}

std::string pluginMapJson(const plugins::PluginCounterMap& m) {
  std::string out;
  common::JsonWriter w(&out);
  w.BeginObject();
  for (const auto& [name, v] : m) w.Key(name).Int(v);
  w.EndObject();
  return out;
}

std::string stringJson(std::string_view v) {
  std::string out;
  common::JsonWriter(&out).String(v);
  return out;
}

// `v` with two decimals, read back.
double twoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return std::strtod(buf, nullptr);
}

// Concurrent requests build their documents one after the other, so that each document reads
// the counters at one moment.
absl::Mutex statsLocker;

}  // namespace

std::string StatsJson() { return setStatsuntime(sys::FsRoot()); }

std::string setStatsuntime(const sys::FsRoot& procRoot) {
  absl::MutexLock lock(&statsLocker);
  Document doc;
  auto& tc = doc["transferconninfo"];
  tc["orbis3.create.grpc.transfer.connections"] = intJson(core::TransferCreateGrpcConnections);
  tc["orbis3.current.grpc.transfer.connections.num"] = connNumsJson(transport::GGrpcCache());
  tc["orbis3.current.grpc.transfer.connections.time"] = connTimesJson(transport::GGrpcCache());
  auto& hc = doc["hbsconninfo"];
  hc["orbis3.create.grpc.hbs.connections"] = intJson(core::HbsCreateGrpcConnections);
  hc["orbis3.current.grpc.hbs.connections.num"] = connNumsJson(transport::HbsGrpcCache());
  hc["orbis3.current.grpc.hbs.connections.time"] = connTimesJson(transport::HbsGrpcCache());

  const int64_t builtIn = core::BuiltInProcesNum;
  auto& bi = doc["buildin"];
  bi["orbis3.collect.build.in.data"] = intJson(builtIn);
  bi["orbis3.collect.build.current.latency"] = intJson(core::BuiltInCurrentLatency);
  bi["orbis3.collect.build.max.latency"] = intJson(core::BuiltInMaxLatency);

  using LE = plugins::LimitEnding;
  auto& pl = doc["plugin"];
  pl["orbis3.collect.plugin.current.latency"] = pluginMapJson(plugins::GetCurrentLatencyMap());
  pl["orbis3.collect.plugin.max.latency"] = pluginMapJson(plugins::GetMaxLantencyMap());
  pl["orbis3.collect.plugin.failed.num"] = pluginMapJson(plugins::GetFailedNumMap());
  // Among the failed runs, those ended by a resource limit, per limit.
  for (auto [key, ending] : {std::pair{"orbis3.collect.plugin.cpu.limit.num", LE::kCpu},
                             std::pair{"orbis3.collect.plugin.memory.limit.num", LE::kMemory},
                             std::pair{"orbis3.collect.plugin.files.limit.num", LE::kOpenFiles}}) {
    pl[key] = pluginMapJson(plugins::GetLimitNumMap(plugins::LimitEndingName(ending)));
  }

  const int64_t plugin = plugins::PluginProcesNum();
  const int64_t success = core::TransferSuccessNum;
  auto& data = doc["data"];
  data["orbis3.collect.total.data"] = intJson(builtIn + plugin);
  data["orbis3.collect.success.data"] = intJson(success);
  // Values that failed for good: neither delivered nor kept for a later try (the same count as
  // the lost key below). The difference of the total and the successes is no such count: values
  // waiting in spill files are not failed, and successes also count uploads, timeout samples and
  // values replayed twice.
  data["orbis3.collect.failed.data"] = doubleJson(static_cast<double>(core::LostValuesNum));
  data["orbis3.collect.plugin.data"] = intJson(plugin);
  data["orbis3.retry.request"] = intJson(core::TransferRetryNum);
  data["orbis3.gray.retry.request"] = intJson(core::TransferGrayRetryNum);
  data["orbis3.fill.point.unmarshall.failed.nums"] = intJson(core::UnmarshalFailedNum);
  // Values of failed batches waiting in memory for a spill disk that works, and values lost.
  data["orbis3.fill.point.held.nums"] = intJson(core::HeldValuesNum);
  data["orbis3.fill.point.lost.nums"] = intJson(core::LostValuesNum);

  auto& tp = doc["thirdpart"];
  tp["orbis3.thirdpart.success.data"] = intJson(core::ThirdPartSuccessNum);
  tp["orbis3.thirdpart.failed.req"] = intJson(ThirdPartFailedNum);
  tp["orbis3.thirdpart.gray.failed.req"] = intJson(ThirdPartGrayFailedNum);
  tp["orbis3.thirdpart.invalid.points"] = intJson(core::ThirdPartInvalidPoints);
  tp["orbis3.thirdpart.transfer.current.latency"] = intJson(core::ThirdPartCurrentLatency);
  tp["orbis3.thirdpart.transfer.max.latency"] = intJson(core::ThirdPartMaxLatency);
  tp["orbis3.thirdpart.gray.success.data"] = intJson(core::ThirdPartGraySuccessNum);
  tp["orbis3.thirdpart.gray.transfer.current.latency"] = intJson(core::ThirdPartGrayCurrentLatency);
  tp["orbis3.thirdpart.gray.transfer.max.latency"] = intJson(core::ThirdPartGrayMaxLatency);
  tp["orbis3.thirdpart.gray.invalid.points"] = intJson(core::ThirdPartGrayInvalidPoints);

  auto& tr = doc["transfer"];
  tr["orbis3.collect.transfer.current.latency"] = intJson(core::TransferCurrentLatency);
  tr["orbis3.collect.transfer.max.latency"] = intJson(core::TransferMaxLatency);
  // Batch calls that ended at their deadline without an answer: the service may have stored the
  // batch, which is then sent again, so each is a possible duplicate at the service.
  tr["orbis3.collect.transfer.deadline.exceeded.req"] = intJson(core::TransferDeadlineExceededNum);
  tr["orbis3.collect.transfer.gray.deadline.exceeded.req"] =
      intJson(core::TransferGrayDeadlineExceededNum);

  auto& proc = doc["proc"];
  proc["orbis3.collect.LastUploadTime"] = intJson(core::LastUploadTime);
  // Each reading of the agent's own process is left out when it cannot be taken.
  if (auto mem = GetMemUsage(procRoot); mem.ok()) {
    proc["orbis3.collect.memUsage(m)"] = intJson(*mem);
  }
  if (auto cpu = GetCPUPercent(procRoot); cpu.ok()) {
    proc["orbis3.collect.cpuPercent"] = doubleJson(twoDecimals(*cpu));
  }
  if (auto start = GetCreateTime(procRoot); start.ok()) {
    proc["orbis3.collect.startTime"] = stringJson(common::FormatRfc3339(*start));
  }
  // The thread count is always reported; 0 when the kernel's list cannot be read.
  proc[kTaskCountKey] = intJson(TaskCount().value_or(0));

  std::string out;
  common::JsonWriter w(&out);
  w.BeginObject();
  for (const auto& [group, values] : doc) {
    // Sorted by the whole key, suffix included.
    std::map<std::string, const std::string*> keyed;
    for (const auto& [name, value] : values) keyed[name + kKeySuffix] = &value;
    w.Key(group).BeginObject();
    for (const auto& [key, value] : keyed) w.Key(key).Raw(*value);
    w.EndObject();
  }
  w.EndObject();
  return out;
}

}  // namespace agent::http
