// Decoding what a plugin prints: one JSON document, an array of records (or null for none).
// Numeric records carry Metric, Endpoint, Tags, Value (a number), Timestamp, MetricType and
// Frequency; string records Metric, Endpoint, Tags, Value (a string) and Timestamp. Keys match
// without regard to ASCII letter case, the last of repeated keys wins, other keys are ignored, a
// null value leaves its field as it was and a null record is skipped. A value of the wrong JSON
// type, or a Timestamp or Frequency that is not an integer, is an error.
// The decoder reads the text in one pass as a stream of values and keeps only the records, so a
// deeply nested or huge document costs no more than its records; text that is not strict JSON
// (RFC 8259, valid UTF-8) is refused. Nothing throws. Pure functions; thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "proto/metric_value.h"
#include "proto/orbis3.pb.h"

namespace agent::plugins {

using StringValue = orbis3::TransferStringRequest::MetricValue;

// Appends the numeric records of `text` to `out`. On a type error the records before the failing
// one stay in `out`; text that is not JSON at all leaves nothing.
absl::Status DecodeNumericOutput(std::string_view text, MetricValueList& out);

// The same for string records.
absl::Status DecodeStringOutput(std::string_view text, std::vector<StringValue>& out);

}  // namespace agent::plugins
