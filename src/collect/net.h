// Network interface traffic from /proc/net/dev. The collector object owns the map of interface
// name -> the two newest readings of that interface (slot 0 newest, slot 1 the one before): its
// sampler (UpdateIfStats, on a task of its own at the interval.net period) refreshes the map, and
// NetMetrics turns each interface's pair into rates, drop counts and link utilisation and sets the
// four interface gauges.
//
// An interface missing from a successful reading (gone, or no longer admitted by the prefixes) is
// dropped from the map together with its gauges, so a host that creates and deletes interfaces
// (containers) does not accumulate them and never reports stale rates.
//
// Thread-safety: every member may be called from any thread. The map is guarded by a
// reader-writer lock: UpdateIfStats takes the exclusive side, NetDelta, NetMetrics and
// IfaceStats the shared side (NetMetrics for its whole run).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "src/collect/metric_value.h"
#include "src/collect/two_slot_history.h"
#include "src/common/mono_clock.h"
#include "src/sys/fs_root.h"
#include "src/sys/net_dev.h"

namespace agent::collect {

// The name the network collector's log lines and registry entry use.
inline constexpr char kNetMetricsName[] = "NetMetrics";

// A difference between two readings of one interface, (newer, older).
using NetDeltaFn = std::function<int64_t(const sys::NetIf& newer, const sys::NetIf& older)>;

// newer - older of the counter of the same name (wrapping like the kernel's counters).
int64_t NetInBytes(const sys::NetIf& newer, const sys::NetIf& older);
int64_t NetOutBytes(const sys::NetIf& newer, const sys::NetIf& older);
int64_t NetInPackages(const sys::NetIf& newer, const sys::NetIf& older);
int64_t NetOutPackages(const sys::NetIf& newer, const sys::NetIf& older);
int64_t NetInErrors(const sys::NetIf& newer, const sys::NetIf& older);
int64_t NetOutErrors(const sys::NetIf& newer, const sys::NetIf& older);
int64_t NetInDropped(const sys::NetIf& newer, const sys::NetIf& older);
int64_t NetOutDropped(const sys::NetIf& newer, const sys::NetIf& older);
// The time between the two readings on the monotonic clock in whole seconds, truncated.
int64_t NetTS(const sys::NetIf& newer, const sys::NetIf& older);

class NetCollector {
 public:
  using Slots = TwoSlotHistory<sys::NetIf>::Slots;

  // Readings are timed on `mono`, which must outlive the collector.
  explicit NetCollector(const common::MonoClock& mono = common::RealMonoClock()) : mono_(mono) {}

  // Reads the interfaces `root` lists (admitted by collector.ifaceprefix of the current
  // configuration) and shifts each one's slots: the new reading into slot 0, the old slot 0 into
  // slot 1. Interfaces the reading does not list leave the map and their gauges go. A failed
  // reading is logged, returned, and leaves the map unchanged.
  absl::Status UpdateIfStats(const sys::FsRoot& root = sys::FsRoot());

  // f(slot 0, slot 1) for interface `name`; 0 when it is not in the map or has one reading only.
  int64_t NetDelta(std::string_view name, const NetDeltaFn& f) const;

  // The collector: for every interface (in name order) with two readings a whole second or more
  // apart on the monotonic clock, the rates, counts and utilisation of the window between them (ten
  // records for a name containing "vent", which carries no percent records, twelve for others),
  // tagged "iface=<name>"; sets the four gauges of each such interface. No list when no interface
  // has such a window.
  CollectResult NetMetrics() const;

  // A copy of the map.
  std::map<std::string, Slots, std::less<>> IfaceStats() const;

 private:
  const common::MonoClock& mono_;
  mutable absl::Mutex isLock_;
  std::map<std::string, Slots, std::less<>> ifaceStatsMap_ ABSL_GUARDED_BY(isLock_);
};

}  // namespace agent::collect
