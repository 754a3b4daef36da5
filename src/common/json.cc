/*
 * Parses JSON into a tree or a stream of events, reads typed fields out of a tree, and writes JSON
 * text. Both parsing entries run checkDepth before the parser and turn its exceptions into
 * statuses. A typed field reader finds its value with FindKey and passes it to the matching As
 * function, which leaves the output alone for null. JsonWriter appends directly to its output
 * string, and its methods share a stack of open containers from which beforeValue decides where
 * commas go.
 */
#include "src/common/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "src/common/strings.h"

namespace agent::common {
namespace {

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    default:
      return "value";
  }
}

// Numbers are quoted with their value because the range may be what failed: -5 read into a uint32
// named port gives "json: cannot decode number -5 into port of type uint32".
absl::Status typeError(const Json& v, std::string_view what, std::string_view target) {
  std::string text = "json: cannot decode ";
  text += typeName(v);
  if (v.is_number()) {
    text += ' ';
    text += v.dump();
  }
  text += " into ";
  text += what;
  text += " of type ";
  text += target;
  return absl::InvalidArgumentError(text);
}

// Integer conversion, checked against the range of T.
template <typename T>
absl::Status asInteger(const Json& v, std::string_view what, std::string_view target, T* out) {
  // Null counts as absent: *out keeps what the caller put there, so a default survives.
  if (v.is_null()) return absl::OkStatus();
  // Must come before the is_number_integer test, which is also true for unsigned values; a value
  // above the int64 range would be misread there.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return typeError(v, what, target);
    }
    *out = static_cast<T>(u);
    return absl::OkStatus();
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return typeError(v, what, target);
      }
    } else {
      // The sign is tested first, since a negative value cast to uint64_t would turn into a huge
      // positive one.
      if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) {
        return typeError(v, what, target);
      }
    }
    *out = static_cast<T>(i);
    return absl::OkStatus();
  }
  // Floating-point numbers end here too, even 1.0, as do strings holding digits.
  return typeError(v, what, target);
}

// The code point of the valid multi-byte UTF-8 sequence at the start of `s` and its length, or 0
// when its first byte does not start one.
size_t validUtf8Len(std::string_view s, uint32_t* cp) {
  const size_t n = Utf8SeqLen(s);
  // A length of 1 is ASCII, which is reported as 0 as well; the caller handles those bytes before
  // calling.
  if (n < 2) return 0;
  // The mask keeps the payload bits of the first byte. For E2 80 A8, n is 3 and the mask 0x0F,
  // leaving 2; the two following bytes add six bits each, giving 0x2028.
  uint32_t c = static_cast<unsigned char>(s[0]) & (0xFF >> (n + 1));
  for (size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  *cp = c;
  return n;
}

}  // namespace

// Returns 0 for empty input, for a sequence cut short by the end of `s`, and for one that is not
// well formed. Bytes after the sequence are not looked at.
size_t Utf8SeqLen(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The size test comes first so that the second byte is read only when it exists.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

namespace {

// Code that walks a document (copies, comparisons, the typed readers' callers) recurses once per
// level, so a deep enough document would overflow a thread's stack. Refused before parsing: one
// pass over the bytes, counting brackets outside strings.
absl::Status checkDepth(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      // The byte after a backslash is skipped, so an escaped quote does not end the string and
      // later brackets inside it stay uncounted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        return absl::InvalidArgumentError(
            absl::StrCat("json: nesting deeper than ", kMaxJsonDepth, " levels"));
      }
    } else if (c == ']' || c == '}') {
      // Only the upper bound matters here; unbalanced brackets are left for the parser to report.
      --depth;
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<Json> ParseJson(std::string_view text) {
  if (absl::Status s = checkDepth(text); !s.ok()) return s;
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(std::string("json: ") + e.what());
  }
}

absl::Status ReadJsonEvents(std::string_view text, JsonEventHandler* handler) {
  if (absl::Status s = checkDepth(text); !s.ok()) return s;
  try {
    // The return value is not used: a syntax error is picked up from the handler below. A handler
    // that stops the parse without a syntax error to show therefore yields OK.
    Json::sax_parse(text.begin(), text.end(), handler);
  } catch (const std::exception& e) {  // out of memory
    return absl::ResourceExhaustedError(std::string("json: ") + e.what());
  }
  if (!handler->syntaxError().empty()) return absl::InvalidArgumentError(handler->syntaxError());
  return absl::OkStatus();
}

// An exact match wins wherever it stands. Otherwise the last key equal but for ASCII case is
// taken: looking for "port" among "Port" and "PORT" gives whichever is visited last. The pointer
// refers into `obj`, and a value that is not an object has no keys.
const Json* FindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k == key) return &it.value();
    if (absl::EqualsIgnoreCase(k, AbslView(key))) folded = &it.value();
  }
  return folded;
}

absl::Status AsString(const Json& v, std::string_view what, std::string* out) {
  if (v.is_null()) return absl::OkStatus();
  if (!v.is_string()) return typeError(v, what, "string");
  *out = v.get_ref<const std::string&>();
  return absl::OkStatus();
}
absl::Status AsInt64(const Json& v, std::string_view what, int64_t* out) {
  return asInteger(v, what, "int64", out);
}
absl::Status AsInt32(const Json& v, std::string_view what, int32_t* out) {
  return asInteger(v, what, "int32", out);
}
absl::Status AsUint64(const Json& v, std::string_view what, uint64_t* out) {
  return asInteger(v, what, "uint64", out);
}
absl::Status AsUint32(const Json& v, std::string_view what, uint32_t* out) {
  return asInteger(v, what, "uint32", out);
}
absl::Status AsDouble(const Json& v, std::string_view what, double* out) {
  if (v.is_null()) return absl::OkStatus();
  // Integers are accepted too; beyond 2^53 they may be rounded to the nearest double.
  if (!v.is_number()) return typeError(v, what, "double");
  *out = v.get<double>();
  return absl::OkStatus();
}
absl::Status AsBool(const Json& v, std::string_view what, bool* out) {
  if (v.is_null()) return absl::OkStatus();
  if (!v.is_boolean()) return typeError(v, what, "bool");
  *out = v.get<bool>();
  return absl::OkStatus();
}

// A missing key gives OK with *out untouched, the same result as a null value. The key also serves
// as the name in a type error.
#define AGENT_JSON_READER(Name, As, T)                               \
  absl::Status Name(const Json& obj, std::string_view key, T* out) { \
    const Json* v = FindKey(obj, key);                               \
    return v == nullptr ? absl::OkStatus() : As(*v, key, out);       \
  }
AGENT_JSON_READER(ReadString, AsString, std::string)
AGENT_JSON_READER(ReadInt64, AsInt64, int64_t)
AGENT_JSON_READER(ReadInt32, AsInt32, int32_t)
AGENT_JSON_READER(ReadUint32, AsUint32, uint32_t)
AGENT_JSON_READER(ReadDouble, AsDouble, double)
AGENT_JSON_READER(ReadBool, AsBool, bool)
#undef AGENT_JSON_READER

void AppendJsonString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // The characters <, > and & are legal in JSON but are escaped so that the text can stand
      // inside HTML.
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out->append(s.data() + start, i - start);
      switch (b) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          out->append("\\u00");
          out->push_back(kHex[b >> 4]);
          out->push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = validUtf8Len(s.substr(i), &cp);
    if (n == 0) {
      out->append(s.data() + start, i - start);
      out->append("\\ufffd");
      // Advances by one byte, so each byte of a broken sequence gets its own replacement: a
      // trailing E2 80 yields two.
      ++i;
      start = i;
      continue;
    }
    // These two separators end a line in older JavaScript, where they would break a string
    // literal.
    if (cp == 0x2028 || cp == 0x2029) {
      out->append(s.data() + start, i - start);
      out->append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out->append(s.data() + start, s.size() - start);
  out->push_back('"');
}

// Writes the shortest digits that read back as the same double. NaN and infinities have no JSON
// form: they return false with nothing appended.
bool AppendJsonDouble(std::string* out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  const double a = std::fabs(v);
  std::to_chars_result r;
  // Zero is excluded so that it is written as "0" and not in scientific form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // "1e-07" -> "1e-7": a negative exponent loses its leading zero.
    char* end = r.ptr;
    // In "1e-07" the last four characters are e-07, so the 7 moves over the 0. "1e-10" and
    // "1e-100" do not match and stay as they are.
    if (end - buf >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
    out->append(buf, end);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out->append(buf, r.ptr);
  }
  return true;
}

// first_ holds one character per open container: '1' while it is empty, '0' once something was
// written. In {"a":1,"b":2} the first key flips '1' to '0' without a comma, its value only clears
// afterKey_, and the second key finds '0' and writes the comma. Outside any container no comma is
// written.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (first_.back() == '0') out_->push_back(',');
    first_.back() = '0';
  }
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_->push_back('{');
  first_.push_back('1');
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  out_->push_back('}');
  // The guard keeps an unmatched end from popping an empty string, which is undefined behaviour.
  if (!first_.empty()) first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_->push_back('[');
  first_.push_back('1');
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  out_->push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendJsonString(out_, key);
  out_->push_back(':');
  // Tells the next beforeValue that the comma was already settled by this key.
  afterKey_ = true;
  return *this;
}
JsonWriter& JsonWriter::String(std::string_view v) {
  beforeValue();
  AppendJsonString(out_, v);
  return *this;
}
JsonWriter& JsonWriter::Int(int64_t v) {
  beforeValue();
  // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion cannot run
  // out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
  return *this;
}
JsonWriter& JsonWriter::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
  return *this;
}
JsonWriter& JsonWriter::Double(double v) {
  beforeValue();
  // On failure the comma or key is already out but no value follows, so the text is unusable and
  // ok_ records that.
  if (!AppendJsonDouble(out_, v)) ok_ = false;
  return *this;
}
JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_->append(v ? "true" : "false");
  return *this;
}
JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_->append("null");
  return *this;
}
// The text is inserted unchecked, so it must be exactly one complete JSON value; an empty one
// after a key would leave the key without a value.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_->append(json);
  return *this;
}

// The Opt methods drop key and value together when the value is empty, zero or false, so a reader
// cannot tell such a value from an absent one. They write a key and so belong inside an object.
JsonWriter& JsonWriter::OptString(std::string_view key, std::string_view v) {
  if (!v.empty()) Key(key).String(v);
  return *this;
}
JsonWriter& JsonWriter::OptInt(std::string_view key, int64_t v) {
  if (v != 0) Key(key).Int(v);
  return *this;
}
JsonWriter& JsonWriter::OptUint(std::string_view key, uint64_t v) {
  if (v != 0) Key(key).Uint(v);
  return *this;
}
JsonWriter& JsonWriter::OptDouble(std::string_view key, double v) {
  // NaN compares unequal to 0 and is written, which fails the writer as it should.
  if (v != 0) Key(key).Double(v);
  return *this;
}
JsonWriter& JsonWriter::OptBool(std::string_view key, bool v) {
  if (v) Key(key).Bool(v);
  return *this;
}

}  // namespace agent::common
