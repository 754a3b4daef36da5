// A sample as the receive queue holds it: all fields in one heap block (numbers, then the four
// texts back to back), about a third of the memory of the message object with its separately
// allocated strings. A full queue of 100,000 samples stays small; values are packed when they
// are put on the queue and unpacked when the consumer takes them.
// Thread-safety: a PackedValue is a plain value; one thread uses it at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "proto/metric_value.h"

namespace agent::buffer {

class PackedValue {
 public:
  PackedValue() = default;
  // Packs every field of `v`.
  explicit PackedValue(const MetricValue& v);
  PackedValue(PackedValue&&) noexcept = default;
  PackedValue& operator=(PackedValue&&) noexcept = default;

  // A new message with the packed fields; null for an empty PackedValue.
  MetricValuePtr Unpack() const;
  bool empty() const { return data_ == nullptr; }

 private:
  std::unique_ptr<char[]> data_;
};

}  // namespace agent::buffer
