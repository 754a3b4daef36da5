#include "src/core/gauges.h"

#include <array>
#include <mutex>

#include <prometheus/text_serializer.h>

namespace agent::core {
namespace {

using prometheus::BuildGauge;
using prometheus::Family;
using prometheus::Gauge;

struct GaugeState {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  bool startup = false;
  std::array<Family<Gauge>*, 10> cpu{};
  Gauge* load1 = nullptr;
  Gauge* load5 = nullptr;
  Gauge* load15 = nullptr;
  bool registerMem = false;
  Gauge* memUsed = nullptr;
  Gauge* memFree = nullptr;
  Gauge* memUsedPercent = nullptr;
  Gauge* memFreePercent = nullptr;
};

std::mutex gMu;
GaugeState* gState = new GaugeState();  // guarded by gMu; replaced only by ResetGaugesForTest

Gauge& plainGauge(GaugeState& s, const std::string& name, const std::string& help) {
  return BuildGauge().Name(name).Help(help).Register(*s.registry).Add({});
}

void registerStartupLocked(GaugeState& s) {
  if (s.startup) return;
  static const std::array<std::pair<const char*, const char*>, 10> kCpu = {{
      {"sys_host_cpu_usage", "node cpu usage"},
      {"sys_host_cpu_iowait", "node cpu iowait"},
      {"sys_host_cpu_irq", "node cpu irq"},
      {"sys_host_cpu_softirq", "node cpu softirq"},
      {"sys_host_cpu_idle", "node cpu idle"},
      {"sys_host_cpu_user", "node cpu user"},
      {"sys_host_cpu_nice", "node cpu nice"},
      {"sys_host_cpu_system", "node cpu system"},
      {"sys_host_cpu_steal", "node cpu steal"},
      {"sys_host_cpu_guest", "node cpu guest"},
  }};
  for (size_t i = 0; i < kCpu.size(); ++i) {
    s.cpu[i] = &BuildGauge().Name(kCpu[i].first).Help(kCpu[i].second).Register(*s.registry);
  }
  s.load1 = &plainGauge(s, "sys_host_loadavg1min", "node load avg 1 min");
  s.load5 = &plainGauge(s, "sys_host_loadavg5min", "node load avg 5 min");
  s.load15 = &plainGauge(s, "sys_host_loadavg15min", "node load avg 15 min");
  s.startup = true;
}

}  // namespace

std::shared_ptr<prometheus::Registry> GaugeRegistry() {
  std::lock_guard lk(gMu);
  return gState->registry;
}

std::string SerializeGauges() {
  auto reg = GaugeRegistry();
  return prometheus::TextSerializer().Serialize(reg->Collect());
}

Family<Gauge>* GaugeFamily(const std::string& name, const std::string& help) {
  std::lock_guard lk(gMu);
  try {
    return &BuildGauge().Name(name).Help(help).Register(*gState->registry);
  } catch (const std::exception&) {
    return nullptr;
  }
}

void RegisterStartupGauges() {
  std::lock_guard lk(gMu);
  registerStartupLocked(*gState);
}

void SetCpuGauges(std::string_view cpu, const CpuGaugeValues& v) {
  std::lock_guard lk(gMu);
  registerStartupLocked(*gState);
  const prometheus::Labels labels{{"cpu", std::string(cpu)}};
  const std::array<double, 10> values = {v.usage, v.iowait, v.irq,    v.softirq, v.idle,
                                         v.user,  v.nice,   v.system, v.steal,   v.guest};
  for (size_t i = 0; i < values.size(); ++i) gState->cpu[i]->Add(labels).Set(values[i]);
}

void SetLoadGauges(double avg1, double avg5, double avg15) {
  std::lock_guard lk(gMu);
  registerStartupLocked(*gState);
  gState->load1->Set(avg1);
  gState->load5->Set(avg5);
  gState->load15->Set(avg15);
}

void SetMemGauges(double used, double free, double used_percent, double free_percent) {
  std::lock_guard lk(gMu);
  GaugeState& s = *gState;
  if (!s.registerMem) {
    s.memUsed = &plainGauge(s, "sys_host_memory_used", "node memory used");
    s.memFree = &plainGauge(s, "sys_host_memory_free", "node memory free");
    s.memUsedPercent = &plainGauge(s, "sys_host_memory_used_percent", "node memory used percent");
    s.memFreePercent = &plainGauge(s, "sys_host_memory_free_percent", "node memory free percent");
    s.registerMem = true;
  }
  s.memUsed->Set(used);
  s.memFree->Set(free);
  s.memUsedPercent->Set(used_percent);
  s.memFreePercent->Set(free_percent);
}

void ResetGaugesForTest() {
  std::lock_guard lk(gMu);
  delete gState;
  gState = new GaugeState();
}

}  // namespace agent::core
