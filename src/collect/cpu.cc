#include "src/collect/cpu.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/collect/catalogue.h"
#include "src/core/gauges.h"
#include "src/core/log.h"

namespace agent::collect {
namespace {

using Slots = TwoSlotHistory<sys::ProcStat>::Slots;

// x - y in unsigned 64-bit arithmetic (a counter that went backwards wraps), as a double.
double delta(uint64_t x, uint64_t y) { return static_cast<double>(x - y); }

// The carry-over rule of a push: a CPU whose Total did not move since slot 0 takes slot 0's
// counters, and slot 0 takes slot 1's for it, so after the shift the CPU still compares the pair
// of the previous update. Applies only once both slots are filled; a CPU missing from either slot
// is left alone.
void keepPairOfStillCpus(sys::ProcStat& cur, Slots& h) {
  if (!h[0] || !h[1]) return;
  for (auto& [name, usage] : cur.Cpus) {
    auto s0 = h[0]->Cpus.find(name);
    if (s0 == h[0]->Cpus.end()) continue;
    auto s1 = h[1]->Cpus.find(name);
    if (s1 == h[1]->Cpus.end()) continue;
    if (usage.Total == s0->second.Total) {
      usage = s0->second;
      s0->second = s1->second;
    }
  }
}

// The records of one pair of readings (s0 newest); sets the CPU gauges.
MetricValueList cpuRecords(const sys::ProcStat& s0, const sys::ProcStat& s1) {
  MetricValueList out;
  double higher50 = 0, higher70 = 0, higher85 = 0, higher90 = 0;
  out.reserve(s0.Cpus.size() * 10 + 4);
  for (const auto& [name, a] : s0.Cpus) {
    auto it = s1.Cpus.find(name);
    if (it == s1.Cpus.end()) continue;
    const sys::CpuUsage& b = it->second;

    const double total = delta(a.Total, b.Total);
    core::CpuGaugeValues v;
    v.usage = 100 * (total - delta(a.Idle, b.Idle)) / total;
    v.idle = 100 * delta(a.Idle, b.Idle) / total;
    if (b.Iowait > a.Iowait) {
      core::WARN(
          "[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
          "procStatHistory[1].Cpu.Iowait");
      v.iowait = 0;
    } else {
      v.iowait = 100 * delta(a.Iowait, b.Iowait) / total;
    }
    v.irq = 100 * delta(a.Irq, b.Irq) / total;
    v.softirq = 100 * delta(a.SoftIrq, b.SoftIrq) / total;
    v.user = 100 * delta(a.User, b.User) / total;
    v.nice = 100 * delta(a.Nice, b.Nice) / total;
    v.system = 100 * delta(a.System, b.System) / total;
    v.steal = 100 * delta(a.Steal, b.Steal) / total;
    v.guest = 100 * delta(a.Guest, b.Guest) / total;

    const double values[] = {v.usage, v.iowait, v.irq,    v.softirq, v.idle,
                             v.user,  v.nice,   v.system, v.steal,   v.guest};
    bool nan = false;
    for (double x : values) nan = nan || std::isnan(x);
    if (nan) {
      core::ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: %s, total: %d \n", name, a.Total);
      continue;
    }

    if (name != "cpu") {
      if (v.softirq >= 50) ++higher50;
      if (v.softirq >= 70) ++higher70;
      if (v.softirq >= 85) ++higher85;
      if (v.softirq >= 90) ++higher90;
    }
    core::SetCpuGauges(name, v);

    static constexpr const Metric* kRecords[] = {&CpuUsage, &CpuIoWait, &CpuIrq,  &CpuSoftIrq,
                                                 &CpuIdle,  &CpuUser,   &CpuNice, &CpuSystem,
                                                 &CpuSteal, &CpuGuest};
    const std::string tag = "cpu=" + name;
    for (size_t i = 0; i < std::size(kRecords); ++i) {
      out.push_back(NewMetricValue(kRecords[i]->Name, kGaugeType, {tag}, values[i]));
    }
  }
  out.push_back(NewMetricValue(CpuSoftIrqHigher50.Name, kGaugeType, {}, higher50));
  out.push_back(NewMetricValue(CpuSoftIrqHigher70.Name, kGaugeType, {}, higher70));
  out.push_back(NewMetricValue(CpuSoftIrqHigher85.Name, kGaugeType, {}, higher85));
  out.push_back(NewMetricValue(CpuSoftIrqHigher90.Name, kGaugeType, {}, higher90));
  return out;
}

}  // namespace

absl::Status CpuCollector::UpdateCpuStat(const sys::FsRoot& root) {
  absl::StatusOr<sys::ProcStat> reading;
  {
    absl::MutexLock lock(&readerMu_);
    if (!reader_.has_value() || reader_->root() != root.root()) reader_.emplace(root);
    reading = reader_->Read();
  }
  if (!reading.ok()) return reading.status();
  procStatHistory_.Push(std::move(*reading), keepPairOfStillCpus);
  return absl::OkStatus();
}

bool CpuCollector::CpuPrepared() const { return procStatHistory_.Full(); }

CollectResult CpuCollector::CpuMetrics() const {
  // The slots are walked under the shared lock: the sampler rewrites slot 0's entries in place.
  return procStatHistory_.Read([](const Slots& h) -> CollectResult {
    if (!h[1]) return MetricValueList();
    return cpuRecords(*h[0], *h[1]);
  });
}

std::array<std::optional<sys::ProcStat>, 2> CpuCollector::GetProcStats() const {
  return procStatHistory_.Copy();
}

std::string CpuCollector::ProcStatsJson() const {
  auto slots = GetProcStats();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& slot : slots) {
    if (!slot) {
      out.push_back(nullptr);
      continue;
    }
    nlohmann::ordered_json cpus = nlohmann::ordered_json::object();
    for (const auto& [name, u] : slot->Cpus) {
      cpus[name] = {{"User", u.User},       {"Nice", u.Nice},     {"System", u.System},
                    {"Idle", u.Idle},       {"Iowait", u.Iowait}, {"Irq", u.Irq},
                    {"SoftIrq", u.SoftIrq}, {"Steal", u.Steal},   {"Guest", u.Guest},
                    {"Total", u.Total}};
    }
    out.push_back({{"Cpus", std::move(cpus)},
                   {"Ctxt", slot->Ctxt},
                   {"Processes", slot->Processes},
                   {"ProcsRunning", slot->ProcsRunning},
                   {"ProcsBlocked", slot->ProcsBlocked}});
  }
  return out.dump();
}

}  // namespace agent::collect
