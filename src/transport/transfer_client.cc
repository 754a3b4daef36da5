#include "src/transport/transfer_client.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/printf.h>
#include <grpcpp/client_context.h>
#include <nlohmann/json.hpp>

#include "absl/cleanup/cleanup.h"
#include "absl/status/statusor.h"
#include "proto/orbis3.grpc.pb.h"
#include "src/common/uuid.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/core/transfer_stats.h"
#include "src/transport/grpc_pool.h"
#include "src/transport/name_service.h"
#include "src/transport/wire_json.h"

namespace agent::transport {
namespace {

using core::DEBUGF;
using core::ERROR;
using core::ERRORF;
using core::INFOF;

constexpr char kNoTransferAddr[] = "get transfer addr from zk failed";
constexpr char kNoGrayAddr[] = "get UpdateGary addr from zk failed";
constexpr char kEmptyToken[] = "Third part request token is empty";

std::string instanceAddr(std::string_view shortName) {
  auto inst = GetInstance(shortName);
  if (!inst.has_value()) return "";
  return inst->first + ":" + std::to_string(inst->second);
}

// transfer.addr when set (the name service is then never asked), else a random instance.
absl::StatusOr<std::string> resolveMain(const core::GlobalConfig& cfg) {
  if (!cfg.transfer.addr.empty()) return cfg.transfer.addr;
  std::string a = instanceAddr(kTransferNs);
  if (a.empty()) return absl::UnavailableError(kNoTransferAddr);
  return a;
}

absl::StatusOr<std::string> resolveGray() {
  std::string a = instanceAddr(kTransferGray);
  if (a.empty()) return absl::UnavailableError(kNoGrayAddr);
  return a;
}

std::string statusText(const absl::Status& st) {
  return std::string(st.message().data(), st.message().size());
}

// Lends the batch's values to `req` without copying; the returned guard takes them back (the
// caller's pointers keep ownership throughout).
auto borrowValues(orbis3::TransferRequest& req, std::span<MetricValuePtr> values) {
  auto* field = req.mutable_metricvalues();
  field->Reserve(static_cast<int>(values.size()));
  for (auto& v : values) {
    if (v != nullptr) field->AddAllocated(v.get());
  }
  return absl::Cleanup([field] {
    while (!field->empty()) (void)field->ReleaseLast();
  });
}

// A request of the agent's own: this host's address, a new session and the configured token.
template <typename Req>
void stampOwn(Req& req, const core::GlobalConfig& cfg) {
  req.set_ip(cfg.ip);
  req.set_sessionid(common::NewUUID());
  req.set_token(cfg.TransferToken());
}

void raiseLatency(std::atomic<int64_t>& current, std::atomic<int64_t>& max, int64_t latency) {
  current.store(latency);
  core::RaiseMax(max, latency);
}

std::string invalidText(int64_t total, int64_t invalid) {
  return fmt::format("points total:{},invalid num:{}", total, invalid);
}

}  // namespace

absl::Status Update(std::span<MetricValuePtr> values, int attempt) {
  if (values.empty()) return absl::OkStatus();
  auto cfg = core::Config();
  auto addr = resolveMain(*cfg);
  if (!addr.ok()) {
    ERROR("[grpc][Update] get transfer addr from zk failed:");
    return addr.status();
  }
  auto lent = GetOneConn(GGrpcCache(), *addr);
  if (!lent.ok()) {
    ERRORF("[grpc][Update] connect to transfer failed, add:%s, error:%s\n", *addr, lent.status());
    return lent.status();
  }
  auto start = std::chrono::system_clock::now();
  // The lease hands the connection back on every way out, after the stub and context are gone.
  const std::string& shown = lent->pooledAddr().empty() ? *addr : lent->pooledAddr();
  if (lent->created()) core::CountTransferConnCreated();

  orbis3::TransferRequest req;
  auto giveBack = borrowValues(req, values);
  stampOwn(req, *cfg);
  if (attempt == 0 && core::LogEnabled(core::kLevelDebug)) {
    DEBUGF("[grpc][Update] request to transfer: %s,body: %s", shown, RequestLogText(req));
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(CallDeadline(start, cfg->transfer.timeout));
  orbis3::TransferResponse resp;
  orbis3::Transfer::Stub stub(lent->channel());
  grpc::Status st = stub.Update(&ctx, req, &resp);
  if (!st.ok()) {
    ERRORF("[grpc][Update] sender to transfer: %s failed: %s", shown, GrpcErrorText(st));
    return FromGrpcStatus(st);
  }
  core::TransferSuccessNum.fetch_add(static_cast<int64_t>(req.metricvalues_size()));
  raiseLatency(core::TransferCurrentLatency, core::TransferMaxLatency, resp.latency());
  if (core::LogEnabled(core::kLevelDebug)) {
    DEBUGF("[grpc][Update] response from transfer: %s,body: %s", shown, TransferResponseLogJson(resp));
  }
  return absl::OkStatus();
}

absl::Status UpdateGary(std::span<MetricValuePtr> values) {
  auto cfg = core::Config();
  auto addr = resolveGray();
  if (!addr.ok()) {
    ERROR("[grpc][UpdateGary] get transfer addr from zk failed:");
    return addr.status();
  }
  auto ch = DialConn(*addr);
  if (!ch.ok()) {
    ERRORF("[grpc][UpdateGary] connection to transfer %s failed: %s", *addr, ch.status());
    return ch.status();
  }
  auto start = std::chrono::system_clock::now();
  orbis3::TransferRequest req;
  auto giveBack = borrowValues(req, values);
  stampOwn(req, *cfg);
  if (core::LogEnabled(core::kLevelInfo)) {
    INFOF("[grpc][UpdateGary] request to transfer: %s,body: %s", *addr, RequestLogText(req));
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(CallDeadline(start, cfg->transfer.timeout));
  orbis3::TransferResponse resp;
  orbis3::Transfer::Stub stub(*ch);
  grpc::Status st = stub.Update(&ctx, req, &resp);
  if (!st.ok()) {
    ERRORF("[grpc][UpdateGary] sender to transfer: %s failed: %s", *addr, GrpcErrorText(st));
    return FromGrpcStatus(st);
  }
  INFOF("[grpc][UpdateGary] response from transfer: %s,body: %s", *addr, TransferResponseLogJson(resp));
  return absl::OkStatus();
}

absl::Status StringUpdate(std::vector<orbis3::TransferStringRequest::MetricValue> values) {
  auto cfg = core::Config();
  auto addr = resolveMain(*cfg);
  if (!addr.ok()) {
    ERROR("[grpc][StringUpdate] get transfer addr from zk failed:");
    return addr.status();
  }
  auto ch = DialConn(*addr);
  if (!ch.ok()) {
    ERRORF("[grpc][StringUpdate] connection to transfer %s failed: %s", *addr, ch.status());
    return ch.status();
  }
  auto start = std::chrono::system_clock::now();
  orbis3::TransferStringRequest req;
  req.mutable_metricvalues()->Reserve(static_cast<int>(values.size()));
  for (auto& v : values) *req.add_metricvalues() = std::move(v);
  stampOwn(req, *cfg);
  if (core::LogEnabled(core::kLevelInfo)) {
    INFOF("[grpc][StringUpdate] request to transfer: %s,body: %s", *addr, ToLogJson(formatTransferStringRequest(req)));
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(CallDeadline(start, cfg->transfer.timeout));
  orbis3::TransferStringResponse resp;
  orbis3::Transfer::Stub stub(*ch);
  grpc::Status st = stub.StringUpdate(&ctx, req, &resp);
  if (!st.ok()) {
    ERRORF("[grpc][StringUpdate] sender to transfer: %s failed: %s", *addr, GrpcErrorText(st));
    return FromGrpcStatus(st);
  }
  INFOF("[grpc][StringUpdate] response from transfer: %s,body: %s", *addr,
        TransferStringResponseLogJson(resp));
  return absl::OkStatus();
}

namespace {

// The parts in which the two upload calls differ.
struct UploadFlavour {
  bool gray;
  const char* tag;  // log origin
  const char* sessionKey;
  std::atomic<int64_t>* success;
  std::atomic<int64_t>* current;
  std::atomic<int64_t>* max;
  std::atomic<int64_t>* invalid;
};

const UploadFlavour kMainUpload{false,
                                "[grpc][ThirdPartUpdate]",
                                "SessionId",
                                &core::ThirdPartSuccessNum,
                                &core::ThirdPartCurrentLatency,
                                &core::ThirdPartMaxLatency,
                                &core::ThirdPartInvalidPoints};
const UploadFlavour kGrayUpload{true,
                                "[grpc][ThirdPartGaryUpload]",
                                "SessionID",
                                &core::ThirdPartGraySuccessNum,
                                &core::ThirdPartGrayCurrentLatency,
                                &core::ThirdPartGrayMaxLatency,
                                &core::ThirdPartGrayInvalidPoints};

UploadReply thirdPartUpload(orbis3::TransferRequest& request, const UploadFlavour& f) {
  const int64_t n = request.metricvalues_size();
  UploadReply out;
  UploadResult& r = out.result;
  r["Total"] = n;
  r[f.gray ? "Invalid" : "Valid"] = int64_t{0};
  r[f.sessionKey] = request.sessionid();
  // Only the main call reports codes.
  auto setCode = [&](int64_t code) {
    if (!f.gray) r["RetCode"] = code;
  };
  if (n == 0) {
    if (!f.gray) {
      r["Message"] = std::string("empty point");
      setCode(kRetEmptyPoint);
    }
    return out;
  }

  auto cfg = core::Config();
  auto addr = f.gray ? resolveGray() : resolveMain(*cfg);
  if (!addr.ok()) {
    ERROR(std::string(f.tag) + (f.gray ? " get transfer addr from zk failed"
                                       : " get transfer addr from zk failed:"));
    r["Message"] = std::string(kNoTransferAddr);
    setCode(kRetNoAddr);
    out.status = addr.status();
    return out;
  }
  auto ch = DialConn(*addr);
  if (!ch.ok()) {
    ERRORF(std::string(f.tag) + " connection to transfer %s failed: %s", *addr, ch.status());
    r["Message"] = statusText(ch.status());
    setCode(kRetDialFailed);
    out.status = ch.status();
    return out;
  }
  auto start = std::chrono::system_clock::now();
  if (request.ip().empty()) request.set_ip(cfg->ip);
  if (request.sessionid().empty()) request.set_sessionid(common::NewUUID());
  if (request.token().empty()) {
    ERRORF(std::string(f.tag) + " Third part request token is empty");
    r["Message"] = std::string(kEmptyToken);
    setCode(kRetEmptyToken);
    out.status = absl::InvalidArgumentError(kEmptyToken);
    return out;
  }
  if (core::LogEnabled(core::kLevelInfo)) {
    INFOF(std::string(f.tag) + " request to transfer: %s,body: %s", *addr, RequestLogText(request));
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(CallDeadline(start, cfg->transfer.timeout));
  orbis3::TransferResponse resp;
  orbis3::Transfer::Stub stub(*ch);
  grpc::Status st = stub.Update(&ctx, request, &resp);
  if (!st.ok()) {
    ERRORF(std::string(f.tag) + " sender to transfer: %s failed: %s", *addr, GrpcErrorText(st));
    r["Message"] = GrpcErrorText(st);
    setCode(kRetCallFailed);
    out.status = FromGrpcStatus(st);
    return out;
  }
  f.success->fetch_add(n);
  raiseLatency(*f.current, *f.max, resp.latency());
  INFOF(std::string(f.tag) + " response from transfer: %s,body: %s", *addr, TransferResponseLogJson(resp));

  const int64_t k = resp.invalid();
  if (k < 1) {
    r["Valid"] = n;
    return out;
  }
  f.invalid->store(k);
  if (k == n) {
    // The main call reports the request's own count here, the gray call the service's.
    std::string text = invalidText(f.gray ? resp.total() : n, k);
    r["Invalid"] = k;
    r["Message"] = text;
    setCode(kRetAllInvalid);
    out.status = absl::InvalidArgumentError(text);
    return out;
  }
  r["Valid"] = n - k;
  r["Invalid"] = k;
  r["Message"] = invalidText(resp.total(), k);
  return out;
}

}  // namespace

UploadReply ThirdPartUpload(orbis3::TransferRequest& request) {
  return thirdPartUpload(request, kMainUpload);
}

UploadReply ThirdPartGaryUpload(orbis3::TransferRequest& request) {
  return thirdPartUpload(request, kGrayUpload);
}

std::string UploadResultJson(const UploadResult& result) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : result) {
    if (const auto* i = std::get_if<int64_t>(&v)) {
      j[k] = *i;
    } else {
      j[k] = std::get<std::string>(v);
    }
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace agent::transport
