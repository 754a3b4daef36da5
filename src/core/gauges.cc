/*
 * Keeps one process-wide Prometheus registry with cached pointers to the gauges set most often,
 * all behind a single mutex. The CPU and load setters first make sure the start-up families exist,
 * then write through the cached pointers; the memory setter creates its own gauges on first use.
 * Other owners look their families up by name, and the exposition text is serialized from a shared
 * reference to the registry, outside the mutex.
 */
#include "src/core/gauges.h"

#include <array>
#include <mutex>

#include <prometheus/text_serializer.h>

namespace agent::core {
namespace {

using prometheus::BuildGauge;
using prometheus::Family;
using prometheus::Gauge;

// The raw pointers refer to objects owned by `registry`, so they are valid only as long as it
// lives; state and registry are therefore replaced together.
struct GaugeState {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  bool startup = false;
  // Indexed in the order of kCpu; null until registerStartupLocked has run.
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

// Not recursive: code holding it must not call GaugeRegistry or GaugeFamily, which lock it again.
std::mutex gMu;
GaugeState* gState = new GaugeState();  // guarded by gMu; replaced only by ResetGaugesForTest

// Adding the empty label set creates the series at once, so such a gauge is exposed as 0 before
// its first Set.
Gauge& plainGauge(GaugeState& s, const std::string& name, const std::string& help) {
  return BuildGauge().Name(name).Help(help).Register(*s.registry).Add({});
}

// The gauges that exist from start-up, in the order of the exposition table (the four memory
// gauges, whose place is after the network gauges, come at the memory collector's first run).
// Their owners find them by name through GaugeFamily.
struct GaugeDef {
  const char* name;
  const char* help;
};
// Lookups match these names exactly, including the capital W in sys_host_disk_io_Write_bytes;
// another spelling would create a separate family.
constexpr GaugeDef kDiskAndNetGauges[] = {
    {"sys_host_disk_io_read_requests", "node disk read iops"},
    {"sys_host_disk_io_write_requests", "node disk write iops"},
    {"sys_host_disk_io_util", "node disk io util"},
    {"sys_host_disk_df_free", "node disk df free"},
    {"sys_host_disk_df_used", "node disk df used"},
    {"sys_host_disk_df_free_percent", "node disk df free percent"},
    {"sys_host_disk_df_used_percent", "node disk df used percent"},
    {"sys_host_disk_inodes_free", "node disk inodes free"},
    {"sys_host_disk_inodes_used", "node disk inodes used"},
    {"sys_host_disk_inodes_free_percent", "node disk inodes free percent"},
    {"sys_host_disk_inodes_used_percent", "node disk inodes used percent"},
    {"sys_host_disk_io_read_bytes", "node disk io read bytes"},
    {"sys_host_disk_io_Write_bytes", "node disk io write bytes"},
    {"sys_host_net_in_bytes", "node net in bytes"},
    {"sys_host_net_out_bytes", "node net out bytes"},
    {"sys_host_net_in_percent", "node net in percent"},
    {"sys_host_net_out_percent", "node net out percent"},
};
constexpr GaugeDef kLaterGauges[] = {
    {"sys_host_plugin_current_latency", "node plugin current latency"},
    {"sys_host_plugin_max_latency", "node plugin max latency"},
    {"sys_host_plugin_fail_num", "node plugin fail number"},
    {"sys_host_process_alive", ""},
    {"transfer_connections_create", "connections create nums"},
    {"heartbeat_connections_create", "connections create nums"},
};

// The caller holds gMu. Registration order decides the exposition order, so moving a block here
// moves its lines in the output.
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
  // The returned references can be dropped because the registry owns the families.
  for (const GaugeDef& g : kDiskAndNetGauges)
    BuildGauge().Name(g.name).Help(g.help).Register(*s.registry);
  s.load1 = &plainGauge(s, "sys_host_loadavg1min", "node load avg 1 min");
  s.load5 = &plainGauge(s, "sys_host_loadavg5min", "node load avg 5 min");
  s.load15 = &plainGauge(s, "sys_host_loadavg15min", "node load avg 15 min");
  for (const GaugeDef& g : kLaterGauges)
    BuildGauge().Name(g.name).Help(g.help).Register(*s.registry);
  s.startup = true;
}

}  // namespace

std::shared_ptr<prometheus::Registry> GaugeRegistry() {
  std::lock_guard lk(gMu);
  return gState->registry;
}

// gMu is held only while the pointer is copied, so collecting does not block the setters; a scrape
// may see some values of an update and not yet the others.
std::string SerializeGauges() {
  auto reg = GaugeRegistry();
  return prometheus::TextSerializer().Serialize(reg->Collect());
}

// For a name already registered, the existing family comes back with its first help text; `help`
// counts only for a new one.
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
  // Must keep the order of kCpu, since the index alone pairs value and family: index 3 is softirq
  // in both, index 7 system.
  const std::array<double, 10> values = {v.usage, v.iowait, v.irq,    v.softirq, v.idle,
                                         v.user,  v.nice,   v.system, v.steal,   v.guest};
  // Add returns the existing gauge when the label set is known, so repeated calls update one
  // series per CPU.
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
  // Deferring creation keeps the memory gauges absent, rather than shown as 0, until real values
  // arrive.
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

// The new state has both flags false, so the next setter registers again. A registry pointer
// obtained earlier keeps the old registry alive, but updates no longer reach it.
void ResetGaugesForTest() {
  std::lock_guard lk(gMu);
  delete gState;
  gState = new GaugeState();
}

}  // namespace agent::core
