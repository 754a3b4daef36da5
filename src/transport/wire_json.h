// JSON and one-line text forms of the wire messages, the spill-file line of a sample, and the log
// views of responses and requests (small records with fixed keys that exist only for log lines).
//
// JSON form: an object whose keys are the protobuf field names in field order, nested messages as
// objects, repeated fields as arrays, 64-bit integers as numbers, zero values (0, empty text,
// empty list) left out. Reading matches keys ignoring letter case (an exact key wins), ignores
// unknown keys and rejects values of the wrong JSON type.
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "proto/metric_value.h"
#include "proto/orbis3.pb.h"
#include "src/common/json.h"

namespace agent::transport {

// The JSON form of `m`; fields named in `omit` (top level only) are left out. Fails only for a
// double that is NaN or infinite.
absl::StatusOr<std::string> MessageToJson(const google::protobuf::Message& m,
                                          std::initializer_list<std::string_view> omit = {});
// Writes the JSON form of `m` as the next value of `w`, for callers composing larger documents
// (a list of messages in an HTTP answer). A NaN or infinite double fails `w` (w.ok() false).
void WriteMessageJson(const google::protobuf::Message& m, common::JsonWriter& w);
// Reads the JSON form into `m` (cleared first). Errors: text that is not JSON, a top-level value
// that is not an object, a value of the wrong type for its field.
absl::Status JsonToMessage(std::string_view text, google::protobuf::Message* m);
// The same from an already parsed value (an object, or null for an empty message).
absl::Status JsonValueToMessage(const common::Json& v, google::protobuf::Message* m);

// The one-line text form: `Name:value` pairs separated by one blank, text values in double
// quotes, nested messages as `Name:{...}`, a repeated field as one pair per element, zero values
// left out. Fields named in `omit` (top level only) are left out.
std::string MessageToText(const google::protobuf::Message& m,
                          std::initializer_list<std::string_view> omit = {});
// The text form of a request for the log: the same with the access token ("Token") left out.
std::string RequestLogText(const google::protobuf::Message& m);
// The JSON form of a request for the log: zero fields and "Token" left out. A value that cannot
// be encoded yields the error text instead.
std::string RequestLogJson(const google::protobuf::Message& m);

// Spill-file line of one sample: its JSON object ("Metric", "Endpoint", "Tags", "Value",
// "Timestamp", "MetricType", "Frequency", each left out when zero) followed by "\n", appended to
// `out`. A sample whose Value is NaN or infinite cannot be encoded: only "\n" is appended and the
// result is false.
bool AppendMetricValueLine(const MetricValue& v, std::string* out);
// The JSON object of one sample without the line end; empty text when it cannot be encoded.
std::string EncodeMetricValue(const MetricValue& v);
// Decodes one line (without its line end) into `out` (cleared first). An empty line, text that is
// not a JSON object, or a value of the wrong type is an error.
absl::Status DecodeMetricValue(std::string_view line, MetricValue* out);

// Log views.

// {"Total":..,"Invalid":..,"Latency":..,"Message":..,"SessionId":..}, every key always present.
std::string TransferResponseLogJson(const orbis3::TransferResponse& r);
std::string TransferStringResponseLogJson(const orbis3::TransferStringResponse& r);
// {"Ip":..,"Count":..,"TimeStamp":..}
std::string AgentAliveResponseLogJson(const orbis3::HeartbeatAliveResponse& r);

// One text sample of the transferStringRequest view.
struct stringMetric {
  std::string metric;
  std::string endpoint;
  std::string tags;
  std::string value;
  int64_t timestamp = 0;
};
// A TransferStringRequest for the log; the token is not part of it.
struct transferStringRequest {
  std::string sessionid;
  std::string ip;
  std::vector<stringMetric> metricvalues;
};
transferStringRequest formatTransferStringRequest(const orbis3::TransferStringRequest& req);
// {"sessionid":..,"ip":..,"metricvalues":[{"metric":..,"endpoint":..,"tags":..,"value":..,
// "timestamp":..},..]}
std::string ToLogJson(const transferStringRequest& view);

// One kernel-log rule of the klogResponse view.
struct klogItem {
  int64_t Id = 0;
  std::string Name;
  std::string Content;
  std::string ShortName;
};
struct klogResponse {
  std::vector<klogItem> Items;
  std::string SessionId;
};
klogResponse formatKlogResponse(const orbis3::KernelLogConfResponse& resp);
// {"Items":[{"Id":..,"Name":..,"Content":..,"ShortName":..},..],"SessionId":..}
std::string ToLogJson(const klogResponse& view);

}  // namespace agent::transport
