// The agent's JSON layer over nlohmann-json: parsing without exceptions, member lookup that
// ignores letter case (an exact key wins), strict typed readers, and a writer that produces exact
// bytes (escaping and number forms fixed) for the spill files, HTTP bodies and log views.
// All functions are thread-safe; a JsonWriter is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::common {

// Objects keep their members in input order, so "the last of several keys" is well defined.
using Json = nlohmann::ordered_json;

// Length of the valid UTF-8 sequence at the start of `s` (1 for ASCII), or 0 when `s` is empty or
// does not start with one (RFC 3629: a bad lead byte, a bad or missing continuation byte, an
// overlong form, a surrogate, a code point above U+10FFFF).
size_t Utf8SeqLen(std::string_view s);

// Arrays and objects nested deeper than this are refused. Every document the agent reads (its
// configuration, spill lines, upload bodies, plugin output, server answers) needs a handful.
inline constexpr int kMaxJsonDepth = 256;

// Parses one JSON text (surrounding white space allowed, nothing else after the value). A text
// nested deeper than kMaxJsonDepth is an error.
absl::StatusOr<Json> ParseJson(std::string_view text);

// A reader of JSON events (one call per value, object key and container boundary), for texts that
// should not be held as a document. Subclasses implement the value and container events; a syntax
// error is kept for ReadJsonEvents.
class JsonEventHandler : public nlohmann::json_sax<Json> {
 public:
  bool binary(binary_t&) final { return true; }  // never produced from JSON text
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) final {
    syntaxError_ = std::string("json: ") + e.what();
    return false;
  }
  const std::string& syntaxError() const { return syntaxError_; }

 private:
  std::string syntaxError_;
};

// Reads `text` as ParseJson does (the same acceptance, depth limit and error texts) and hands each
// value to `handler` instead of building a document. An event that returns false stops the
// reading; the status is then OK and the handler knows why it stopped.
absl::Status ReadJsonEvents(std::string_view text, JsonEventHandler* handler);

// The member of `obj` named `key`: the member with exactly that key if there is one, otherwise
// the last member whose key equals it ignoring letter case. Null when absent or `obj` is not an
// object.
const Json* FindKey(const Json& obj, std::string_view key);

// Strict conversions of one JSON value. `what` names the target in the error text. A JSON null
// leaves `*out` unchanged and succeeds. Integers must be written without fraction or exponent
// and fit the target; a double accepts any number; a string only a string; a bool only a bool.
absl::Status AsString(const Json& v, std::string_view what, std::string* out);
absl::Status AsInt64(const Json& v, std::string_view what, int64_t* out);
absl::Status AsInt32(const Json& v, std::string_view what, int32_t* out);
absl::Status AsUint64(const Json& v, std::string_view what, uint64_t* out);
absl::Status AsUint32(const Json& v, std::string_view what, uint32_t* out);
absl::Status AsDouble(const Json& v, std::string_view what, double* out);
absl::Status AsBool(const Json& v, std::string_view what, bool* out);

// The same for the member `key` of `obj` (found with FindKey); an absent member leaves `*out`
// unchanged and succeeds.
absl::Status ReadString(const Json& obj, std::string_view key, std::string* out);
absl::Status ReadInt64(const Json& obj, std::string_view key, int64_t* out);
absl::Status ReadInt32(const Json& obj, std::string_view key, int32_t* out);
absl::Status ReadUint32(const Json& obj, std::string_view key, uint32_t* out);
absl::Status ReadDouble(const Json& obj, std::string_view key, double* out);
absl::Status ReadBool(const Json& obj, std::string_view key, bool* out);

// Appends `s` as a JSON string: '"' and '\\' escaped, "\n", "\r", "\t" as such, other control
// characters and "<", ">", "&" as \u00XX (lower-case hex), U+2028 and U+2029 as \u2028 and
// \u2029, every byte that does not start a valid UTF-8 sequence as \ufffd; everything else as is.
void AppendJsonString(std::string* out, std::string_view s);

// Appends the shortest text that reads back to `v`: plain notation when |v| is 0 or in
// [1e-6, 1e21), else exponent notation with a sign and without a leading zero in a negative
// exponent ("1e-7", "1.5e+21"). Returns false and appends nothing for NaN and infinities.
bool AppendJsonDouble(std::string* out, double v);

// Builds JSON text into a caller's string. Separators are inserted automatically. The Opt*
// members write nothing when the value is zero (0, 0.0, empty text), the rule of every message's
// JSON form. A non-finite double makes the writer fail (ok() false, text unusable).
class JsonWriter {
 public:
  explicit JsonWriter(std::string* out) : out_(out) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Appends already encoded JSON as one value.
  JsonWriter& Raw(std::string_view json);

  JsonWriter& OptString(std::string_view key, std::string_view v);
  JsonWriter& OptInt(std::string_view key, int64_t v);
  JsonWriter& OptUint(std::string_view key, uint64_t v);
  JsonWriter& OptDouble(std::string_view key, double v);
  JsonWriter& OptBool(std::string_view key, bool v);

  bool ok() const { return ok_; }

 private:
  void beforeValue();

  std::string* out_;
  // One entry per open container: '1' until its first element is written. A string, so that
  // ordinary nesting depths need no allocation.
  std::string first_;
  bool afterKey_ = false;
  bool ok_ = true;
};

}  // namespace agent::common
