// The processes and ports the back end asks the agent to watch. The heartbeat service replaces
// each list as a whole; the collectors take a snapshot once per run and work on it, so a
// replacement during a run changes nothing for that run. Both lists start empty.
// Thread-safety: every function may be called from any thread; a snapshot is immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "proto/orbis3.pb.h"

namespace agent::core {

using MonitorProcessList = std::vector<orbis3::MonitorProcess>;
using PortList = std::vector<uint32_t>;

// The current watched processes (never null).
std::shared_ptr<const MonitorProcessList> MonitorProcesses();
// Replaces the watched processes as a whole.
void SetMonitorProcesses(MonitorProcessList list);

// The current watched ports (never null).
std::shared_ptr<const PortList> Ports();
// Replaces the watched ports as a whole.
void SetPorts(PortList list);

}  // namespace agent::core
