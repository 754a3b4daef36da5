// The transfer client: delivers sample batches to the transfer service and its gray copy, text
// samples, and requests uploaded by local programs. Every call is one attempt (callers retry and
// spill); every call carries a new session UUID and a deadline of transfer.timeout seconds
// counted from the moment its connection was obtained. Update borrows a pooled connection; the
// other calls dial one of their own (honouring proxy settings) and close it on every way out.
// All five run on the shared unary-call path (unary_call.h).
// Thread-safety: all calls may run at once on different tasks; they share only the transfer
// pool, the name cache and atomic counters.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "proto/metric_value.h"
#include "proto/orbis3.pb.h"

namespace agent::transport {

// Sends one batch to the transfer service over a pooled connection. The values are borrowed by
// the request for the length of the call and are left as they were (null entries are skipped).
// `attempt` is the caller's try number; the request body is logged (DEBUG) only for attempt 0.
// An empty batch succeeds without sending. An answered call counts as delivered.
absl::Status Update(std::span<MetricValuePtr> values, int attempt);

// Sends one batch (an empty one too) to the gray transfer service ("transfergray").
absl::Status UpdateGary(std::span<MetricValuePtr> values);

// Sends text samples to the transfer service (an empty list too).
absl::Status StringUpdate(std::vector<orbis3::TransferStringRequest::MetricValue> values);

// Result record of the upload calls, written by the HTTP handler as a JSON object.
using UploadValue = std::variant<int64_t, std::string>;
using UploadResult = std::map<std::string, UploadValue>;
// The record as a JSON object (keys sorted, integers as numbers).
std::string UploadResultJson(const UploadResult& result);

struct UploadReply {
  absl::Status status;
  UploadResult result;
};

// Retcodes of ThirdPartUpload.
inline constexpr int64_t kRetEmptyPoint = 110104;
inline constexpr int64_t kRetNoAddr = 110105;
inline constexpr int64_t kRetDialFailed = 110106;
inline constexpr int64_t kRetEmptyToken = 110107;
inline constexpr int64_t kRetCallFailed = 110108;
inline constexpr int64_t kRetAllInvalid = 110109;

// Sends a request uploaded by a local program, with its own token, to the transfer service. An
// empty Ip is set to this host's address and an empty SessionId to a new UUID, in place; the
// caller must not touch `request` from another task during the call.
UploadReply ThirdPartUpload(orbis3::TransferRequest& request);
// The same for the gray transfer service; reports the session under "SessionID" and never sets
// "RetCode".
UploadReply ThirdPartGaryUpload(orbis3::TransferRequest& request);

}  // namespace agent::transport
