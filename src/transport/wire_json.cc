/*
 * Converts protobuf messages to JSON and to a one-line text form, and reads JSON back into
 * messages. The general converters walk a message's descriptor through reflection, with one
 * function for a message and one for a value calling each other for nested messages, so a new
 * proto field needs no change here. Beside them stand hand-written encoders with fixed keys for
 * samples, responses and log views. JSON writers append to a caller's string through
 * common::JsonWriter, whose ok() must be checked wherever a floating-point value may be NaN or
 * infinite.
 */
#include "src/transport/wire_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "absl/strings/escaping.h"

namespace agent::transport {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Matches the exact, case-sensitive proto field name. The list applies to the outermost message
// only, because nested messages are written with an empty one.
bool omitted(std::initializer_list<std::string_view> omit, const std::string& name) {
  return std::find(omit.begin(), omit.end(), std::string_view(name)) != omit.end();
}

// True when a singular field holds its zero value (and so is left out).
bool singularIsZero(const Message& m, const Reflection* r, const FieldDescriptor* f) {
  // Covers unset fields that track presence. One that is set still goes through the switch, so an
  // optional integer explicitly set to 0 is left out as well.
  if (f->has_presence() && !r->HasField(m, f)) return true;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return r->GetInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_INT64:
      return r->GetInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT32:
      return r->GetUInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT64:
      return r->GetUInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      // NaN is unequal to 0 and so counts as a value to write, while -0.0 equals 0 and is left
      // out.
      return r->GetDouble(m, f) == 0;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return r->GetFloat(m, f) == 0;
    case FieldDescriptor::CPPTYPE_BOOL:
      return !r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM:
      return r->GetEnumValue(m, f) == 0;
    case FieldDescriptor::CPPTYPE_STRING:
      return r->GetStringReference(m, f, nullptr).empty();
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Presence alone decides for messages: one that is set but has no filled fields is written
      // as {}.
      return !r->HasField(m, f);
  }
  return true;
}

// Declared ahead because writeValue and writeMessage call each other.
void writeMessage(const Message& m, common::JsonWriter& w,
                  std::initializer_list<std::string_view> omit);

// Writes one value of field `f` (element `idx` when repeated, idx < 0 for singular).
void writeValue(const Message& m, const Reflection* r, const FieldDescriptor* f, int idx,
                common::JsonWriter& w) {
  // The index doubles as the switch between reflection's repeated and singular getters, which must
  // not be mixed up: each kind accepts only its own sort of field.
  const bool rep = idx >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      w.Int(rep ? r->GetRepeatedInt32(m, f, idx) : r->GetInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      w.Int(rep ? r->GetRepeatedInt64(m, f, idx) : r->GetInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      w.Uint(rep ? r->GetRepeatedUInt32(m, f, idx) : r->GetUInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      w.Uint(rep ? r->GetRepeatedUInt64(m, f, idx) : r->GetUInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      w.Double(rep ? r->GetRepeatedDouble(m, f, idx) : r->GetDouble(m, f));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      // The float is widened to double first, so 0.1f reaches the writer as 0.10000000149011612.
      w.Double(rep ? r->GetRepeatedFloat(m, f, idx) : r->GetFloat(m, f));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      w.Bool(rep ? r->GetRepeatedBool(m, f, idx) : r->GetBool(m, f));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums travel as their numbers, which is also how readValue takes them back.
      w.Int(rep ? r->GetRepeatedEnumValue(m, f, idx) : r->GetEnumValue(m, f));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, idx, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      // Bytes travel as base64 text, the usual JSON form of binary data.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        w.String(absl::Base64Escape(s));
      } else {
        w.String(s);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // The empty list means that a name omitted at the top is still written when it occurs inside
      // a nested message.
      writeMessage(rep ? r->GetRepeatedMessage(m, f, idx) : r->GetMessage(m, f), w, {});
      break;
  }
}

void writeMessage(const Message& m, common::JsonWriter& w,
                  std::initializer_list<std::string_view> omit) {
  const auto* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  w.BeginObject();
  // Fields come out in the order the proto file declares them, not by field number.
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (omitted(omit, f->name())) continue;
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      // An empty list is left out entirely, but zeros inside a list are kept, since dropping one
      // would shift the others: a = 0 with ids = [0, 5] gives {"ids":[0,5]}.
      if (n == 0) continue;
      w.Key(f->name()).BeginArray();
      for (int k = 0; k < n; ++k) writeValue(m, r, f, k, w);
      w.EndArray();
    } else {
      if (singularIsZero(m, r, f)) continue;
      w.Key(f->name());
      writeValue(m, r, f, -1, w);
    }
  }
  w.EndObject();
}

absl::Status readMessage(const common::Json& v, Message* m, const std::string& where);

// Reads one JSON value into field `f` (appending when repeated).
absl::Status readValue(const common::Json& v, Message* m, const Reflection* r,
                       const FieldDescriptor* f, const std::string& what) {
  // Decides between Add and Set for every type below. For a repeated field the caller passes one
  // array element at a time.
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      int32_t x = 0;
      // `what` is the "Message.field" name, passed on so that a conversion error can say where the
      // bad value stood.
      if (auto s = common::AsInt32(v, what, &x); !s.ok()) return s;
      rep ? r->AddInt32(m, f, x) : r->SetInt32(m, f, x);
      break;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t x = 0;
      if (auto s = common::AsInt64(v, what, &x); !s.ok()) return s;
      rep ? r->AddInt64(m, f, x) : r->SetInt64(m, f, x);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t x = 0;
      if (auto s = common::AsUint32(v, what, &x); !s.ok()) return s;
      rep ? r->AddUInt32(m, f, x) : r->SetUInt32(m, f, x);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t x = 0;
      if (auto s = common::AsUint64(v, what, &x); !s.ok()) return s;
      rep ? r->AddUInt64(m, f, x) : r->SetUInt64(m, f, x);
      break;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      double x = 0;
      if (auto s = common::AsDouble(v, what, &x); !s.ok()) return s;
      rep ? r->AddDouble(m, f, x) : r->SetDouble(m, f, x);
      break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      double x = 0;
      if (auto s = common::AsDouble(v, what, &x); !s.ok()) return s;
      rep ? r->AddFloat(m, f, static_cast<float>(x)) : r->SetFloat(m, f, static_cast<float>(x));
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      bool x = false;
      if (auto s = common::AsBool(v, what, &x); !s.ok()) return s;
      rep ? r->AddBool(m, f, x) : r->SetBool(m, f, x);
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      int32_t x = 0;
      if (auto s = common::AsInt32(v, what, &x); !s.ok()) return s;
      rep ? r->AddEnumValue(m, f, x) : r->SetEnumValue(m, f, x);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string x;
      if (auto s = common::AsString(v, what, &x); !s.ok()) return s;
      // Undoes the Base64Escape of writeValue. Text that is not valid base64 is an error, and the
      // field is left unset.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        std::string raw;
        if (!absl::Base64Unescape(x, &raw)) {
          return absl::InvalidArgumentError("json: illegal base64 data in " + what);
        }
        x = std::move(raw);
      }
      rep ? r->AddString(m, f, std::move(x)) : r->SetString(m, f, std::move(x));
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // The submessage is created before its value is looked at, so a null array element adds an
      // empty message, and a failed read leaves a partly filled one behind.
      Message* sub = rep ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      return readMessage(v, sub, what);
    }
  }
  return absl::OkStatus();
}

absl::Status readMessage(const common::Json& v, Message* m, const std::string& where) {
  // Null means "nothing given" and leaves the message as it is. JsonToMessage rejects a null
  // document before it gets here, but JsonValueToMessage accepts one and yields a cleared message.
  if (v.is_null()) return absl::OkStatus();
  if (!v.is_object()) {
    return absl::InvalidArgumentError(std::string("json: cannot decode ") +
                                      (v.is_array() ? "array" : "non-object value") + " into " +
                                      where + " of type " + m->GetDescriptor()->name());
  }
  const auto* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  // The loop follows the descriptor, not the JSON, so unknown keys are ignored, and of several bad
  // fields the one declared first is reported.
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const common::Json* fv = common::FindKey(v, f->name());
    if (fv == nullptr || fv->is_null()) continue;
    const std::string what = d->name() + "." + f->name();
    if (f->is_repeated()) {
      if (!fv->is_array()) {
        return absl::InvalidArgumentError("json: cannot decode " + std::string(fv->type_name()) +
                                          " into " + what + " of type list");
      }
      // The array replaces the field's contents instead of extending them.
      r->ClearField(m, f);
      for (const auto& el : *fv) {
        // Reading stops at the first bad element. Fields and elements read before it stay in the
        // message, so after an error its contents are incomplete.
        if (auto s = readValue(el, m, r, f, what); !s.ok()) return s;
      }
    } else {
      if (auto s = readValue(*fv, m, r, f, what); !s.ok()) return s;
    }
  }
  return absl::OkStatus();
}

// Text-form helpers.

void appendTextString(std::string* out, std::string_view s) {
  // Writes a quoted string that stays on one line: quotes, backslashes and control characters are
  // escaped, and bytes from 0x80 up are copied as they are, which keeps UTF-8 text readable.
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and pass
    // the b < 0x20 test as a control character.
    const auto b = static_cast<unsigned char>(s[i]);
    switch (b) {
      case '"':
        out->append("\\\"");
        // `continue` moves the for loop on to the next byte. A `break` would only leave the
        // switch, and the plain character would be appended after its escape.
        continue;
      case '\\':
        out->append("\\\\");
        continue;
      case '\n':
        out->append("\\n");
        continue;
      case '\r':
        out->append("\\r");
        continue;
      case '\t':
        out->append("\\t");
        continue;
      default:
        break;
    }
    // Other control bytes become two hex digits: for 0x1b the high half gives '1' and the low half
    // 'b', so \x1b is written.
    if (b < 0x20 || b == 0x7f) {
      out->append("\\x");
      out->push_back(kHex[b >> 4]);
      out->push_back(kHex[b & 0xF]);
    } else {
      out->push_back(static_cast<char>(b));
    }
  }
  out->push_back('"');
}

template <typename T>
void appendNumber(std::string* out, T v) {
  char buf[64];
  // to_chars ignores the locale and writes a double in the shortest form that reads back as the
  // same value. The longest integer or double takes well under 64 characters, so the result code
  // needs no test; no terminator is written, hence r.ptr as the end.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

void appendTextDouble(std::string* out, double v) {
  // Unlike the JSON form, the text form can show these values. Handling NaN here also gives one
  // spelling whatever its sign bit.
  if (std::isnan(v)) {
    out->append("nan");
  } else if (std::isinf(v)) {
    out->append(v > 0 ? "inf" : "-inf");
  } else {
    appendNumber(out, v);
  }
}

void writeTextMessage(const Message& m, std::string* out, bool* first,
                      std::initializer_list<std::string_view> omit);

// Text counterpart of writeValue, with the same meaning of `idx`. It cannot fail, which suits log
// lines.
void writeTextValue(const Message& m, const Reflection* r, const FieldDescriptor* f, int idx,
                    std::string* out) {
  const bool rep = idx >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      appendNumber(out, rep ? r->GetRepeatedInt32(m, f, idx) : r->GetInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      appendNumber(out, rep ? r->GetRepeatedInt64(m, f, idx) : r->GetInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      appendNumber(out, rep ? r->GetRepeatedUInt32(m, f, idx) : r->GetUInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      appendNumber(out, rep ? r->GetRepeatedUInt64(m, f, idx) : r->GetUInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      appendTextDouble(out, rep ? r->GetRepeatedDouble(m, f, idx) : r->GetDouble(m, f));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      appendTextDouble(out, rep ? r->GetRepeatedFloat(m, f, idx) : r->GetFloat(m, f));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out->append((rep ? r->GetRepeatedBool(m, f, idx) : r->GetBool(m, f)) ? "true" : "false");
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      appendNumber(out, rep ? r->GetRepeatedEnumValue(m, f, idx) : r->GetEnumValue(m, f));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      // Bytes fields are not encoded as base64 here; they get the same escaping as strings.
      appendTextString(out, rep ? r->GetRepeatedStringReference(m, f, idx, &scratch)
                                : r->GetStringReference(m, f, &scratch));
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      out->push_back('{');
      // A nested message starts its own count of pairs, so no space follows the opening brace.
      bool first = true;
      writeTextMessage(rep ? r->GetRepeatedMessage(m, f, idx) : r->GetMessage(m, f), out, &first,
                       {});
      out->push_back('}');
      break;
    }
  }
}

void writeTextMessage(const Message& m, std::string* out, bool* first,
                      std::initializer_list<std::string_view> omit) {
  const auto* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  // Writes one name:value pair, with a space before all but the first. `first` belongs to the
  // caller, so the separator is right whichever field turns out to be the first one written.
  auto pair = [&](const FieldDescriptor* f, int idx) {
    if (!*first) out->push_back(' ');
    *first = false;
    out->append(f->name());
    out->push_back(':');
    writeTextValue(m, r, f, idx, out);
  };
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (omitted(omit, f->name())) continue;
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      // Each element becomes a pair of its own under the same name, so ids = [1, 2] reads "ids:1
      // ids:2" and an empty list leaves no trace.
      for (int k = 0; k < n; ++k) pair(f, k);
    } else if (!singularIsZero(m, r, f)) {
      pair(f, -1);
    }
  }
}

// The sample's members, shared by the spill-line encoder (AppendMetricValueLine) and the
// single-sample encoder (EncodeMetricValue).
void writeMetricValue(const MetricValue& v, common::JsonWriter& w) {
  // DecodeMetricValue reads these same seven keys. Renaming one here alone would lose that member
  // when a stored line is read back.
  w.BeginObject()
      .OptString("Metric", v.metric())
      .OptString("Endpoint", v.endpoint())
      .OptString("Tags", v.tags())
      .OptDouble("Value", v.value())
      .OptInt("Timestamp", v.timestamp())
      .OptString("MetricType", v.metrictype())
      .OptInt("Frequency", v.frequency())
      .EndObject();
}

void writeLogResponse(common::JsonWriter& w, int64_t total, int64_t invalid, int64_t latency,
                      const std::string& message, const std::string& session) {
  // Each member is written even when zero, so a log line shows "Invalid":0 instead of leaving the
  // reader to guess. Plain values are taken because the two response types share no base with
  // these getters.
  w.BeginObject()
      .Key("Total")
      .Int(total)
      .Key("Invalid")
      .Int(invalid)
      .Key("Latency")
      .Int(latency)
      .Key("Message")
      .String(message)
      .Key("SessionId")
      .String(session)
      .EndObject();
}

}  // namespace

absl::StatusOr<std::string> MessageToJson(const Message& m,
                                          std::initializer_list<std::string_view> omit) {
  std::string out;
  common::JsonWriter w(&out);
  writeMessage(m, w, omit);
  // The writer is checked once at the end, and the partial text is dropped with the error.
  if (!w.ok()) {
    return absl::InvalidArgumentError("json: unsupported value: NaN or infinite number in " +
                                      m.GetDescriptor()->name());
  }
  return out;
}

// Omits no field by name and reports no error of its own: the caller must check w.ok() when the
// message may hold NaN or infinite numbers.
void WriteMessageJson(const Message& m, common::JsonWriter& w) { writeMessage(m, w, {}); }

absl::Status JsonValueToMessage(const common::Json& v, Message* m) {
  // Clearing first means that fields absent from the JSON end up at their defaults instead of
  // keeping older values.
  m->Clear();
  return readMessage(v, m, m->GetDescriptor()->name());
}

absl::Status JsonToMessage(std::string_view text, Message* m) {
  auto parsed = common::ParseJson(text);
  if (!parsed.ok()) {
    // A text that does not parse, or is not an object, also leaves the message empty, so old
    // contents never pass for decoded ones.
    m->Clear();
    return parsed.status();
  }
  if (!parsed->is_object()) {
    m->Clear();
    return absl::InvalidArgumentError("json: cannot decode " + std::string(parsed->type_name()) +
                                      " into " + m->GetDescriptor()->name());
  }
  return JsonValueToMessage(*parsed, m);
}

std::string MessageToText(const Message& m, std::initializer_list<std::string_view> omit) {
  std::string out;
  bool first = true;
  writeTextMessage(m, &out, &first, omit);
  return out;
}

// The token is a credential, so it is kept out of the log. The name must match the proto field's
// spelling exactly, or the token would be printed.
std::string RequestLogText(const Message& m) { return MessageToText(m, {"Token"}); }

std::string RequestLogJson(const Message& m) {
  auto j = MessageToJson(m, {"Token"});
  // When the message cannot be written as JSON, the error text takes its place, so the log line
  // still says something.
  return j.ok() ? *std::move(j) : std::string(j.status().message());
}

bool AppendMetricValueLine(const MetricValue& v, std::string* out) {
  // `out` may already hold earlier lines. If this sample cannot be encoded, only its own partial
  // text is cut off, back to this mark.
  const size_t mark = out->size();
  common::JsonWriter w(out);
  writeMetricValue(v, w);
  if (!w.ok()) out->resize(mark);
  // The newline is written in both cases, so a sample that fails leaves an empty line: "a" and a
  // newline become "a" and two newlines. The result tells the caller which case it was.
  out->push_back('\n');
  return w.ok();
}

std::string EncodeMetricValue(const MetricValue& v) {
  std::string out;
  common::JsonWriter w(&out);
  writeMetricValue(v, w);
  // An empty string can only mean failure, since even a sample without values encodes to a pair of
  // braces.
  if (!w.ok()) out.clear();
  return out;
}

absl::Status DecodeMetricValue(std::string_view line, MetricValue* out) {
  // Cleared before parsing, so a bad line leaves an empty sample. An error at a later key keeps
  // the members read before it.
  out->Clear();
  auto parsed = common::ParseJson(line);
  if (!parsed.ok()) return parsed.status();
  const common::Json& j = *parsed;
  if (!j.is_object()) {
    return absl::InvalidArgumentError("json: cannot decode " + std::string(j.type_name()) +
                                      " into MetricValue");
  }
  std::string s;
  double d = 0;
  int64_t i = 0;
  absl::Status st;
// Reads one key, returns from the function on error and otherwise stores the value. It expands to
// two statements, so it must not be the body of an if without braces.
#define AGENT_READ(Reader, key, var, setter)                  \
  if (st = common::Reader(j, key, &var); !st.ok()) return st; \
  out->setter(var)
  // One variable serves several keys, so it is reset before reuse. Otherwise a key that is absent,
  // and whose reader leaves the variable alone, would take over the value of the key before it.
  s.clear();
  AGENT_READ(ReadString, "Metric", s, set_metric);
  s.clear();
  AGENT_READ(ReadString, "Endpoint", s, set_endpoint);
  s.clear();
  AGENT_READ(ReadString, "Tags", s, set_tags);
  AGENT_READ(ReadDouble, "Value", d, set_value);
  AGENT_READ(ReadInt64, "Timestamp", i, set_timestamp);
  s.clear();
  AGENT_READ(ReadString, "MetricType", s, set_metrictype);
  // Without this reset a line with Timestamp 1700000000 and no Frequency could yield that number
  // as its frequency.
  i = 0;
  AGENT_READ(ReadInt64, "Frequency", i, set_frequency);
#undef AGENT_READ
  return absl::OkStatus();
}

std::string TransferResponseLogJson(const orbis3::TransferResponse& r) {
  std::string out;
  common::JsonWriter w(&out);
  writeLogResponse(w, r.total(), r.invalid(), r.latency(), r.message(), r.sessionid());
  return out;
}

std::string TransferStringResponseLogJson(const orbis3::TransferStringResponse& r) {
  std::string out;
  common::JsonWriter w(&out);
  writeLogResponse(w, r.total(), r.invalid(), r.latency(), r.message(), r.sessionid());
  return out;
}

// Zero values are written too, as in the transfer response lines.
std::string AgentAliveResponseLogJson(const orbis3::HeartbeatAliveResponse& r) {
  std::string out;
  common::JsonWriter w(&out);
  w.BeginObject()
      .Key("Ip")
      .String(r.ip())
      .Key("Count")
      .Int(r.count())
      .Key("TimeStamp")
      .Int(r.timestamp())
      .EndObject();
  return out;
}

// Copies the request into a plain view for ToLogJson. The token is not carried over, which keeps
// it out of the log.
transferStringRequest formatTransferStringRequest(const orbis3::TransferStringRequest& req) {
  transferStringRequest v;
  v.sessionid = req.sessionid();
  v.ip = req.ip();
  v.metricvalues.reserve(req.metricvalues_size());
  for (const auto& mv : req.metricvalues()) {
    // The members are given by position, so this order must follow the declaration of
    // stringMetric; swapping two strings there would still compile.
    v.metricvalues.push_back(
        stringMetric{mv.metric(), mv.endpoint(), mv.tags(), mv.value(), mv.timestamp()});
  }
  return v;
}

// Keys are lower case here, unlike those of the response lines, and empty or zero members are
// written as well.
std::string ToLogJson(const transferStringRequest& view) {
  std::string out;
  common::JsonWriter w(&out);
  w.BeginObject().Key("sessionid").String(view.sessionid).Key("ip").String(view.ip);
  w.Key("metricvalues").BeginArray();
  for (const stringMetric& m : view.metricvalues) {
    w.BeginObject()
        .Key("metric")
        .String(m.metric)
        .Key("endpoint")
        .String(m.endpoint)
        .Key("tags")
        .String(m.tags)
        .Key("value")
        .String(m.value)
        .Key("timestamp")
        .Int(m.timestamp)
        .EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

// Copies the configuration entries in the order received, so ToLogJson needs no access to the
// proto message.
klogResponse formatKlogResponse(const orbis3::KernelLogConfResponse& resp) {
  klogResponse v;
  v.SessionId = resp.sessionid();
  v.Items.reserve(resp.klogconfs_size());
  for (const auto& c : resp.klogconfs()) {
    v.Items.push_back(klogItem{c.id(), c.name(), c.content(), c.shortname()});
  }
  return v;
}

std::string ToLogJson(const klogResponse& view) {
  std::string out;
  common::JsonWriter w(&out);
  // Items is opened first and SessionId follows after the array is closed; with no entries, Items
  // is an empty array.
  w.BeginObject().Key("Items").BeginArray();
  for (const klogItem& k : view.Items) {
    w.BeginObject()
        .Key("Id")
        .Int(k.Id)
        .Key("Name")
        .String(k.Name)
        .Key("Content")
        .String(k.Content)
        .Key("ShortName")
        .String(k.ShortName)
        .EndObject();
  }
  w.EndArray().Key("SessionId").String(view.SessionId).EndObject();
  return out;
}

}  // namespace agent::transport
