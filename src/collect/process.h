// The process collectors: watched processes (alive, open files, age, CPU, memory per matching
// process), the process-state counts, the thread count against the kernel's limit, watched ports,
// and the five busiest processes; plus the table of per-process CPU percentages that two sampler
// tasks fill ahead of time (a measurement takes a second, so collectors only read the table).
//
// Thread-safety: ProcessCollector's collector and its sampler may run on different threads; the
// history of watched names is used by the collector only (ProcessDataMap and its records), the
// CPU table guards itself with a reader-writer lock. The free collectors keep no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "proto/orbis3.pb.h"
#include "src/collect/metric_value.h"
#include "src/common/expiring_map.h"
#include "src/sys/fs_root.h"
#include "src/sys/process.h"

namespace agent::collect {

inline constexpr char kProcessMetricsSafeName[] = "ProcessMetricsSafe";

// The tag text of a watched-process type: 1 "cmd", 2 "arg", anything else "".
std::string ProcessType(int32_t type);

// Per-process CPU percentages by process id, last measurement wins.
class ProcessCPUMap {
 public:
  // Stores under the write lock.
  void addProcessStat(int32_t pid, double percent);
  // The stored percent; "[getProcessStat] GProcessCPUMap no this pid" (logged) when there is none.
  absl::StatusOr<double> getProcessStat(int32_t pid) const;
  // Marks `pid` as one DropEnded keeps (the agent's own process is kept from the start).
  void Keep(int32_t pid);
  // Drops the entries of processes `alive` says no longer exist, except kept ones; returns how
  // many went.
  size_t DropEnded(const std::function<bool(int32_t)>& alive);
  size_t Size() const;

 private:
  mutable absl::Mutex GProcessCPUMapLocker;
  std::map<int32_t, double> m_ ABSL_GUARDED_BY(GProcessCPUMapLocker);
  std::set<int32_t> kept_ ABSL_GUARDED_BY(GProcessCPUMapLocker);
};

// The process-wide CPU table, written by the watched-process sampler and the agent's own sampler
// and read by the collectors.
ProcessCPUMap& GProcessCPUMap();
// The process-wide table's members.
void addProcessStat(int32_t pid, double percent);
absl::StatusOr<double> getProcessStat(int32_t pid);
// Measures one process for one second; 0 (logged) on failure.
double GetPIDCPUPercent(int32_t pid, const sys::FsRoot& root = sys::FsRoot(),
                        std::chrono::milliseconds wait = std::chrono::seconds(1));

// The state of one watched name between runs.
struct ProcHistoryWithName {
  std::string Name;
  int32_t Type = 0;
  std::string Tag;  // the tag of the next records of this name
  // Process ids seen for this name; each lives an hour after it was last marked.
  common::ExpiringMap<int32_t, bool> ThreadsMap;
  int64_t sleepTime = 0;     // Unix seconds the record last went to sleep; 0 at first
  int64_t newThreadNum = 0;  // ids seen for the first time since the record was last healthy
  bool status = true;        // healthy (false: asleep)
  bool newCreate = true;     // until the run after the one that created it
  common::TimePoint nextThreadsSweep{};

  // Updates Tag and ThreadsMap for one matching process; may add 1 to `count`.
  void setProcRecord(int64_t& count, int32_t pid);
};

// The processes of `all` that match `process` (type 1: the program's base name equals the name;
// type 2: the name occurs in the joined arguments). A process that ended meanwhile is logged and
// skipped; any other read error ends the call with that error.
absl::StatusOr<std::vector<sys::Process*>> getInfoByProcName(const orbis3::MonitorProcess& process,
                                                             std::vector<sys::Process>& all);

// The lines of `output` that contain `name`.
std::vector<std::string> getProcessBytes(std::string_view output, std::string_view name);

// The watched-process collector and its CPU sampler, owning the history of watched names.
class ProcessCollector {
 public:
  // The stored record of `process` (after the lookup's sleep rule), or a new one not yet stored.
  std::shared_ptr<ProcHistoryWithName> getProcRecordByName(const orbis3::MonitorProcess& process);

  // The collector: records for every watched process; an empty list when none are watched or the
  // process list cannot be read.
  CollectResult ProcessMetricsSafe(const sys::FsRoot& root = sys::FsRoot());

  // The sampler: measures every process whose "ps aux" line holds a watched name, one after the
  // other, stores the percentages in GProcessCPUMap, then drops the entries of ended processes.
  void UpdateCommonProcessStat(const sys::FsRoot& root = sys::FsRoot(),
                               std::chrono::milliseconds wait = std::chrono::seconds(1));

  // Records held (expired ones not yet swept included).
  size_t Records() const { return ProcessDataMap.Size(); }

 private:
  // name -> record; a record lives 8 hours after it was last stored.
  common::ExpiringMap<std::string, std::shared_ptr<ProcHistoryWithName>> ProcessDataMap;
  common::TimePoint nextDataSweep_{};  // the collector's task only
};

// Counts of processes in the states R, D, S and Z (kernel threads left out); no list when the
// process list cannot be read.
CollectResult ProcessStatus(const sys::FsRoot& root = sys::FsRoot());

// The number of threads and its share of pid_max.
struct Process {
  double Count = 0;
  double UsedPercent = 0;
};
absl::StatusOr<Process> ProcessPercentThread(const sys::FsRoot& root = sys::FsRoot());
// "sys.host.process.count.percent" and "sys.host.process.count"; no list on failure.
CollectResult ProcessPercent(const sys::FsRoot& root = sys::FsRoot());

// The command that counts the listeners of `port`.
std::string PortCommand(uint32_t port);
// "sys.host.port.alive" per watched port, in list order; a failing command ends the run with the
// records made so far.
CollectResult PortMetrics(std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Three records per busiest process; no list when top fails or lists none.
CollectResult Top(std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace agent::collect
