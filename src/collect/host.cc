/*
 * Turns readings of memory, load, open files and TCP sockets into lists of gauge records. Each
 * collector takes its reading first, logs and returns no list if that fails, and only then works
 * out derived figures and builds the records. A failure part-way therefore never yields a partial
 * list. The memory and load collectors also hand their figures to the core gauges just before
 * building the list.
 */
#include "src/collect/host.h"

#include <algorithm>
#include <string>

#include "src/collect/catalogue.h"
#include "src/core/gauges.h"
#include "src/core/log.h"
#include "src/sys/loadavg.h"
#include "src/sys/meminfo.h"
#include "src/sys/open_files.h"
#include "src/sys/parse.h"

namespace agent::collect {
namespace {

// A zero `whole`, such as swap on a host that has none, gives 0 instead of a division by zero.
double percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  // Both operands become double before the arithmetic, so the product cannot wrap and the quotient
  // keeps its fraction: 1 of 4 gives 25, where integer division first would give 0.
  return RoundOneDecimal(static_cast<double>(part) * 100 / static_cast<double>(whole));
}

}  // namespace

CollectResult MemMetrics(const sys::FsRoot& root) {
  auto mem = sys::MemInfo(root);
  if (!mem.ok()) {
    core::ERROR("[funcs][MemMetrics] get memory info failed:", mem.status());
    return std::nullopt;
  }
  const sys::Mem& m = *mem;
  // A MemAvailable of zero is taken as not reported, and the sum stands in for it: free 100,
  // buffers 20 and cached 80 give 200.
  const uint64_t avail = m.MemAvailable != 0 ? m.MemAvailable : m.MemFree + m.Buffers + m.Cached;
  // Garbled input can report more available than total: nothing is then counted as used.
  const uint64_t used = m.MemTotal >= avail ? m.MemTotal - avail : 0;
  const double freePercent = percent(avail, m.MemTotal);
  const double usedPercent = percent(used, m.MemTotal);
  // Without swap both shares are 0, so the pair does not always add up to 100.
  const double swapFreePercent = percent(m.SwapFree, m.SwapTotal);
  const double swapUsedPercent = percent(m.SwapUsed, m.SwapTotal);

  // All four arguments are doubles, so the compiler would not notice a swapped pair: amounts come
  // first, then percentages, used before free in each.
  core::SetMemGauges(static_cast<double>(used), static_cast<double>(avail), usedPercent,
                     freePercent);

  MetricValueList out;
  out.reserve(8);
  out.push_back(NewMetricValue("sys.host.memory.used", kGaugeType, {}, static_cast<double>(used)));
  out.push_back(NewMetricValue("sys.host.memory.free", kGaugeType, {}, static_cast<double>(avail)));
  out.push_back(
      NewMetricValue("sys.host.memory.swap.used", kGaugeType, {}, static_cast<double>(m.SwapUsed)));
  out.push_back(
      NewMetricValue("sys.host.memory.swap.free", kGaugeType, {}, static_cast<double>(m.SwapFree)));
  out.push_back(NewMetricValue("sys.host.memory.free.percent", kGaugeType, {}, freePercent));
  out.push_back(NewMetricValue("sys.host.memory.used.percent", kGaugeType, {}, usedPercent));
  out.push_back(
      NewMetricValue("sys.host.memory.swap.free.percent", kGaugeType, {}, swapFreePercent));
  out.push_back(
      NewMetricValue("sys.host.memory.swap.used.percent", kGaugeType, {}, swapUsedPercent));
  return out;
}

CollectResult LoadAvgMetrics(const sys::FsRoot& root) {
  auto load = sys::LoadAvg(root);
  if (!load.ok()) {
    core::ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", load.status());
    return std::nullopt;
  }
  // Reached only after a good read, so a failed one leaves the gauges untouched here.
  core::SetLoadGauges(load->Avg1min, load->Avg5min, load->Avg15min);
  MetricValueList out;
  out.reserve(3);
  out.push_back(NewMetricValue(LoadAvg1Min.Name, kGaugeType, {}, load->Avg1min));
  out.push_back(NewMetricValue(LoadAvg5Min.Name, kGaugeType, {}, load->Avg5min));
  out.push_back(NewMetricValue(LoadAvg15Min.Name, kGaugeType, {}, load->Avg15min));
  return out;
}

// Reads usage, then the system-wide maximum, then the configured limit. The first two must
// succeed; the third may be absent.
CollectResult OpenFileNum(const sys::FsRoot& root) {
  // The first field of the first line of a /proc/sys/fs file; an empty line counts as unreadable.
  auto firstField = [&](std::string_view rel, const char* readFailed,
                        const char* parseFailed) -> std::optional<double> {
    auto fields = sys::getSysOpenFileStat(root.Path(rel), 0);
    if (!fields.ok() || fields->empty()) {
      // An empty line comes with an OK status, which would say nothing in the log, so an error is
      // made up for it.
      absl::Status err = fields.ok() ? absl::InvalidArgumentError("empty line") : fields.status();
      core::ERRORF(readFailed, err);
      return std::nullopt;
    }
    auto v = sys::ParseFloat((*fields)[0]);
    if (!v.ok()) {
      core::ERRORF(parseFailed, v.status());
      return std::nullopt;
    }
    return *v;
  };

  auto used =
      firstField(sys::kProcFileNr, "[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: %s",
                 "[funcs][OpenFileNum] open file used ParseFloat error: %s");
  if (!used) return std::nullopt;
  auto global = firstField(sys::kProcFileMax,
                           "[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: %s",
                           "[funcs][OpenFileNum] open file max global ParseFloat error: %s");
  if (!global) return std::nullopt;

  // Starting from the global maximum makes the minimum below come out as that maximum when no
  // limit line is found.
  double local = *global;
  auto limit = sys::getSysOpenFileStat(root.Path(sys::kLimitsConf), 1);
  // Only the status that IsLimitUnable recognises is let through; other read errors end the
  // collection.
  if (!limit.ok() && !sys::IsLimitUnable(limit.status())) {
    core::ERRORF("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: %s",
                 limit.status());
    return std::nullopt;
  }
  if (limit.ok()) {
    // The value is the fourth field, as in "* hard nofile 65535", so an OK result must hold at
    // least four.
    auto v = sys::ParseFloat((*limit)[3]);
    if (!v.ok()) {
      core::ERRORF("[funcs][OpenFileNum] open file max local ParseFloat error: %s", v.status());
      return std::nullopt;
    }
    local = *v;
  }

  // With a global maximum of 100000 and a local limit of 65535, 65535 applies; 13107 files in use
  // then give a share of 0.2.
  const double max = std::min(*global, local);
  // A zero limit would make the share infinite; report no share rather than a broken number.
  const double share = max > 0 ? *used / max : 0;
  MetricValueList out;
  out.reserve(3);
  out.push_back(NewMetricValue("sys.host.open.file.used", kGaugeType, {}, *used));
  // Despite the metric's name this is a plain ratio, not multiplied by 100 as the memory
  // percentages are.
  out.push_back(NewMetricValue("sys.host.open.file.used.percent", kGaugeType, {}, share));
  out.push_back(NewMetricValue("sys.host.open.file.max", kGaugeType, {}, max));
  return out;
}

CollectResult SocketStatSummaryMetrics(std::string_view command,
                                       std::chrono::milliseconds timeout) {
  auto summary = sys::SocketStatSummary(command, timeout);
  if (!summary.ok()) {
    core::ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:", summary.status());
    return std::nullopt;
  }
  MetricValueList out;
  out.reserve(3);
  // The keys are the state names as ss prints them, hence ESTAB; all three counts come from the
  // same run of the command.
  out.push_back(
      NewMetricValue("sys.host.tcp.establish.count", kGaugeType, {}, (*summary)["ESTAB"]));
  out.push_back(
      NewMetricValue("sys.host.tcp.timewait.count", kGaugeType, {}, (*summary)["TIME-WAIT"]));
  out.push_back(
      NewMetricValue("sys.host.tcp.closewait.count", kGaugeType, {}, (*summary)["CLOSE-WAIT"]));
  return out;
}

}  // namespace agent::collect
