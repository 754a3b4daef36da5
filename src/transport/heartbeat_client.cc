#include "src/transport/heartbeat_client.h"

#include "absl/strings/str_cat.h"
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

// The log lines of one heartbeat call. Built once per call kind and never freed, so that tasks
// still calling while the process exits never meet a destroyed line.
struct HbsLines {
  HbsLines(const char* tag, const char* failedText)
      : connectFailed(absl::StrCat(tag, " get hbs connection failed: %s")),
        request(absl::StrCat(tag, " request to hbs %s,body: %s")),
        callFailed(absl::StrCat(tag, failedText)),
        response(absl::StrCat(tag, " response from hbs %s,body: %s")) {}

  std::string connectFailed;
  std::string request;
  std::string callFailed;
  std::string response;
};

// What the heartbeat calls share: the ring-assigned pooled connection, heartbeat.timeout, the
// request at DEBUG and the answer at INFO.
CallPlan hbsPlan(const HbsLines& lines) {
  return CallPlan{
      .source = ConnSource::kRingPooled,
      .pool = &HbsGrpcCache(),
      .connectFailed = lines.connectFailed,
      .countCreated = core::CountHbsConnCreated,
      .timeoutSeconds = core::Config()->heartbeat.timeout,
      .request = {core::kLevelDebug, lines.request},
      .callFailed = lines.callFailed,
      .response = {core::kLevelInfo, lines.response},
  };
}

}  // namespace

absl::StatusOr<orbis3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count,
                                                                  const std::string& ip) {
  static const HbsLines& kLines =
      *new HbsLines("[grpc][MineHeartbeatAlive]", "get response from hbs %s failed: %s");
  orbis3::HeartbeatAliveRequest req;
  req.set_ip(ip);
  req.set_count(count);
  const CallHooks<orbis3::HeartbeatAliveRequest, orbis3::HeartbeatAliveResponse> hooks{
      .prepare =
          [](orbis3::HeartbeatAliveRequest& r) {
            r.set_timestamp(common::NowUnix());
            return absl::OkStatus();
          },
      .requestText = [](const orbis3::HeartbeatAliveRequest& r) { return RequestLogJson(r); },
      .responseText = AgentAliveResponseLogJson,
  };
  orbis3::HeartbeatAliveResponse resp;
  CallResult r =
      UnaryCall(hbsPlan(kLines), hooks, &orbis3::HeartBeater::Stub::HeartbeatAlive, req, resp);
  if (!r.status.ok()) return r.status;
  return resp;
}

absl::StatusOr<orbis3::MonitorItemsResponse> MinePlugins(const std::string& ip) {
  static const HbsLines& kLines =
      *new HbsLines("[grpc][MinePlugins]", " sync my plugins from hbs %s failed: %s");
  orbis3::MonitorItemsRequest req;
  req.set_ip(ip);
  const CallHooks<orbis3::MonitorItemsRequest, orbis3::MonitorItemsResponse> hooks{
      .requestText = [](const orbis3::MonitorItemsRequest& r) { return RequestLogText(r); },
      .responseText = [](const orbis3::MonitorItemsResponse& r) { return MessageToText(r); },
  };
  orbis3::MonitorItemsResponse resp;
  CallResult r =
      UnaryCall(hbsPlan(kLines), hooks, &orbis3::HeartBeater::Stub::MonitorItems, req, resp);
  if (!r.status.ok()) return r.status;
  return resp;
}

absl::StatusOr<orbis3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip) {
  static const HbsLines& kLines =
      *new HbsLines("[grpc][MineKernelLogKeywords]", " get response from hbs %s failed: %s");
  orbis3::KernelLogConfRequest req;
  req.set_ip(ip);
  const CallHooks<orbis3::KernelLogConfRequest, orbis3::KernelLogConfResponse> hooks{
      .prepare =
          [](orbis3::KernelLogConfRequest& r) {
            r.set_timestamp(common::NowUnix());
            return absl::OkStatus();
          },
      .requestText = [](const orbis3::KernelLogConfRequest& r) { return RequestLogJson(r); },
      .responseText =
          [](const orbis3::KernelLogConfResponse& r) { return ToLogJson(formatKlogResponse(r)); },
  };
  orbis3::KernelLogConfResponse resp;
  CallResult r =
      UnaryCall(hbsPlan(kLines), hooks, &orbis3::HeartBeater::Stub::KernelLogConf, req, resp);
  if (!r.status.ok()) return r.status;
  return resp;
}

}  // namespace agent::transport
