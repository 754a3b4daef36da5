// The heartbeat client: the four calls the agent makes to the heartbeat service, its control
// channel. Each goes to the server that the hash ring over "heartbeatns" assigns to this host,
// over a connection lent by the heartbeat pool and handed back on every way out, with a deadline
// of heartbeat.timeout seconds (read at each call) and a new session UUID. A connection the lend
// had to dial is counted (HbsCreateGrpcConnections and its gauge). Failures are logged and
// returned; nothing is retried.
// All four run on the shared unary-call path (unary_call.h).
// Thread-safety: the calls may run at once on any tasks; they share only the heartbeat pool, the
// name cache and the atomic creation counter.
#pragma once

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "proto/orbis3.pb.h"

namespace agent::transport {

// The host's plugin list and process and port watch lists (HeartBeater.MonitorItems with Ip =
// `ip`), returned unchanged.
absl::StatusOr<orbis3::MonitorItemsResponse> MinePlugins(const std::string& ip);

// The alive signal number `count` (HeartBeater.HeartbeatAlive with Ip = `ip`, TimeStamp = now in
// Unix seconds, Count = `count`).
absl::StatusOr<orbis3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count,
                                                                  const std::string& ip);

// The kernel-log keyword rules (HeartBeater.KernelLogConf with Ip = `ip`, TimeStamp = now in Unix
// seconds), returned unchanged.
absl::StatusOr<orbis3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip);

// Tells the service the agent's version (HeartBeater.ReportVersion with Ip and Version).
absl::Status ReportVersion(const std::string& ip, const std::string& version);

}  // namespace agent::transport
