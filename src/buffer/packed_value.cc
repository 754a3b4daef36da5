/*
 * Flattens a sample into one allocation and rebuilds a message from it. The constructor sizes the
 * block, then writes a fixed header and the text bytes; Unpack walks the same order using the
 * stored lengths. Writer and reader must therefore change together.
 */
#include "src/buffer/packed_value.h"

#include <cstring>
#include <string>

namespace agent::buffer {
namespace {

// Block layout: Value, Timestamp, Frequency, the lengths of Metric, Endpoint, Tags and
// MetricType, then their bytes.
struct Header {
  double value;
  int64_t timestamp;
  int64_t frequency;
  uint32_t len[4];
};

}  // namespace

PackedValue::PackedValue(const MetricValue& v) {
  const std::string* texts[4] = {&v.metric(), &v.endpoint(), &v.tags(), &v.metrictype()};
  Header h{v.value(), v.timestamp(), v.frequency(), {}};
  // Where the header takes 40 bytes, texts of 3, 2, 0 and 5 bytes give a block of 50.
  size_t total = sizeof(Header);
  for (int i = 0; i < 4; ++i) {
    h.len[i] = static_cast<uint32_t>(texts[i]->size());
    total += texts[i]->size();
  }
  data_.reset(new char[total]);
  std::memcpy(data_.get(), &h, sizeof h);
  char* p = data_.get() + sizeof h;
  for (const std::string* t : texts) {
    std::memcpy(p, t->data(), t->size());
    p += t->size();
  }
}

MetricValuePtr PackedValue::Unpack() const {
  if (data_ == nullptr) return nullptr;
  Header h;
  std::memcpy(&h, data_.get(), sizeof h);
  auto v = std::make_unique<MetricValue>();
  const char* p = data_.get() + sizeof h;
  // Each call moves p past one text, so the indexes must be taken in the order 0 to 3.
  auto next = [&](int i) {
    std::string_view s(p, h.len[i]);
    p += h.len[i];
    return s;
  };
  if (std::string_view s = next(0); !s.empty()) v->set_metric(s.data(), s.size());
  if (std::string_view s = next(1); !s.empty()) v->set_endpoint(s.data(), s.size());
  if (std::string_view s = next(2); !s.empty()) v->set_tags(s.data(), s.size());
  if (std::string_view s = next(3); !s.empty()) v->set_metrictype(s.data(), s.size());
  v->set_value(h.value);
  v->set_timestamp(h.timestamp);
  v->set_frequency(h.frequency);
  return v;
}

}  // namespace agent::buffer
