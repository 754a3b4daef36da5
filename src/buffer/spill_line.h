// Spill-file lines, fast: writing appends each sample's line with plain texts copied directly, and
// reading takes a direct path for lines as the agent writes them (known keys in their written case,
// plain texts, plain numbers). Anything else goes through the general JSON code of the wire module,
// so bytes written and values read are always exactly those of that code.
// Thread-safety: stateless.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "proto/metric_value.h"

namespace agent::buffer {

// Appends the line of `v` (its JSON object and "\n") to `out`, byte for byte what
// transport::AppendMetricValueLine appends; a sample whose Value is NaN or infinite gives an empty
// line and false.
bool AppendSpillLine(const MetricValue& v, std::string* out);

// Decodes one line (without its line end) into `out` (cleared first); the same result, value or
// error, as transport::DecodeMetricValue.
absl::Status DecodeSpillLine(std::string_view line, MetricValue* out);

}  // namespace agent::buffer
