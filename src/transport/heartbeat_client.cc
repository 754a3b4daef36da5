/*
 * Makes the four unary calls to the heartbeat service. Each public function fills a request, picks
 * its log lines and hooks, and passes them with a stub method pointer to call, which runs
 * UnaryCall with the plan from hbsPlan and turns the result into a StatusOr. Server choice,
 * deadline and connection counting are thus set in one place, and the functions differ in message
 * types, log texts and hooks. No mutable state is kept here between calls: plan, request and
 * response are locals.
 */
#include "src/transport/heartbeat_client.h"

#include <string_view>
#include <utility>

#include "proto/orbis3.grpc.pb.h"
#include "src/common/clock.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/core/transfer_stats.h"
#include "src/transport/grpc_pool.h"
#include "src/transport/unary_call.h"
#include "src/transport/wire_json.h"

namespace agent::transport {
namespace {

using Stub = orbis3::HeartBeater::Stub;

// The log lines of one heartbeat call; see CallPlan for their operands.
struct HbsLines {
  // The members are views, so the text has to outlive the call; the callers pass static constexpr
  // tables of literals.
  std::string_view connectFailed;
  CallLogLine request;
  std::string_view callFailed;
  CallLogLine response;
};

// What the heartbeat calls share: the ring picks the server from the heartbeat pool, the
// deadline is heartbeat.timeout, and a dialled connection counts as "HbsCreate".
CallPlan hbsPlan(const HbsLines& lines) {
  return CallPlan{
      .source = ConnSource::kRingPooled,
      .pool = &HbsGrpcCache(),
      .connectFailed = lines.connectFailed,
      .countCreated = core::CountHbsConnCreated,
      .timeoutSeconds = core::Config()->heartbeat.timeout,
      .request = lines.request,
      .callFailed = lines.callFailed,
      .response = lines.response,
  };
}

// Req and Resp are deduced from both the hooks and the method pointer, so hooks for one message
// type cannot be paired with the method of another. The request comes by value because a prepare
// hook may still write to it.
template <typename Req, typename Resp>
absl::StatusOr<Resp> call(const HbsLines& lines, const CallHooks<Req, Resp>& hooks,
                          grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                          Req req) {
  Resp resp;
  CallResult r = UnaryCall(hbsPlan(lines), hooks, method, req, resp);
  // A StatusOr must not be built from an OK status, so the status is returned only after this
  // check. On failure the local response is dropped, whatever it holds.
  if (!r.status.ok()) return r.status;
  return resp;
}

}  // namespace

absl::StatusOr<orbis3::MonitorItemsResponse> MinePlugins(const std::string& ip) {
  static constexpr HbsLines kLines{
      "[grpc][MinePlugins] get hbs connection failed: %s",
      {core::kLevelDebug, "[grpc][MinePlugins] request to hbs %s,body: %s"},
      "[grpc][MinePlugins] sync my plugins from hbs %s failed: %s",
      {core::kLevelInfo, "[grpc][MinePlugins] response from hbs %s,body: %s"},
  };
  orbis3::MonitorItemsRequest req;
  req.set_ip(ip);
  // There is no prepare hook here, as the address is the only field this function sends.
  const CallHooks<orbis3::MonitorItemsRequest, orbis3::MonitorItemsResponse> hooks{
      .requestText = RequestLogText,
      .responseText = [](const orbis3::MonitorItemsResponse& r) { return MessageToText(r); },
  };
  return call(kLines, hooks, &Stub::MonitorItems, std::move(req));
}

absl::StatusOr<orbis3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count,
                                                                  const std::string& ip) {
  static constexpr HbsLines kLines{
      "[grpc][MineHeartbeatAlive] get hbs connection failed: %s",
      {core::kLevelDebug, "[grpc][MineHeartbeatAlive] request to hbs %s,body: %s"},
      "[grpc][MineHeartbeatAlive]get response from hbs %s failed: %s",
      {core::kLevelInfo, "[grpc][MineHeartbeatAlive] response from hbs %s,body: %s"},
  };
  orbis3::HeartbeatAliveRequest req;
  req.set_ip(ip);
  req.set_count(count);
  const CallHooks<orbis3::HeartbeatAliveRequest, orbis3::HeartbeatAliveResponse> hooks{
      .prepare =
          [](orbis3::HeartbeatAliveRequest& r) {
            // The time is read when the hook runs, not when the request is filled in above. The
            // count is different: the caller fixes it, and it is not changed here.
            r.set_timestamp(common::NowUnix());
            return absl::OkStatus();
          },
      .requestText = RequestLogJson,
      .responseText = AgentAliveResponseLogJson,
  };
  return call(kLines, hooks, &Stub::HeartbeatAlive, std::move(req));
}

absl::StatusOr<orbis3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip) {
  static constexpr HbsLines kLines{
      "[grpc][MineKernelLogKeywords] get hbs connection failed: %s",
      {core::kLevelDebug, "[grpc][MineKernelLogKeywords] request to hbs %s,body: %s"},
      "[grpc][MineKernelLogKeywords] get response from hbs %s failed: %s",
      {core::kLevelInfo, "[grpc][MineKernelLogKeywords] response from hbs %s,body: %s"},
  };
  orbis3::KernelLogConfRequest req;
  req.set_ip(ip);
  // formatKlogResponse shapes the log line alone; the caller gets the message as it was received.
  const CallHooks<orbis3::KernelLogConfRequest, orbis3::KernelLogConfResponse> hooks{
      .prepare =
          [](orbis3::KernelLogConfRequest& r) {
            r.set_timestamp(common::NowUnix());
            return absl::OkStatus();
          },
      .requestText = RequestLogJson,
      .responseText =
          [](const orbis3::KernelLogConfResponse& r) { return ToLogJson(formatKlogResponse(r)); },
  };
  return call(kLines, hooks, &Stub::KernelLogConf, std::move(req));
}

absl::Status ReportVersion(const std::string& ip, const std::string& version) {
  static constexpr HbsLines kLines{
      "[grpc][ReportVersion] get hbs connection failed: %s",
      {core::kLevelDebug, "[grpc][ReportVersion] request to hbs %s,body: %s"},
      "[grpc][ReportVersion] report version to hbs %s failed: %s",
      {core::kLevelDebug, "[grpc][ReportVersion] response from hbs %s,body: %s"},
  };
  orbis3::ReportVersionRequest req;
  req.set_ip(ip);
  req.set_version(version);
  const CallHooks<orbis3::ReportVersionRequest, orbis3::ReportVersionResponse> hooks{
      .requestText = RequestLogText,
      .responseText = [](const orbis3::ReportVersionResponse& r) { return MessageToText(r); },
  };
  // The response body serves the log line only. The StatusOr is reduced to its status, which is OK
  // exactly when it holds a response.
  return call(kLines, hooks, &Stub::ReportVersion, std::move(req)).status();
}

}  // namespace agent::transport
