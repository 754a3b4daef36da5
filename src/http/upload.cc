#include "src/http/upload.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include <re2/re2.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "proto/metric_value.h"
#include "src/common/json.h"
#include "src/common/log_quote.h"
#include "src/core/config.h"
#include "src/core/log.h"

namespace agent::http {

std::atomic<int64_t> ThirdPartFailedNum{0};
std::atomic<int64_t> ThirdPartGrayFailedNum{0};

namespace {

using common::Json;
using StringValue = orbis3::TransferStringRequest::MetricValue;

constexpr char kTextType[] = "text/plain; charset=utf-8";
constexpr char kJsonType[] = "application/json; charset=utf-8";
// Every byte that does not start a valid UTF-8 sequence becomes U+FFFD, so that a sample with a
// broken text is decoded (and sent) with replacement characters instead of being refused.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = common::Utf8SeqLen(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.data(), n);
      s.remove_prefix(n);
    }
  }
  return out;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = common::Utf8SeqLen(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

absl::StatusOr<Json> ParseBody(std::string_view body) {
  if (isValidUtf8(body)) return common::ParseJson(body);
  return common::ParseJson(validUtf8(body));
}

namespace {

bool equalsFold(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(absl::string_view(a.data(), a.size()),
                                absl::string_view(b.data(), b.size()));
}

// How decoding a list of samples failed.
enum class Mismatch { kNone, kValueString, kOther };

struct Decoding {
  Mismatch first = Mismatch::kNone;  // the first mismatch in document order
  absl::Status error;

  void fail(Mismatch kind, absl::Status st) {
    if (first != Mismatch::kNone) return;
    first = kind;
    error = std::move(st);
  }
};

// The sample fields whose JSON type is fixed. Keys match ignoring letter case; the value of a
// later key of the same name wins; unknown keys are ignored; null leaves a field as it is.
enum class Field { kMetric, kEndpoint, kTags, kValue, kTimestamp, kMetricType, kFrequency, kNone };

Field fieldOf(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"Metric", Field::kMetric},       {"Endpoint", Field::kEndpoint},
      {"Tags", Field::kTags},           {"Value", Field::kValue},
      {"Timestamp", Field::kTimestamp}, {"MetricType", Field::kMetricType},
      {"Frequency", Field::kFrequency},
  };
  for (const auto& [name, f] : kFields) {
    if (equalsFold(key, name)) return f;
  }
  return Field::kNone;
}

// Decodes one numeric sample (`value` null: the text sample) from `obj`, going on after a type
// mismatch as far as the object allows and noting the first one.
template <typename Rec>
void decodeRecord(const Json& obj, Rec* rec, Decoding* d) {
  constexpr bool kText = std::is_same_v<Rec, StringValue>;
  if (obj.is_null()) return;
  if (!obj.is_object()) {
    d->fail(Mismatch::kOther, absl::InvalidArgumentError(absl::StrCat(
                                  "json: cannot decode ", obj.type_name(), " into a sample")));
    return;
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const Json& v = it.value();
    std::string s;
    int64_t i = 0;
    absl::Status st;
    switch (fieldOf(it.key())) {
      case Field::kMetric:
        st = common::AsString(v, "Metric", &s);
        if (st.ok() && !v.is_null()) rec->set_metric(std::move(s));
        break;
      case Field::kEndpoint:
        st = common::AsString(v, "Endpoint", &s);
        if (st.ok() && !v.is_null()) rec->set_endpoint(std::move(s));
        break;
      case Field::kTags:
        st = common::AsString(v, "Tags", &s);
        if (st.ok() && !v.is_null()) rec->set_tags(std::move(s));
        break;
      case Field::kTimestamp:
        st = common::AsInt64(v, "Timestamp", &i);
        if (st.ok() && !v.is_null()) rec->set_timestamp(i);
        break;
      case Field::kValue:
        if constexpr (kText) {
          st = common::AsString(v, "Value", &s);
          if (st.ok() && !v.is_null()) rec->set_value(std::move(s));
        } else {
          if (v.is_string()) {
            d->fail(Mismatch::kValueString,
                    absl::InvalidArgumentError("json: cannot decode string into Value"));
            continue;
          }
          double x = 0;
          st = common::AsDouble(v, "Value", &x);
          if (st.ok() && !v.is_null()) rec->set_value(x);
        }
        break;
      case Field::kMetricType:
        if constexpr (!kText) {
          st = common::AsString(v, "MetricType", &s);
          if (st.ok() && !v.is_null()) rec->set_metrictype(std::move(s));
        }
        break;
      case Field::kFrequency:
        if constexpr (!kText) {
          st = common::AsInt64(v, "Frequency", &i);
          if (st.ok() && !v.is_null()) rec->set_frequency(i);
        }
        break;
      case Field::kNone:
        break;
    }
    if (!st.ok()) d->fail(Mismatch::kOther, std::move(st));
  }
}

// --- sample bodies, read as a stream of JSON events ---

// The members of a transfer request. Keys match ignoring letter case.
enum class TopField { kSessionId, kIp, kToken, kMetricValues, kNone };

TopField topFieldOf(std::string_view key) {
  static constexpr std::pair<std::string_view, TopField> kFields[] = {
      {"SessionId", TopField::kSessionId},
      {"Ip", TopField::kIp},
      {"Token", TopField::kToken},
      {"MetricValues", TopField::kMetricValues},
  };
  for (const auto& [name, f] : kFields) {
    if (equalsFold(key, name)) return f;
  }
  return TopField::kNone;
}

// What a list of samples does with its elements as they are read; `count` counts them.
struct ListReader {
  virtual ~ListReader() = default;
  virtual void Null() = 0;
  // An element that is neither null nor an object.
  virtual void NotASample(const Json& v) = 0;
  // Whether object elements are still decoded (else they are passed over unbuilt).
  virtual bool WantsRecords() const = 0;
  // An object element, holding only its sample fields (see SampleEvents).
  virtual void Record(const Json& obj) = 0;

  int64_t count = 0;  // elements, nulls included
};

// One sample list of a transfer request as it was read: its first type mismatch, its length, and,
// for the list that can still become the request's own, its samples as long as every one passed
// its check, else the first that failed.
struct SampleList final : ListReader {
  explicit SampleList(bool strict = false) : strict(strict) {}

  bool strict = false;
  Decoding decoding;
  bool keep = false;  // the samples are kept (while `code` is kRetOk and no mismatch was met)
  google::protobuf::RepeatedPtrField<MetricValue> samples;
  int64_t code = kRetOk;
  MetricValue failed;
  bool failedNull = false;

  bool keeping() const { return keep && code == kRetOk && decoding.first == Mismatch::kNone; }

  void Null() override {
    if (!keeping()) return;
    code = CheckRecord(MetricValue(), /*isNull=*/true, strict);
    failedNull = true;
    samples.Clear();
  }
  void NotASample(const Json& v) override {
    decoding.fail(Mismatch::kOther, absl::InvalidArgumentError(absl::StrCat(
                                        "json: cannot decode ", v.type_name(), " into a sample")));
    samples.Clear();
  }
  // Once a list has a mismatch its samples no longer matter.
  bool WantsRecords() const override { return decoding.first == Mismatch::kNone; }
  void Record(const Json& obj) override {
    MetricValue v;
    decodeRecord(obj, &v, &decoding);
    if (!keeping()) {
      if (decoding.first != Mismatch::kNone) samples.Clear();
      return;
    }
    const int64_t c = CheckRecord(v, /*isNull=*/false, strict);
    if (c == kRetOk) {
      *samples.Add() = std::move(v);
      return;
    }
    code = c;
    failed = std::move(v);
    samples.Clear();
  }
};

// The list of an /api/update body as it was read. Each element is decoded both as a numeric and
// as a text sample: the first mismatch of the numeric decoding tells which the list is (none:
// numeric; a text Value: text, and then any mismatch of the text decoding makes it mixed; any
// other: a type fault). Each kind's samples are kept only while that kind has no mismatch and no
// element was null or lacked Metric or Endpoint, so both are kept at once only for samples without
// a Value.
struct UpdateList final : ListReader {
  Decoding numeric;
  Decoding text;
  bool empty = false;  // an element was null or lacked Metric or Endpoint
  MetricValueList numericSamples;
  std::vector<StringValue> textSamples;

  void Null() override { setEmpty(); }
  void NotASample(const Json& v) override {
    auto err = [&] {
      return absl::InvalidArgumentError(
          absl::StrCat("json: cannot decode ", v.type_name(), " into a sample"));
    };
    numeric.fail(Mismatch::kOther, err());
    text.fail(Mismatch::kOther, err());
    drop();
  }
  // Past a numeric mismatch other than a text Value, or a text mismatch after one, the answer no
  // longer depends on what follows.
  bool WantsRecords() const override {
    return numeric.first == Mismatch::kNone ||
           (numeric.first == Mismatch::kValueString && text.first == Mismatch::kNone);
  }
  void Record(const Json& obj) override {
    MetricValue n;
    StringValue t;
    decodeRecord(obj, &n, &numeric);
    decodeRecord(obj, &t, &text);
    // Metric and Endpoint decode alike in both kinds.
    if (n.metric().empty() || n.endpoint().empty()) setEmpty();
    if (empty) return;
    if (numeric.first == Mismatch::kNone) {
      numericSamples.push_back(std::make_unique<MetricValue>(std::move(n)));
    } else {
      MetricValueList().swap(numericSamples);
    }
    if (text.first == Mismatch::kNone) {
      textSamples.push_back(std::move(t));
    } else {
      std::vector<StringValue>().swap(textSamples);
    }
  }

 private:
  void setEmpty() {
    empty = true;
    drop();
  }
  void drop() {
    MetricValueList().swap(numericSamples);
    std::vector<StringValue>().swap(textSamples);
  }
};

// Reads a transfer request, or (given a list of its own) a bare list of samples, from JSON events
// without building its document. The request object and each sample object are kept as a parsed
// document would keep them (a key at its first place with its last value), but only their members
// that mean something (the request's four, a sample's seven); a container in such a member's place
// is kept empty, since only its type matters, and everything else is passed over unbuilt. A sample
// is handed to its list when its object ends, so a list can check it at once and keep it or not;
// of a request only the list that can become the request's own keeps samples at all (the one of the
// last of the list keys met so far). Finish then walks the request's kept members in order, as a
// decoder of the whole document would.
class SampleEvents final : public common::JsonEventHandler {
 public:
  // A transfer request, its samples checked with CheckRecord(`strict`).
  explicit SampleEvents(bool strict) : strict_(strict) {}
  // A bare list of samples (or null), read into `list`.
  explicit SampleEvents(ListReader* list) : strict_(false), bare_(list) {}

  bool null() override { return skip_ > 0 || scalar(Json(nullptr)); }
  bool boolean(bool v) override { return skip_ > 0 || scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return skip_ > 0 || scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return skip_ > 0 || scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override {
    return skip_ > 0 || scalar(Json(v));
  }
  bool string(string_t& v) override { return skip_ > 0 || scalar(Json(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    if (level_ == Level::kTop) {
      topKey_ = k;
      topField_ = topFieldOf(k);
      if (topField_ == TopField::kNone) return true;
      const bool fresh = !top_.contains(k);
      top_[k];  // the member's place is that of its first key
      if (fresh && topField_ == TopField::kMetricValues) {
        // A later list key: the lists of the earlier ones can no longer be the request's.
        if (auto it = lists_.find(lastListKey_); it != lists_.end()) {
          it->second.keep = false;
          it->second.samples.Clear();
        }
        lastListKey_ = k;
      }
    } else if (level_ == Level::kRecord) {
      recordKey_ = k;
      recordField_ = fieldOf(k) != Field::kNone;
      if (recordField_) record_[k];
    }
    return true;
  }

  // The document: the request object's or the bare list's place, or what came instead.
  const Json& document() const { return document_; }

  absl::StatusOr<UploadRequest> Finish() {
    UploadRequest out;
    if (!document_.is_object()) {
      if (document_.is_null()) return out;
      return absl::InvalidArgumentError(
          absl::StrCat("json: cannot decode ", document_.type_name(), " into a transfer request"));
    }
    SampleList* list = nullptr;
    for (auto it = top_.begin(); it != top_.end(); ++it) {
      const Json& v = it.value();
      std::string s;
      absl::Status st;
      switch (topFieldOf(it.key())) {
        case TopField::kSessionId:
          st = common::AsString(v, "SessionId", &s);
          if (st.ok() && !v.is_null()) out.request.set_sessionid(std::move(s));
          break;
        case TopField::kIp:
          st = common::AsString(v, "Ip", &s);
          if (st.ok() && !v.is_null()) out.request.set_ip(std::move(s));
          break;
        case TopField::kToken:
          st = common::AsString(v, "Token", &s);
          if (st.ok() && !v.is_null()) out.request.set_token(std::move(s));
          break;
        case TopField::kMetricValues:
          list = nullptr;  // a later null empties the list
          if (v.is_array()) {
            list = &lists_.at(it.key());
            st = list->decoding.error;
          } else if (!v.is_null()) {
            st = absl::InvalidArgumentError(
                absl::StrCat("json: cannot decode ", v.type_name(), " into a list"));
          }
          break;
        case TopField::kNone:
          break;
      }
      if (!st.ok()) return st;
    }
    if (list == nullptr) return out;
    out.total = list->count;
    out.code = list->code;
    out.failed = std::move(list->failed);
    out.failedNull = list->failedNull;
    if (out.code == kRetOk) out.request.mutable_metricvalues()->Swap(&list->samples);
    return out;
  }

 private:
  // Where the next value goes.
  enum class Level { kDocument, kTop, kList, kRecord };

  bool scalar(Json v) {
    switch (level_) {
      case Level::kDocument:
        document_ = std::move(v);
        break;
      case Level::kTop:
        if (topField_ == TopField::kNone) break;
        // The latest value of a list key that is not a list.
        if (topField_ == TopField::kMetricValues) lists_.erase(topKey_);
        top_[topKey_] = std::move(v);
        break;
      case Level::kList:
        ++list_->count;
        if (v.is_null()) {
          list_->Null();
        } else {
          list_->NotASample(v);
        }
        break;
      case Level::kRecord:
        if (recordField_) record_[recordKey_] = std::move(v);
        break;
    }
    return true;
  }

  bool open(Json container) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    // Unless told otherwise below, the container's content is passed over; its end brings the
    // reading back to the level it was met at.
    skip_ = 1;
    switch (level_) {
      case Level::kDocument:
        if (bare_ == nullptr && container.is_object()) {
          skip_ = 0;
          level_ = Level::kTop;
        } else if (bare_ != nullptr && container.is_array()) {
          skip_ = 0;
          level_ = Level::kList;
          list_ = bare_;
        }
        document_ = std::move(container);
        break;
      case Level::kTop:
        if (topField_ == TopField::kNone) break;
        if (topField_ == TopField::kMetricValues) {
          if (container.is_array()) {
            skip_ = 0;
            level_ = Level::kList;
            SampleList& l = lists_[topKey_];
            l = SampleList(strict_);
            l.keep = topKey_ == lastListKey_;
            list_ = &l;
          } else {
            lists_.erase(topKey_);
          }
        }
        top_[topKey_] = std::move(container);
        break;
      case Level::kList:
        ++list_->count;
        if (!container.is_object()) {
          list_->NotASample(container);
        } else if (list_->WantsRecords()) {
          skip_ = 0;
          level_ = Level::kRecord;
          record_.clear();
        }
        break;
      case Level::kRecord:
        if (recordField_) record_[recordKey_] = std::move(container);
        break;
    }
    return true;
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    switch (level_) {
      case Level::kTop:
        level_ = Level::kDocument;
        break;
      case Level::kList:
        level_ = list_ == bare_ ? Level::kDocument : Level::kTop;
        list_ = nullptr;
        break;
      case Level::kRecord:
        list_->Record(record_);
        level_ = Level::kList;
        break;
      case Level::kDocument:
        break;
    }
    return true;
  }

  const bool strict_;
  Level level_ = Level::kDocument;
  int64_t skip_ = 0;  // depth inside a container whose content is passed over
  Json document_;     // the document: the request object's place, or what came instead
  Json top_ = Json::object();
  std::string topKey_;
  TopField topField_ = TopField::kNone;
  std::map<std::string, SampleList> lists_;  // the latest list of each list key
  std::string lastListKey_;
  ListReader* const bare_ = nullptr;
  ListReader* list_ = nullptr;  // the list being read
  Json record_ = Json::object();
  std::string recordKey_;
  bool recordField_ = false;
};

void answerText(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), kTextType);
}

// A body that was not read to its end leaves the connection unusable for another request.
void closeAfterReadError(httplib::Response& res, const Body& body) {
  if (!body.status.ok()) res.set_header("Connection", "close");
}

bool tagsValid(std::string_view tags) {
  if (tags.find(':') != std::string_view::npos) return false;
  size_t eq = tags.find('=');
  return eq != std::string_view::npos && eq != 0 && eq != tags.size() - 1;
}

}  // namespace

Body ReadBody(const httplib::Request& req, const httplib::Response& res,
              const httplib::ContentReader& reader) {
  Body b;
  if (req.has_header("Content-Length")) {
    uint64_t n = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
    b.data.reserve(std::min<uint64_t>(n, kMaxBodyBytes));
  }
  bool tooLarge = false;
  bool ok = reader([&](const char* data, size_t n) {
    if (b.data.size() + n > kMaxBodyBytes) {
      tooLarge = true;
      return false;
    }
    b.data.append(data, n);
    return true;
  });
  // The server's own payload limit, when it has one, answers 413 the same way.
  if (tooLarge || (!ok && res.status == 413)) {
    b.status = absl::ResourceExhaustedError(
        absl::StrCat("http: request body too large (limit ", kMaxBodyBytes, " bytes)"));
    b.httpStatus = 413;
  } else if (!ok) {
    b.status = absl::DataLossError("http: the request body was cut short or malformed");
  }
  b.giveBack.Used(b.data.capacity());
  if (!b.status.ok()) b.data.clear();
  return b;
}

absl::StatusOr<UploadRequest> DecodeUploadRequest(std::string_view body, bool strict) {
  SampleEvents events(strict);
  absl::Status st = isValidUtf8(body) ? common::ReadJsonEvents(body, &events)
                                      : common::ReadJsonEvents(validUtf8(body), &events);
  if (!st.ok()) return st;
  return events.Finish();
}

int64_t CheckRecord(const MetricValue& v, bool isNull, bool strict) {
  static const re2::RE2 kMetricShape("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$");
  if (isNull || v.metric().empty() || v.endpoint().empty()) return kRetNullMetric;
  if (v.endpoint().find_first_of("\n|") != std::string::npos) return kRetBadEndpoint;
  if (strict && !re2::RE2::FullMatch(v.metric(), kMetricShape)) return kRetBadMetric;
  if (v.timestamp() <= 0) return kRetBadTimestamp;
  if (strict && !v.tags().empty() && !tagsValid(v.tags())) return kRetBadTags;
  return kRetOk;
}

std::string_view RetMessage(int64_t code) {
  switch (code) {
    case kRetOk:
      return "ok";
    case kRetErrorData:
      return "Error data";
    case kRetInvalidFormat:
    case kRetHeartbeatFailed:
      return "Invalid data Format";
    case kRetNullMetric:
      return "metric or endpoint is null";
    case kRetBadEndpoint:
      return "Endpoint contains invalid character, /n or |";
    case kRetBadMetric:
      return "metric invalid";
    case kRetBadTimestamp:
      return "timestamp invalid, less than or equal zero";
    case kRetBadTags:
      return "tags invalid, not in a=b format";
    default:
      return "";
  }
}

void WriteJson(httplib::Response& res, int status, const transport::UploadResult& doc) {
  res.status = status;
  res.set_content(transport::UploadResultJson(doc), kJsonType);
}

UpdateSamples DecodeUpdateSamples(std::string_view body) {
  UpdateSamples u;
  UpdateList list;
  SampleEvents events(&list);
  absl::Status st = isValidUtf8(body) ? common::ReadJsonEvents(body, &events)
                                      : common::ReadJsonEvents(validUtf8(body), &events);
  const Json& doc = events.document();
  if (!st.ok() || !(doc.is_null() || doc.is_array()) || list.numeric.first == Mismatch::kOther) {
    u.fault = UpdateSamples::Fault::kType;
    return u;
  }
  u.count = list.count;
  u.isText = list.numeric.first == Mismatch::kValueString;
  if (u.isText && list.text.first != Mismatch::kNone) {
    u.fault = UpdateSamples::Fault::kMixed;
    return u;
  }
  u.hasEmpty = list.empty;
  if (u.hasEmpty) return u;
  if (u.isText) {
    u.text = std::move(list.textSamples);
  } else {
    u.numeric = std::move(list.numericSamples);
  }
  return u;
}

void HandleUpdate(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) {
  Body body = ReadBody(req, res, reader);
  closeAfterReadError(res, body);
  auto typeError = [&] {
    core::ERROR("[http][Update] value type is not int64 or string", common::QuoteForLog(body.data));
    answerText(res, body.status.ok() ? 400 : body.httpStatus,
               "value type is not float64 or string");
  };
  if (!body.status.ok()) return typeError();
  UpdateSamples u = DecodeUpdateSamples(body.data);
  if (u.fault == UpdateSamples::Fault::kType) return typeError();
  if (u.fault == UpdateSamples::Fault::kMixed) {
    core::ERROR("[http][Update] value type is not unique", common::QuoteForLog(body.data));
    return answerText(res, 400, "value type is not unique,valid is float64 or string");
  }
  if (u.hasEmpty) return answerText(res, 400, "metric and endpoint is null");
  // An empty list (or null) sends nothing, not even an empty batch to the gray service.
  if (u.count == 0) return answerText(res, 200, "success");
  absl::Status st;
  if (u.isText) {
    st = transport::StringUpdate(std::move(u.text));
  } else {
    st = transport::Update(u.numeric, 0);
    if (st.ok() && !core::Config()->transfer.gray.empty()) st = transport::UpdateGary(u.numeric);
  }
  if (!st.ok()) return answerText(res, 400, std::string(st.message()));
  answerText(res, 200, "success");
}

void HandleUpload(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) {
  transport::UploadResult answer;
  auto refuse = [&](int status, int64_t code) {
    ThirdPartFailedNum.fetch_add(1);
    answer["Message"] = std::string(RetMessage(code));
    answer["RetCode"] = code;
    WriteJson(res, status, answer);
  };

  Body body = ReadBody(req, res, reader);
  closeAfterReadError(res, body);
  if (!body.status.ok()) {
    core::ERRORF("[http][Upload] get raw data error: %v", body.status);
    return refuse(body.httpStatus, kRetErrorData);
  }
  auto up = DecodeUploadRequest(body.data, /*strict=*/true);
  if (!up.ok()) {
    core::ERRORF("[http][Upload] Invalid data Format: %v",
                 common::QuoteForLog(std::string(up.status().message())));
    return refuse(400, kRetInvalidFormat);
  }
  orbis3::TransferRequest& request = up->request;
  answer["Total"] = up->total;
  answer["SessionId"] = request.sessionid();
  if (up->code != kRetOk) return refuse(400, up->code);

  transport::UploadReply reply = transport::ThirdPartUpload(request);
  if (!reply.status.ok()) {
    ThirdPartFailedNum.fetch_add(1);
    return WriteJson(res, 400, reply.result);
  }
  if (!core::Config()->transfer.gray.empty()) {
    reply = transport::ThirdPartGaryUpload(request);
    if (!reply.status.ok()) {
      ThirdPartGrayFailedNum.fetch_add(1);
      return WriteJson(res, 400, reply.result);
    }
  }
  answer["Message"] = std::string("ok");
  answer["RetCode"] = kRetOk;
  WriteJson(res, 200, answer);
}

int UpdateCommand(const std::string& data, int64_t port) {
  if (data.size() < 32) {
    std::printf("invalid input %s\n", data.c_str());
    return 1;
  }
  httplib::Client client("127.0.0.1", static_cast<int>(port));
  // No time limit: the agent answers once the transfer service has.
  client.set_read_timeout(std::chrono::hours(24 * 365));
  client.set_write_timeout(std::chrono::hours(24 * 365));
  auto result = client.Post("/api/update", data, "application/json");
  if (!result) {
    const httplib::Error e = result.error();
    const char* what = e == httplib::Error::Connection ? "cannot connect to the agent"
                       : e == httplib::Error::Read     ? "reading the answer failed"
                       : e == httplib::Error::Write    ? "sending the request failed"
                                                       : "request failed";
    std::printf("error: Post \"http://127.0.0.1:%lld/api/update\": %s (%s)\n",
                static_cast<long long>(port), what, httplib::to_string(e).c_str());
    return 1;
  }
  if (result->status == 200) {
    std::printf("success\n");
    return 0;
  }
  std::printf("error: %s\n", result->body.c_str());
  return 1;
}

}  // namespace agent::http
