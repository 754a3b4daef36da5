// The calls the agent makes to the heartbeat service: the alive signal, the kernel-log keyword
// rules and the plugin and watch lists. Each call takes the address text to report (the agent's
// own `ip`, or an identity derived from it when calling on behalf of another machine) and goes
// to the heartbeat server that the hash ring assigns to this host, over the heartbeat pool, with
// a deadline of heartbeat.timeout seconds and a new session UUID. All run on the shared
// unary-call path (unary_call.h); nothing is retried.
// Thread-safety: the calls may run at once on any tasks.
#pragma once

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "proto/orbis3.pb.h"

namespace agent::transport {

// HeartBeater.HeartbeatAlive with Ip `ip`, TimeStamp now (Unix seconds) and Count `count`.
absl::StatusOr<orbis3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count,
                                                                  const std::string& ip);

// HeartBeater.MonitorItems with Ip `ip`; the answer unchanged.
absl::StatusOr<orbis3::MonitorItemsResponse> MinePlugins(const std::string& ip);

// HeartBeater.KernelLogConf with Ip `ip` and TimeStamp now (Unix seconds); the answer unchanged.
absl::StatusOr<orbis3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip);

}  // namespace agent::transport
