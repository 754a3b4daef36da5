// The registry of collectors: for each collector the name its log lines use, the configuration
// period its group runs at, its collect function and, optionally, the sampler pass that refreshes
// the history it computes from. The scheduler builds the group table and runs the sampler passes
// from a registry, so adding a collector touches its own file and one registration.
//
// The groups keep one fixed order and membership (GroupLayout); a registry holds the collectors
// that exist, and the table lists the groups that have at least one.
//
// Thread-safety: a registry is filled once and then only read; reads may come from any thread.
// The state objects of the entries guard themselves. The process-wide registry is built on first
// use and lives for the life of the process.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "src/collect/metric_value.h"
#include "src/core/config.h"
#include "src/sys/fs_root.h"

namespace agent::collect {

// The configuration period a collector's group runs at.
enum class IntervalKey {
  kTransfer,  // transfer.interval
  kCpu,       // interval.cpu
  kNet,       // interval.net
  kMem,       // interval.mem
  kLoad,      // interval.load
  kDiskIo,    // interval.diskio
  kAgent,     // interval.agent
};

// The period in seconds `key` names in `cfg`; 60 when it is below 1.
int64_t GroupPeriod(IntervalKey key, const core::GlobalConfig& cfg);

// The collection groups in their fixed order, each with the names of its collectors in calling
// order.
const std::vector<std::vector<std::string_view>>& GroupLayout();

// A pass that refreshes a collector's history. Its errors are its own business (logged or
// ignored by the pass).
struct Sampler {
  std::function<void(const sys::FsRoot&)> pass;
  // Unset: the pass runs on the shared 1-second history loop. Set: the pass runs on a task of its
  // own, first at once and then after each pause of period(); period() is asked before every
  // pause, so it may follow (and correct) the current configuration.
  std::function<std::chrono::milliseconds()> period;

  static Sampler OnHistoryLoop(std::function<void(const sys::FsRoot&)> pass) {
    return {std::move(pass), nullptr};
  }
  static Sampler Every(std::function<std::chrono::milliseconds()> period,
                       std::function<void(const sys::FsRoot&)> pass) {
    return {std::move(pass), std::move(period)};
  }
};

struct CollectorEntry {
  std::string name;
  IntervalKey interval = IntervalKey::kTransfer;
  // Called once per cycle of the collector's group with the root the agent reads under.
  std::function<CollectResult(const sys::FsRoot&)> collect;
  std::optional<Sampler> sampler;
  // A std::shared_ptr to the object that owns the collector's state (its history), shared by
  // collect and the sampler pass; empty for a stateless collector. Reached with State<T>.
  std::any state;
};

class Registry {
 public:
  Registry() = default;
  Registry(Registry&&) = default;
  Registry& operator=(Registry&&) = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds `e` after the entries added before. Errors (InvalidArgument, nothing added): no collect
  // function, a name already registered, a name with no place in GroupLayout, or a period other
  // than the one a collector of the same group already registered with.
  absl::Status Add(CollectorEntry e);

  // The entries in registration order; the samplers run in this order.
  const std::vector<CollectorEntry>& entries() const { return entries_; }
  // The entry named `name`, or null.
  const CollectorEntry* Find(std::string_view name) const;
  // The state object of the entry named `name`; null when there is no such entry or its state
  // is not a std::shared_ptr<T>.
  template <typename T>
  std::shared_ptr<T> State(std::string_view name) const {
    const CollectorEntry* e = Find(name);
    if (e == nullptr) return nullptr;
    const auto* p = std::any_cast<std::shared_ptr<T>>(&e->state);
    return p == nullptr ? nullptr : *p;
  }

  // The groups of GroupLayout that have a registered collector, in layout order, each with its
  // registered entries in layout order.
  std::vector<std::vector<const CollectorEntry*>> Groups() const;

 private:
  std::vector<CollectorEntry> entries_;
};

// A new registry of every built-in collector, each with fresh state (empty histories).
Registry BuiltinRegistry();

// The process-wide registry (BuiltinRegistry, built on first use): the agent's groups and
// samplers run from it, and views such as the HTTP routes read the collectors' histories
// through it.
const Registry& DefaultRegistry();

}  // namespace agent::collect
