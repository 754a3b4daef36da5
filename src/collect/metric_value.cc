#include "src/collect/metric_value.h"

#include <charconv>
#include <cmath>

namespace agent::collect {
namespace {

template <typename Tags>
MetricValuePtr newValue(std::string_view metric, std::string_view type, const Tags& tags,
                        double value) {
  auto v = std::make_unique<MetricValue>();
  v->set_metric(std::string(metric));
  v->set_value(RoundOneDecimal(value));
  v->set_metrictype(std::string(type));
  if (tags.size() > 0) {
    std::string joined;
    bool first = true;
    for (const auto& t : tags) {
      if (!first) joined += ',';
      first = false;
      joined.append(t.data(), t.size());
    }
    v->set_tags(std::move(joined));
  }
  return v;
}

}  // namespace

double RoundOneDecimal(double v) {
  if (!std::isfinite(v)) return v;
  // Fixed notation with one digit after the point is exact decimal rounding (ties to even), the
  // same digits printf("%.1f") gives, without depending on the locale. The widest double needs
  // 309 integer digits.
  char buf[400];
  auto w = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  double out = v;
  std::from_chars(buf, w.ptr, out);
  return out;
}

MetricValuePtr NewMetricValue(std::string_view metric, std::string_view type,
                              std::initializer_list<std::string_view> tags, double value) {
  return newValue(metric, type, tags, value);
}

MetricValuePtr NewMetricValue(std::string_view metric, std::string_view type,
                              const std::vector<std::string>& tags, double value) {
  return newValue(metric, type, tags, value);
}

}  // namespace agent::collect
