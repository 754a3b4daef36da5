// The agent's reports on itself and on its companion updater program (the process whose command
// line contains "agent-update/bin/agent-update"): their CPU and resident memory, whether the plugin
// download address answers, how many batches had to be resent, and how much unsent data lies in
// the spill directory. All values are gauges without tags. The agent's own process is always read
// under the real /proc, whatever root the host collectors read under.
//
// Thread-safety: every function may be called from any thread; the CPU table guards itself and
// the retry counters are atomic.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "src/collect/metric_value.h"
#include "src/core/log_repeat.h"
#include "src/sys/fs_root.h"

namespace agent::collect {

// The text in command lines that marks the updater.
inline constexpr char kAgentUpdateCmd[] = "agent-update/bin/agent-update";
// The pattern pgrep is given: it matches kAgentUpdateCmd but not its own text, so a second lookup
// running at the same moment (the sampler's and the collector's meet now and then, and every agent
// on the host runs them) is not taken for the updater. pgrep leaves out only itself.
inline constexpr char kAgentUpdatePattern[] = "[a]gent-update/bin/agent-update";

// The agent sampler: measures the agent's own CPU for `wait` and stores it in GProcessCPUMap (0 for
// a negative value), then measures the updater, when exactly one runs, and stores its value as it
// is.
void UpdateProcessStat(std::chrono::milliseconds wait = std::chrono::seconds(1));

// The updater's process id as text: runs "pgrep -f [a]gent-update/bin/agent-update" directly (no
// shell) with a 3-second limit; a failure to run it counts as empty output. Errors: "process not
// exist" (no output), "multiple process" (more than one id).
absl::StatusOr<std::string> getPid(std::chrono::milliseconds timeout = std::chrono::seconds(3));

// The resident memory of process `pid` in MiB (bytes shifted right by 20, truncated).
absl::StatusOr<int64_t> GetMemUsage(int32_t pid, const sys::FsRoot& root = sys::FsRoot());

// True when an HTTP GET of `url` gets any answer (any status) within `timeout`; the body is not
// read. Proxies named in the environment are used.
bool CheckAddr(const std::string& url,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// "sys.host.agent.alive" (1), "sys.host.agent.cpu.usage", "sys.host.agent.memory.used" and, when
// the updater is found, "sys.host.agentupdate.cpu.usage" and "sys.host.agentupdate.memory.used".
// Failed readings give 0 (logged). An updater that is not found is logged when that sets in or
// its reason changes, as noted in `updaterMissing`, not at every run.
CollectResult AgentMetrics(core::SteadyCondition& updaterMissing);
// "sys.host.agent.addr.resolution": 1 when plugin.wget does not answer, else 0.
CollectResult AgentAddrResolution();
// "sys.host.agent.retry" and "sys.host.agent.gray.retry": the resend counts since start.
CollectResult AgentRetry();
// "sys.host.filled.data.volume": the size of resend.datadir in whole MiB (truncated), the sizes of
// the regular files under it at any depth (common::RegularFileBytes); 0 when the directory is
// missing. No list when the folder cannot be read whole (logged).
CollectResult FilledDataMetrics();

}  // namespace agent::collect
