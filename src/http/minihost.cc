/*
 * Serves the mini-host routes by turning each POST request into at most one call to the transport
 * layer and its outcome into JSON. The POST handlers read the body first and stop with an answer
 * if that fails; only then do they decode it or ask the back end. Every failure path writes its
 * answer and returns, so a response is written once per request. Plain results go through
 * answerCode, while lists and rules are written key by key. The handlers share no state here
 * except the configuration and the ThirdPartFailedNum counter.
 */
#include "src/http/minihost.h"

#include <string>

#include "src/common/json.h"
#include "src/common/log_quote.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/http/upload.h"
#include "src/transport/heartbeat_client.h"
#include "src/transport/transfer_client.h"
#include "src/transport/wire_json.h"

namespace agent::http {
namespace {

constexpr char kJsonType[] = "application/json; charset=utf-8";

// Adds the two common keys to doc and sends it. doc is taken by value, so a caller can move in
// keys of its own such as Total, and the default gives an answer with the common keys alone.
// Message is derived from code, which keeps the two in step.
void answerCode(httplib::Response& res, int status, int64_t code,
                transport::UploadResult doc = {}) {
  doc["Message"] = std::string(RetMessage(code));
  doc["RetCode"] = code;
  WriteJson(res, status, doc);
}

// Reads the body and decodes it as the JSON form of `msg`; on failure answers with the route's
// code and log line (`tag` such as "[http][Heartbeat4MiniHost]") and returns false.
bool readMessage(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader, std::string_view tag,
                 google::protobuf::Message* msg) {
  Body body = ReadBody(req, res, reader);
  if (!body.status.ok()) {
    // The body may not have been read to its end, and on a reused connection the leftover bytes
    // would be taken for the next request.
    res.set_header("Connection", "close");
    core::ERRORF("%s get raw data error: %v", tag, body.status);
    answerCode(res, body.httpStatus, kRetErrorData);
    return false;
  }
  auto doc = ParseBody(body.data);
  // Conversion runs only on a parsed document; otherwise the parse error is carried on in st.
  // Broken JSON and JSON that does not fit msg therefore share one log line and one 400 answer.
  absl::Status st = doc.ok() ? transport::JsonValueToMessage(*doc, msg) : doc.status();
  if (!st.ok()) {
    core::ERRORF("%s Invalid data Format: %v", tag, common::QuoteForLog(std::string(st.message())));
    answerCode(res, 400, kRetInvalidFormat);
    return false;
  }
  return true;
}

// Asks for the configuration at each call, so identities follow the one in force, and returns a
// copy that does not depend on that object's lifetime.
std::string ownIp() { return core::Config()->ip; }

}  // namespace

void HandleHost(const httplib::Request&, httplib::Response& res) {
  std::string out;
  common::AppendJsonString(&out, ownIp());
  res.status = 200;
  res.set_content(out, kJsonType);
}

void HandleUpload4MiniHost(const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
  Body body = ReadBody(req, res, reader);
  if (!body.status.ok()) {
    res.set_header("Connection", "close");
    core::ERRORF("[http][Upload4MiniHost] get raw data error: %v", body.status);
    return answerCode(res, body.httpStatus, kRetErrorData);
  }
  auto up = DecodeUploadRequest(body.data, /*strict=*/false);
  if (!up.ok()) {
    core::ERRORF("[http][Upload4MiniHost] Invalid data Format: %v",
                 common::QuoteForLog(std::string(up.status().message())));
    return answerCode(res, 400, kRetInvalidFormat);
  }
  // A reference into up, not a copy: the Ip set below lands in the very message that is forwarded,
  // and up has to outlive the transfer.
  orbis3::TransferRequest& request = up->request;
  transport::UploadResult answer;
  // Filled before the check result is looked at, so that a refused check and a success both report
  // Total and SessionId.
  answer["Total"] = up->total;
  answer["SessionId"] = request.sessionid();
  request.set_ip(ownIp() + "-minihost");
  // The body decoded but its content was refused; up->code says why, and nothing is forwarded.
  if (up->code != kRetOk) {
    core::ERRORF(
        "[http][Upload4MiniHost]%s, check data failed, %v, data: %v",
        common::QuoteForLog(request.sessionid()), "",
        common::QuoteForLog(up->failedNull ? "<nil>" : transport::MessageToText(up->failed)));
    return answerCode(res, 400, up->code, std::move(answer));
  }
  transport::UploadReply reply = transport::ThirdPartUpload(request);
  if (!reply.status.ok()) {
    // Counts failed transfers only; bodies refused above do not reach this line.
    ThirdPartFailedNum.fetch_add(1);
    core::ERRORF("[Upload4MiniHost]%s, %s ThirdPartUpload failed, err: %s",
                 common::QuoteForLog(request.sessionid()), request.ip(),
                 common::QuoteForLog(std::string(reply.status.message())));
    // The client gets the transfer's own result document here; answer, with its Total and
    // SessionId, is dropped.
    return WriteJson(res, 400, reply.result);
  }
  answerCode(res, 200, kRetOk, std::move(answer));
}

void HandleHeartbeat4MiniHost(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
  orbis3::HeartbeatAliveRequest alive;
  if (!readMessage(req, res, reader, "[http][Heartbeat4MiniHost]", &alive)) return;
  // Only the count is taken from the request; the identity comes from the configuration.
  auto sent = transport::MineHeartbeatAlive(alive.count(), ownIp() + "-mini");
  if (!sent.ok()) {
    core::ERRORF("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: %v", sent.status());
    return answerCode(res, 400, kRetHeartbeatFailed);
  }
  answerCode(res, 200, kRetOk);
}

void HandleProcessCollectTask4MiniHost(const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
  orbis3::AgentHeartbeatRequest hb;
  // hb only has to decode: the lookup below goes by identity alone and uses none of its fields.
  if (!readMessage(req, res, reader, "[http][ProcessCollectTask4MiniHost]", &hb)) return;
  auto items = transport::MinePlugins(ownIp() + "-mini");
  if (!items.ok()) {
    core::ERRORF("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: %v",
                 items.status());
    return answerCode(res, 400, kRetHeartbeatFailed);
  }
  std::string out;
  common::JsonWriter w(&out);
  // Ends on an open key, so each branch below must write exactly one value for Port or the JSON is
  // malformed. Process follows the same pattern.
  w.BeginObject().Key("Message").String("ok").Key("RetCode").Int(kRetOk).Key("Port");
  // An empty list is sent as null, not as []: without ports the answer holds "Port":null, with
  // ports 80 and 443 it holds "Port":[80,443].
  if (items->monitorports().empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (uint32_t p : items->monitorports()) w.Uint(p);
    w.EndArray();
  }
  w.Key("Process");
  if (items->monitorprocesses().empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : items->monitorprocesses()) transport::WriteMessageJson(p, w);
    w.EndArray();
  }
  w.EndObject();
  res.status = 200;
  res.set_content(out, kJsonType);
}

void HandleKLogConfMiniHost(const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
  // The body has to arrive, but its content is not decoded: the rules are looked up by a fixed
  // name, the same for every caller.
  Body body = ReadBody(req, res, reader);
  if (!body.status.ok()) {
    res.set_header("Connection", "close");
    core::ERRORF("[http][KLogConfMiniHost] get raw data error: %v", body.status);
    return answerCode(res, body.httpStatus, kRetErrorData);
  }
  auto rules = transport::MineKernelLogKeywords("minihost");
  if (!rules.ok()) {
    core::ERRORF("[http][KLogConfMiniHost] get raw data error: %v", rules.status());
    return answerCode(res, 400, kRetErrorData);
  }
  std::string out;
  common::JsonWriter w(&out);
  w.BeginObject().Key("Message").String("ok").Key("RetCode").Int(kRetOk).Key("DataSet");
  transport::WriteMessageJson(*rules, w);
  w.EndObject();
  res.status = 200;
  res.set_content(out, kJsonType);
}

}  // namespace agent::http
