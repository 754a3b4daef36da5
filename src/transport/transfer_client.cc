/*
 * Sends metric batches, text samples and requests uploaded by local programs to the main or the
 * gray transfer service. A send builds a CallPlan from the configuration and a set of log lines,
 * adds its counters, and passes plan, hooks and request to UnaryCall, which does the network work.
 * The batch calls meet in sendBatch and the upload calls in thirdPartUpload, which also turns the
 * outcome into a result record. Plans hold views of the log lines and hooks hold references to the
 * configuration, so both must outlive the call.
 */
#include "src/transport/transfer_client.h"

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "proto/orbis3.grpc.pb.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/core/transfer_stats.h"
#include "src/transport/name_service.h"
#include "src/transport/unary_call.h"
#include "src/transport/wire_json.h"

namespace agent::transport {
namespace {

using Request = orbis3::TransferRequest;
using Response = orbis3::TransferResponse;
using StringRequest = orbis3::TransferStringRequest;
using StringResponse = orbis3::TransferStringResponse;

// These texts reach callers through a status or a result record; the tagged lines in TransferLines
// go to the log.
constexpr char kNoTransferAddr[] = "get transfer addr from zk failed";
constexpr char kNoGrayAddr[] = "get UpdateGary addr from zk failed";
constexpr char kEmptyToken[] = "Third part request token is empty";

// The log lines of one transfer call, each its tag (such as "[grpc][UpdateGary]") followed by
// the text of the step. Built once per call kind and never freed, so that tasks still calling
// while the process exits never meet a destroyed line.
struct TransferLines {
  // Operands are filled in by position, the address first and then an error or body text, so an
  // edited line must keep both in that order. noAddr and emptyToken take none.
  explicit TransferLines(const char* tag)
      : noAddr(absl::StrCat(tag, " get transfer addr from zk failed:")),
        connectFailed(absl::StrCat(tag, " connection to transfer %s failed: %s")),
        emptyToken(absl::StrCat(tag, " Third part request token is empty")),
        request(absl::StrCat(tag, " request to transfer: %s,body: %s")),
        callFailed(absl::StrCat(tag, " sender to transfer: %s failed: %s")),
        response(absl::StrCat(tag, " response from transfer: %s,body: %s")) {}

  std::string noAddr;  // print-style
  std::string connectFailed;
  std::string emptyToken;
  std::string request;
  std::string callFailed;
  std::string response;
};

// The main service: transfer.addr when set (the name service is then never asked), else a random
// instance.
InstanceResolver mainService(const core::GlobalConfig& cfg, const TransferLines& lines) {
  // The resolver keeps only a view of lines.noAddr, so a temporary TransferLines passed here would
  // leave it dangling.
  return {cfg.transfer.addr, kTransferNs, kNoTransferAddr, lines.noAddr};
}

InstanceResolver grayService(const TransferLines& lines) {
  // The empty configured address makes ResolveInstance ask the name service on every call;
  // transfer.addr has no effect on gray calls.
  return {"", kTransferGray, kNoGrayAddr, lines.noAddr};
}

// What the transfer calls share: transfer.timeout, a connection dialled for the call, and the
// request and answer logged at INFO.
CallPlan transferPlan(const core::GlobalConfig& cfg, const TransferLines& lines,
                      InstanceResolver resolver) {
  // Fields not named here keep their defaults: source kDialled, a new session for each request,
  // and null counters, which Run skips. Callers switch on what they need afterwards.
  return CallPlan{
      .resolver = std::move(resolver),
      .connectFailed = lines.connectFailed,
      .timeoutSeconds = cfg.transfer.timeout,
      .request = {core::kLevelInfo, lines.request},
      .callFailed = lines.callFailed,
      .response = {core::kLevelInfo, lines.response},
  };
}

// Fills a request of the agent's own with this host's address and the configured token.
template <typename Req>
std::function<absl::Status(Req&)> stampOwn(const core::GlobalConfig& cfg) {
  // The hook refers to the caller's configuration instead of copying it, so the caller must hold
  // that configuration until UnaryCall has returned.
  return [&cfg](Req& req) {
    req.set_ip(cfg.ip);
    req.set_token(cfg.TransferToken());
    return absl::OkStatus();
  };
}

// Sends a batch of the agent's own over `plan`, which counts the values actually sent. The
// values are lent to the request without copying (null entries are skipped) and taken back
// afterwards; the caller's pointers keep ownership throughout.
absl::Status sendBatch(CallPlan plan, const core::GlobalConfig& cfg,
                       std::span<MetricValuePtr> values) {
  Request req;
  auto* field = req.mutable_metricvalues();
  field->Reserve(static_cast<int>(values.size()));
  for (auto& v : values) {
    // AddAllocated makes the request believe it owns the value, although the caller's pointer
    // still does. Until giveBack has run, destroying the request would delete values that the
    // caller deletes again later.
    if (v != nullptr) field->AddAllocated(v.get());
  }
  // Declared after `req`, so it runs before the request is destroyed, on every way out.
  // ReleaseLast detaches a value without deleting it, and the returned pointer is dropped because
  // the caller still owns it.
  absl::Cleanup giveBack = [field] {
    while (!field->empty()) (void)field->ReleaseLast();
  };
  // Taken from the field and not from the span, so nulls do not count: five entries of which two
  // are null add 3.
  plan.successAdd = field->size();
  const CallHooks<Request, Response> hooks{stampOwn<Request>(cfg), RequestLogText,
                                           TransferResponseLogJson};
  Response resp;
  return UnaryCall(plan, hooks, &orbis3::Transfer::Stub::Update, req, resp).status;
}

}  // namespace

absl::Status Update(std::span<MetricValuePtr> values, int attempt) {
  if (values.empty()) return absl::OkStatus();
  // The connect line is replaced before kLines is first used, because plans take views of these
  // strings and a later change could invalidate them.
  static const TransferLines& kLines = *[] {
    auto* lines = new TransferLines("[grpc][Update]");
    lines->connectFailed = "[grpc][Update] connect to transfer failed, add:%s, error:%s\n";
    return lines;
  }();
  auto cfg = core::Config();
  CallPlan plan = transferPlan(*cfg, kLines, mainService(*cfg, kLines));
  // A pooled call still resolves first: the address found is what GetOneConn is asked for.
  plan.source = ConnSource::kPooled;
  plan.pool = &GGrpcCache();
  plan.countCreated = core::CountTransferConnCreated;
  // A retry does not log the body again.
  plan.request = {core::kLevelDebug, attempt == 0 ? std::string_view(kLines.request) : ""};
  plan.response.level = core::kLevelDebug;
  plan.success = &core::TransferSuccessNum;
  plan.latency = &core::TransferCurrentLatency;
  plan.maxLatency = &core::TransferMaxLatency;
  plan.deadlineExceeded = &core::TransferDeadlineExceededNum;
  return sendBatch(std::move(plan), *cfg, values);
}

absl::Status UpdateGary(std::span<MetricValuePtr> values) {
  static const TransferLines& kLines = *new TransferLines("[grpc][UpdateGary]");
  auto cfg = core::Config();
  CallPlan plan = transferPlan(*cfg, kLines, grayService(kLines));
  plan.deadlineExceeded = &core::TransferGrayDeadlineExceededNum;
  return sendBatch(std::move(plan), *cfg, values);
}

absl::Status StringUpdate(std::vector<StringRequest::MetricValue> values) {
  static const TransferLines& kLines = *new TransferLines("[grpc][StringUpdate]");
  auto cfg = core::Config();
  StringRequest req;
  req.mutable_metricvalues()->Reserve(static_cast<int>(values.size()));
  // The samples are moved into the request, so the list is used up and a caller that wants to
  // retry must keep its own copy.
  for (auto& v : values) *req.add_metricvalues() = std::move(v);
  // The log form goes through formatTransferStringRequest, which copies session, address and
  // samples but not the token that stampOwn has set.
  const CallHooks<StringRequest, StringResponse> hooks{
      stampOwn<StringRequest>(*cfg),
      [](const StringRequest& r) { return ToLogJson(formatTransferStringRequest(r)); },
      TransferStringResponseLogJson};
  StringResponse resp;
  CallPlan plan = transferPlan(*cfg, kLines, mainService(*cfg, kLines));
  plan.deadlineExceeded = &core::TransferDeadlineExceededNum;
  return UnaryCall(plan, hooks, &orbis3::Transfer::Stub::StringUpdate, req, resp).status;
}

namespace {

// The parts in which the two upload calls differ.
struct UploadFlavour {
  // Selects the service, the counter key the record starts with, and whether RetCode is reported.
  bool gray;
  const char* sessionKey;
  TransferLines lines;
  std::atomic<int64_t>* success;
  std::atomic<int64_t>* current;
  std::atomic<int64_t>* max;
  // Holds the invalid count of the latest answer that had one; it is overwritten, not summed.
  std::atomic<int64_t>* invalid;
};

const UploadFlavour& mainUpload() {
  static const UploadFlavour& f = *new UploadFlavour{false,
                                                     "SessionId",
                                                     TransferLines("[grpc][ThirdPartUpdate]"),
                                                     &core::ThirdPartSuccessNum,
                                                     &core::ThirdPartCurrentLatency,
                                                     &core::ThirdPartMaxLatency,
                                                     &core::ThirdPartInvalidPoints};
  return f;
}

const UploadFlavour& grayUpload() {
  static const UploadFlavour& f = *[] {
    auto* g = new UploadFlavour{true,
                                "SessionID",
                                TransferLines("[grpc][ThirdPartGaryUpload]"),
                                &core::ThirdPartGraySuccessNum,
                                &core::ThirdPartGrayCurrentLatency,
                                &core::ThirdPartGrayMaxLatency,
                                &core::ThirdPartGrayInvalidPoints};
    g->lines.noAddr.pop_back();  // this call's line has no colon
    return g;
  }();
  return f;
}

std::string invalidText(int64_t total, int64_t invalid) {
  return fmt::format("points total:{},invalid num:{}", total, invalid);
}

// Fills the record in steps: the total and session first, then either a failure through `fail` or
// the split into valid and invalid points taken from the answer.
UploadReply thirdPartUpload(Request& request, const UploadFlavour& f) {
  const int64_t n = request.metricvalues_size();
  UploadReply out;
  UploadResult& r = out.result;
  r["Total"] = n;
  r[f.gray ? "Invalid" : "Valid"] = int64_t{0};
  r[f.sessionKey] = request.sessionid();
  // Only the main call reports codes.
  auto fail = [&](absl::Status st, std::string message, int64_t code) {
    // Adds to the record built so far, so a failed upload still reports its total and session.
    r["Message"] = std::move(message);
    if (!f.gray) r["RetCode"] = code;
    out.status = std::move(st);
    return out;
  };
  // An empty upload ends before any address lookup. The gray call returns OK with no message; the
  // main call returns OK too, but with a message and kRetEmptyPoint.
  if (n == 0) {
    if (f.gray) return out;
    return fail(absl::OkStatus(), "empty point", kRetEmptyPoint);
  }

  auto cfg = core::Config();
  const CallHooks<Request, Response> hooks{
      .prepare =
          [&](Request& req) {
            if (req.ip().empty()) req.set_ip(cfg->ip);
            // By now the connection has been dialled, so a missing token is reported only when the
            // service could be reached. Nothing has been sent yet.
            if (!req.token().empty()) return absl::OkStatus();
            core::ERRORF(f.lines.emptyToken);
            return absl::InvalidArgumentError(kEmptyToken);
          },
      .requestText = RequestLogText,
      .responseText = TransferResponseLogJson,
  };
  CallPlan plan =
      transferPlan(*cfg, f.lines, f.gray ? grayService(f.lines) : mainService(*cfg, f.lines));
  plan.keepSession = true;  // the uploader's session, or a new one when it gave none
  plan.success = f.success;
  // Run adds this for any answered call, so points that the service then reports as invalid are
  // included.
  plan.successAdd = n;
  plan.latency = f.current;
  plan.maxLatency = f.max;
  Response resp;
  CallResult call = UnaryCall(plan, hooks, &orbis3::Transfer::Stub::Update, request, resp);
  std::string message(call.status.message());
  // The stage, not the status code, picks the retcode, since different steps can fail with the
  // same status.
  switch (call.stage) {
    case CallStage::kResolve:
      return fail(call.status, kNoTransferAddr, kRetNoAddr);
    case CallStage::kConnect:
      return fail(call.status, message, kRetDialFailed);
    case CallStage::kPrepare:
      return fail(call.status, message, kRetEmptyToken);
    case CallStage::kCall:
      return fail(call.status, message, kRetCallFailed);
    case CallStage::kDone:
      break;
  }

  const int64_t k = resp.invalid();
  if (k < 1) {
    r["Valid"] = n;
    return out;
  }
  f.invalid->store(k);
  // With n = 10, k = 10 ends here as an error, while k = 3 goes on to report Valid 7 and Invalid 3
  // with an OK status.
  if (k == n) {
    // The main call reports the request's own count here, the gray call the service's.
    std::string text = invalidText(f.gray ? resp.total() : n, k);
    r["Invalid"] = k;
    return fail(absl::InvalidArgumentError(text), text, kRetAllInvalid);
  }
  r["Valid"] = n - k;
  r["Invalid"] = k;
  r["Message"] = invalidText(resp.total(), k);
  return out;
}

}  // namespace

UploadReply ThirdPartUpload(Request& request) { return thirdPartUpload(request, mainUpload()); }

UploadReply ThirdPartGaryUpload(Request& request) { return thirdPartUpload(request, grayUpload()); }

std::string UploadResultJson(const UploadResult& result) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : result) {
    if (const auto* i = std::get_if<int64_t>(&v)) {
      j[k] = *i;
    } else {
      j[k] = std::get<std::string>(v);
    }
  }
  // Messages can hold text from the service. With `replace`, bytes that are not valid UTF-8 become
  // U+FFFD; the library's default would throw on them.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace agent::transport
