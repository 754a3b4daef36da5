#include "src/plugins/plugin_output.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"

namespace agent::plugins {
namespace {

using Json = nlohmann::json;

enum class Field {
  kIgnored,
  kMetric,
  kEndpoint,
  kTags,
  kValue,
  kTimestamp,
  kMetricType,
  kFrequency
};

// The JSON kinds a field can meet.
enum class Kind { kNull, kBool, kInteger, kBigInteger, kFloat, kString, kObject, kArray };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "a boolean";
    case Kind::kInteger:
    case Kind::kBigInteger:
      return "an integer";
    case Kind::kFloat:
      return "a number with a fraction";
    case Kind::kString:
      return "a string";
    case Kind::kObject:
      return "an object";
    case Kind::kArray:
      return "an array";
  }
  return "?";
}

struct FieldName {
  const char* name;
  Field field;
};
constexpr FieldName kNumericFields[] = {
    {"Metric", Field::kMetric},       {"Endpoint", Field::kEndpoint},
    {"Tags", Field::kTags},           {"Value", Field::kValue},
    {"Timestamp", Field::kTimestamp}, {"MetricType", Field::kMetricType},
    {"Frequency", Field::kFrequency},
};
constexpr FieldName kStringFields[] = {
    {"Metric", Field::kMetric}, {"Endpoint", Field::kEndpoint},   {"Tags", Field::kTags},
    {"Value", Field::kValue},   {"Timestamp", Field::kTimestamp},
};

// One scalar as the events deliver it.
struct Scalar {
  Kind kind;
  double number = 0;
  std::string* text = nullptr;
};

// Record is MetricValue or StringValue; `numeric` tells which field set and Value type apply.
template <typename Record, bool kNumeric>
class Decoder {
 public:
  explicit Decoder(std::vector<std::unique_ptr<Record>>& out) : out_(out) {}

  const std::string& error() const { return error_; }
  bool syntaxError() const { return syntax_error_; }

  // --- the event interface of the JSON reader ---
  bool null() { return scalar({Kind::kNull}); }
  bool boolean(bool) { return scalar({Kind::kBool}); }
  bool number_integer(Json::number_integer_t v) {
    return scalar({Kind::kInteger, static_cast<double>(v)});
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return scalar({v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                       ? Kind::kBigInteger
                       : Kind::kInteger,
                   static_cast<double>(v)});
  }
  bool number_float(Json::number_float_t v, const std::string&) {
    return scalar({Kind::kFloat, v});
  }
  bool string(std::string& v) { return scalar({Kind::kString, 0, &v}); }
  bool binary(Json::binary_t&) { return fail("binary data"); }
  bool start_object(std::size_t) { return open(Kind::kObject); }
  bool start_array(std::size_t) { return open(Kind::kArray); }
  bool key(std::string& k) {
    if (skip_ > 0) return true;
    field_ = Field::kIgnored;
    for (const FieldName& f : kNumeric ? std::span<const FieldName>(kNumericFields)
                                       : std::span<const FieldName>(kStringFields)) {
      if (absl::EqualsIgnoreCase(k, f.name)) field_ = f.field;
    }
    field_key_ = k;
    return true;
  }
  bool end_object() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // Only a record object reaches here: every other object is skipped or refused.
    out_.push_back(std::move(record_));
    level_ = 1;
    return true;
  }
  bool end_array() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    level_ = 0;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntax_error_ = true;
    error_ = e.what();
    return false;
  }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  bool open(Kind kind) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (level_) {
      case 0:
        if (kind != Kind::kArray) return fail("output is an object, not an array of records");
        level_ = 1;
        return true;
      case 1:
        if (kind != Kind::kObject) {
          return fail(absl::StrFormat("record %d is an array, not an object", index_));
        }
        ++index_;
        record_ = std::make_unique<Record>();
        level_ = 2;
        return true;
      default:
        if (field_ == Field::kIgnored) {
          skip_ = 1;
          return true;
        }
        return wrongType(kind);
    }
  }

  bool wrongType(Kind kind) {
    return fail(absl::StrFormat("record %d: %s is %s", index_ - 1, field_key_, kindName(kind)));
  }

  bool scalar(const Scalar& v) {
    if (skip_ > 0) return true;
    switch (level_) {
      case 0:
        // A null document is an empty list.
        if (v.kind == Kind::kNull) return true;
        return fail(absl::StrFormat("output is %s, not an array of records", kindName(v.kind)));
      case 1:
        if (v.kind == Kind::kNull) {
          ++index_;
          return true;
        }
        return fail(absl::StrFormat("record %d is %s, not an object", index_, kindName(v.kind)));
      default:
        break;
    }
    if (field_ == Field::kIgnored || v.kind == Kind::kNull) return true;
    switch (field_) {
      case Field::kValue:
        if constexpr (kNumeric) {
          if (v.kind != Kind::kInteger && v.kind != Kind::kBigInteger && v.kind != Kind::kFloat) {
            return wrongType(v.kind);
          }
          record_->set_value(v.number);
        } else {
          if (v.kind != Kind::kString) return wrongType(v.kind);
          record_->set_value(std::move(*v.text));
        }
        return true;
      case Field::kTimestamp:
      case Field::kFrequency:
        // Both are replaced by the run; only their type is checked.
        return v.kind == Kind::kInteger ? true : wrongType(v.kind);
      default:
        break;
    }
    if (v.kind != Kind::kString) return wrongType(v.kind);
    switch (field_) {
      case Field::kTags:
        record_->set_tags(std::move(*v.text));
        break;
      case Field::kMetricType:
        if constexpr (kNumeric) record_->set_metrictype(std::move(*v.text));
        break;
      default:
        break;  // Metric and Endpoint are replaced by the run
    }
    return true;
  }

  std::vector<std::unique_ptr<Record>>& out_;
  std::unique_ptr<Record> record_;
  int level_ = 0;      // 0 document, 1 inside the array, 2 inside a record
  int64_t skip_ = 0;   // depth inside an ignored value
  int64_t index_ = 0;  // records and nulls seen
  Field field_ = Field::kIgnored;
  std::string field_key_;
  std::string error_;
  bool syntax_error_ = false;
};

template <typename Record, bool kNumeric>
absl::Status decode(std::string_view text, std::vector<std::unique_ptr<Record>>& out) {
  const size_t before = out.size();
  Decoder<Record, kNumeric> d(out);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &d);
  } catch (const std::exception& e) {
    out.resize(before);
    return absl::InvalidArgumentError(e.what());
  }
  if (ok) return absl::OkStatus();
  // Text that is not JSON decodes to nothing, even where its start held whole records.
  if (d.syntaxError()) out.resize(before);
  return absl::InvalidArgumentError(d.error());
}

}  // namespace

absl::Status DecodeNumericOutput(std::string_view text, MetricValueList& out) {
  return decode<MetricValue, true>(text, out);
}

absl::Status DecodeStringOutput(std::string_view text, std::vector<StringValue>& out) {
  std::vector<std::unique_ptr<StringValue>> records;
  absl::Status s = decode<StringValue, false>(text, records);
  out.reserve(out.size() + records.size());
  for (auto& r : records) out.push_back(std::move(*r));
  return s;
}

}  // namespace agent::plugins
