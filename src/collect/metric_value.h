// Building the built-in samples: NewMetricValue and the one-decimal rounding every built-in value
// goes through, and the result type of a collector. Pure functions; thread-safe.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/metric_value.h"

namespace agent::collect {

// What a collector returns: no list (it failed), an empty list, or its values.
using CollectResult = std::optional<MetricValueList>;

// The metric type of every built-in sample.
inline constexpr std::string_view kGaugeType = "gauge";

// `v` rounded to one decimal place the way "%.1f" prints it (the exact binary value rounded to the
// nearest tenth, an exact tie to the even digit: 12.34 -> 12.3, 0.25 -> 0.2, 0.75 -> 0.8) and read
// back. NaN and infinities pass through unchanged.
double RoundOneDecimal(double v);

// A new sample with Metric, MetricType, the value rounded to one decimal and Tags = the tags
// joined by ","; Endpoint, Timestamp and Frequency stay empty for the scheduler to stamp.
MetricValuePtr NewMetricValue(std::string_view metric, std::string_view type,
                              std::initializer_list<std::string_view> tags, double value);
MetricValuePtr NewMetricValue(std::string_view metric, std::string_view type,
                              const std::vector<std::string>& tags, double value);

}  // namespace agent::collect
