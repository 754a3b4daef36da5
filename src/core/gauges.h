// The agent's process-wide gauge registry (exposed later in the text exposition format) and the
// gauges of the host collectors. Every gauge of the exposition is registered at start-up except the
// four memory gauges, registered only when the memory collector first sets them, so they are
// absent before that. A family shows in the exposition once it has a series.
// Thread-safe: registration is serialised, gauges are set with atomic stores.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

namespace agent::core {

// The registry every gauge of the agent lives in.
std::shared_ptr<prometheus::Registry> GaugeRegistry();
// The registry in the Prometheus text exposition format.
std::string SerializeGauges();
// Registers (or finds) the gauge family `name` with `help` in the registry; the gauges of other
// subsystems are made with this. Null when the registry refuses the name (malformed, or taken by
// another metric type). The family lives until ResetGaugesForTest.
prometheus::Family<prometheus::Gauge>* GaugeFamily(const std::string& name,
                                                   const std::string& help);

// Registers the gauges that exist from start-up, in the order the exposition lists them: the ten
// CPU families (label "cpu"), the disk and network families, the three load gauges, the three
// plugin families (label "plugin"), the watched-process family and the two connection families.
// Families get series only when their owners set values. Idempotent; the setters below call it
// when needed.
void RegisterStartupGauges();

// The ten per-CPU values in collector order.
struct CpuGaugeValues {
  double usage, iowait, irq, softirq, idle, user, nice, system, steal, guest;
};
// Sets sys_host_cpu_* {cpu="<cpu>"}.
void SetCpuGauges(std::string_view cpu, const CpuGaugeValues& v);
// Sets sys_host_loadavg1min, sys_host_loadavg5min and sys_host_loadavg15min.
void SetLoadGauges(double avg1, double avg5, double avg15);
// Registers the four memory gauges on the first call (flag registerMem), then sets
// sys_host_memory_used, _free, _used_percent and _free_percent.
void SetMemGauges(double used, double free, double used_percent, double free_percent);

// A fresh, empty registry with nothing registered (tests). Earlier references become invalid.
void ResetGaugesForTest();

}  // namespace agent::core
