#include "src/collect/net.h"

#include <chrono>
#include <utility>

#include "absl/strings/match.h"
#include "src/common/strings.h"
#include "src/core/config.h"
#include "src/core/gauges.h"
#include "src/core/log.h"

namespace agent::collect {
namespace {

// a - b wrapping around like the kernel's counters instead of overflowing.
int64_t wrappingDiff(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// (dropped * 100) div packets, truncating; 0 when no packets passed.
int64_t droppedPercent(int64_t dropped, int64_t packets) {
  if (packets == 0) return 0;
  // Wide enough that no counter difference overflows.
  return static_cast<int64_t>(static_cast<__int128>(dropped) * 100 / packets);
}

// The interface gauges, in the order of their values below.
struct IfaceGauges {
  prometheus::Family<prometheus::Gauge>* inBytes;
  prometheus::Family<prometheus::Gauge>* outBytes;
  prometheus::Family<prometheus::Gauge>* inPercent;
  prometheus::Family<prometheus::Gauge>* outPercent;
};

// Registers (or finds) the four families. Looked up on every use rather than kept: the gauge
// registry may be replaced (in tests), and the collector runs once a period.
IfaceGauges ifaceGauges() {
  return {core::GaugeFamily("sys_host_net_in_bytes", "node net in bytes"),
          core::GaugeFamily("sys_host_net_out_bytes", "node net out bytes"),
          core::GaugeFamily("sys_host_net_in_percent", "node net in percent"),
          core::GaugeFamily("sys_host_net_out_percent", "node net out percent")};
}

void setGauge(prometheus::Family<prometheus::Gauge>* f, const std::string& iface, double v) {
  if (f != nullptr) f->Add({{"iface", iface}}).Set(v);
}

void removeGauge(prometheus::Family<prometheus::Gauge>* f, const std::string& iface) {
  const prometheus::Labels labels{{"iface", iface}};
  if (f != nullptr && f->Has(labels)) f->Remove(&f->Add(labels));
}

// The records of one interface's window (s0 newest), whose length is `secs` (above 0).
void ifaceRecords(const std::string& name, const sys::NetIf& s0, const sys::NetIf& s1, double secs,
                  const IfaceGauges& g, MetricValueList& out) {
  const int64_t inBytes = NetInBytes(s0, s1);
  const int64_t outBytes = NetOutBytes(s0, s1);
  const int64_t inPackages = NetInPackages(s0, s1);
  const int64_t outPackages = NetOutPackages(s0, s1);
  const int64_t inDropped = NetInDropped(s0, s1);
  const int64_t outDropped = NetOutDropped(s0, s1);
  const double inBytesRate = static_cast<double>(inBytes) / secs;
  const double outBytesRate = static_cast<double>(outBytes) / secs;
  const double inPercent = (s0.InPercent - s1.InPercent) / secs;
  const double outPercent = (s0.OutPercent - s1.OutPercent) / secs;

  const std::vector<std::string> tags{"iface=" + name};
  auto add = [&](std::string_view metric, double v) {
    out.push_back(NewMetricValue(metric, kGaugeType, tags, v));
  };
  add("sys.host.net.in.bytes", inBytesRate);
  add("sys.host.net.out.bytes", outBytesRate);
  add("sys.host.net.in.packets", static_cast<double>(inPackages) / secs);
  add("sys.host.net.out.packets", static_cast<double>(outPackages) / secs);
  add("sys.host.net.in.errors", static_cast<double>(NetInErrors(s0, s1)) / secs);
  add("sys.host.net.out.errors", static_cast<double>(NetOutErrors(s0, s1)) / secs);
  add("sys.host.net.in.dropped", static_cast<double>(inDropped));
  add("sys.host.net.out.dropped", static_cast<double>(outDropped));
  // Interfaces named with "vent" carry no utilisation records (their gauges are still set).
  if (!absl::StrContains(common::AbslView(name), "vent")) {
    add("sys.host.net.in.percent", inPercent);
    add("sys.host.net.out.percent", outPercent);
  }
  add("sys.host.net.in.dropped.percent",
      static_cast<double>(droppedPercent(inDropped, inPackages)));
  add("sys.host.net.out.dropped.percent",
      static_cast<double>(droppedPercent(outDropped, outPackages)));

  setGauge(g.inBytes, name, inBytesRate);
  setGauge(g.outBytes, name, outBytesRate);
  setGauge(g.inPercent, name, inPercent);
  setGauge(g.outPercent, name, outPercent);
}

}  // namespace

int64_t NetInBytes(const sys::NetIf& n, const sys::NetIf& o) {
  return wrappingDiff(n.InBytes, o.InBytes);
}

int64_t NetOutBytes(const sys::NetIf& n, const sys::NetIf& o) {
  return wrappingDiff(n.OutBytes, o.OutBytes);
}

int64_t NetInPackages(const sys::NetIf& n, const sys::NetIf& o) {
  return wrappingDiff(n.InPackages, o.InPackages);
}

int64_t NetOutPackages(const sys::NetIf& n, const sys::NetIf& o) {
  return wrappingDiff(n.OutPackages, o.OutPackages);
}

int64_t NetInErrors(const sys::NetIf& n, const sys::NetIf& o) {
  return wrappingDiff(n.InErrors, o.InErrors);
}

int64_t NetOutErrors(const sys::NetIf& n, const sys::NetIf& o) {
  return wrappingDiff(n.OutErrors, o.OutErrors);
}

int64_t NetInDropped(const sys::NetIf& n, const sys::NetIf& o) {
  return wrappingDiff(n.InDropped, o.InDropped);
}

int64_t NetOutDropped(const sys::NetIf& n, const sys::NetIf& o) {
  return wrappingDiff(n.OutDropped, o.OutDropped);
}

int64_t NetTS(const sys::NetIf& newer, const sys::NetIf& older) {
  return std::chrono::duration_cast<std::chrono::seconds>(newer.Mono - older.Mono).count();
}

absl::Status NetCollector::UpdateIfStats(const sys::FsRoot& root) {
  // The prefixes of the configuration current at this reading.
  auto cfg = core::Config();
  auto reading = sys::NetIfs(cfg->collector.ifaceprefix, root, mono_);
  if (!reading.ok()) {
    core::ERROR("[funcs][UpdateIfStats] collect iface stats failed:", reading.status());
    return reading.status();
  }

  absl::MutexLock lock(&isLock_);
  std::map<std::string, Slots, std::less<>> next;
  for (sys::NetIf& n : *reading) {
    Slots& slots = next[n.Iface];
    auto old = ifaceStatsMap_.find(n.Iface);
    if (old != ifaceStatsMap_.end()) {
      slots[1] = std::move(old->second[0]);
      ifaceStatsMap_.erase(old);
    }
    slots[0] = std::move(n);
  }
  // What is left of the old map are the interfaces this reading no longer lists.
  if (!ifaceStatsMap_.empty()) {
    const IfaceGauges g = ifaceGauges();
    for (const auto& [name, slots] : ifaceStatsMap_) {
      for (auto* f : {g.inBytes, g.outBytes, g.inPercent, g.outPercent}) removeGauge(f, name);
    }
  }
  ifaceStatsMap_ = std::move(next);
  return absl::OkStatus();
}

int64_t NetCollector::NetDelta(std::string_view name, const NetDeltaFn& f) const {
  absl::ReaderMutexLock lock(&isLock_);
  auto it = ifaceStatsMap_.find(name);
  if (it == ifaceStatsMap_.end() || !it->second[1]) return 0;
  return f(*it->second[0], *it->second[1]);
}

CollectResult NetCollector::NetMetrics() const {
  absl::ReaderMutexLock lock(&isLock_);
  MetricValueList out;
  IfaceGauges g{};
  bool gaugesFound = false;
  for (const auto& [name, slots] : ifaceStatsMap_) {
    if (!slots[1]) continue;
    // Readings less than a second apart give no rate: dividing by 0 would send an infinite or
    // undefined value.
    const int64_t secs = NetTS(*slots[0], *slots[1]);
    if (secs <= 0) continue;
    if (!gaugesFound) {
      g = ifaceGauges();
      gaugesFound = true;
    }
    ifaceRecords(name, *slots[0], *slots[1], static_cast<double>(secs), g, out);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::map<std::string, NetCollector::Slots, std::less<>> NetCollector::IfaceStats() const {
  absl::ReaderMutexLock lock(&isLock_);
  return ifaceStatsMap_;
}

}  // namespace agent::collect
