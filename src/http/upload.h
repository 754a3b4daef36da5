// The sample upload routes of the local HTTP interface and the command line's upload command.
//
// POST /api/update takes a bare JSON list of samples (all numeric or all text) and forwards it
// at once under the agent's own identity and token; answers are plain text. POST /api/upload
// takes a whole transfer request with the caller's own session and token, checks every sample
// strictly and answers with a JSON result code. Neither route passes through the receive queue
// and nothing is stored or retried: the caller decides whether to send again.
//
// The handlers read the body themselves (through the library's content reader) so that a body
// that cannot be read, is cut short or is larger than kMaxBodyBytes gets its coded answer.
// Thread-safety: the handlers run on any number of server tasks at once; they share only the
// configuration snapshot, the transfer client and the atomic counters below.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "proto/metric_value.h"
#include "proto/orbis3.pb.h"
#include "src/common/json.h"
#include "src/common/memory_return.h"
#include "src/http/server.h"
#include "src/transport/transfer_client.h"

namespace agent::http {

// Requests to /api/upload (and failed sends of mini-host uploads) refused by a check or by a
// failed send to the transfer service; requests whose send to the gray service failed.
extern std::atomic<int64_t> ThirdPartFailedNum;
extern std::atomic<int64_t> ThirdPartGrayFailedNum;

// Result codes of the JSON upload answers.
inline constexpr int64_t kRetOk = 0;
inline constexpr int64_t kRetErrorData = 110101;
inline constexpr int64_t kRetInvalidFormat = 110102;
inline constexpr int64_t kRetNullMetric = 110103;
inline constexpr int64_t kRetBadEndpoint = 110110;
inline constexpr int64_t kRetBadMetric = 110111;
inline constexpr int64_t kRetBadTimestamp = 110112;
inline constexpr int64_t kRetBadTags = 110113;
inline constexpr int64_t kRetHeartbeatFailed = 110114;

// POST /api/update.
void HandleUpdate(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader);
// POST /api/upload.
void HandleUpload(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader);

// The upload command: posts `data` to the /api/update route of the agent listening on
// 127.0.0.1:`port`, writes the outcome to standard output and returns the exit status (0 after
// an answer of 200, 1 otherwise; text shorter than 32 bytes is refused without a request).
int UpdateCommand(const std::string& data, int64_t port);

// --- pieces shared with the mini-host routes ---

// A request body read to its end, or why it could not be. A large body gives its memory back to the
// system when it is destroyed, at the end of its handler.
struct Body {
  common::GiveBackWhenDone giveBack;  // declared first, so it runs after `data` is freed
  std::string data;
  absl::Status status;
  int httpStatus = 400;  // the answer's status when `status` is an error (413: too large)
};
Body ReadBody(const httplib::Request& req, const httplib::Response& res,
              const httplib::ContentReader& reader);

// Parses a request body as JSON. Bytes that are not valid UTF-8 become U+FFFD; documents nested
// deeper than common::kMaxJsonDepth levels are refused.
absl::StatusOr<common::Json> ParseBody(std::string_view body);

// A transfer request decoded from JSON, its samples checked as they were decoded.
struct UploadRequest {
  orbis3::TransferRequest request;  // with its samples only when every one passed its check
  int64_t total = 0;                // elements of the sample list, nulls included
  int64_t code = kRetOk;            // the first failing sample's check result
  orbis3::TransferRequest::MetricValue failed;  // that sample (empty when it was null: failedNull)
  bool failedNull = false;
};
// Decodes a transfer request (an object of SessionId, Ip, Token and MetricValues, or null for an
// empty one; keys match ignoring letter case, the later of repeated keys wins, null leaves a field
// as it is, other keys are ignored) and checks each sample with CheckRecord(`strict`) when it has
// been decoded. The body is read as a stream: no document is built, and samples are kept only
// while every one so far passed its check, so a body costs little more than its valid samples.
// An error when the body is not such a request, whatever its samples' checks would say.
absl::StatusOr<UploadRequest> DecodeUploadRequest(std::string_view body, bool strict);

// The samples of an /api/update body, all numeric or all text.
struct UpdateSamples {
  // kType: not a list of samples, or a field of the wrong type; kMixed: numeric and text values
  // in one list.
  enum class Fault { kNone, kType, kMixed };
  Fault fault = Fault::kNone;
  bool isText = false;
  int64_t count = 0;        // elements of the list
  bool hasEmpty = false;    // an element was null or lacked Metric or Endpoint: no samples are kept
  MetricValueList numeric;  // as the transfer client sends them
  std::vector<orbis3::TransferStringRequest::MetricValue> text;
};
// Decodes an /api/update body: a list of samples, or null for none. A list is numeric unless its
// first type mismatch is a text Value; a fault is found whatever comes after it in the list. The
// body is read as a stream, as DecodeUploadRequest reads its own: no document is built, and
// samples are kept only while every one so far is usable, so a list of elements that are no
// samples costs little more than its body.
UpdateSamples DecodeUpdateSamples(std::string_view body);

// The result code of the first failing check of one record (kRetOk when all pass). `strict`
// adds the metric-name and tag tests of /api/upload.
int64_t CheckRecord(const orbis3::TransferRequest::MetricValue& v, bool isNull, bool strict);
// The message text of a check's result code.
std::string_view RetMessage(int64_t code);

// Writes `doc` as the JSON answer with `status`.
void WriteJson(httplib::Response& res, int status, const transport::UploadResult& doc);

}  // namespace agent::http
