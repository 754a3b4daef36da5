/*
 * Decodes the JSON a plugin prints into metric or string records. Reader walks the text once and
 * calls Decoder for each key, scalar and container edge; Decoder tracks where it is in the array
 * of records, fills the current one and appends it when its object closes. Either side stops the
 * run by returning false: Reader leaves a syntax text, Decoder an error about the record. decode
 * joins the two and uses that difference to decide whether records already appended are kept.
 */
#include "src/plugins/plugin_output.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"
#include "src/common/json.h"

namespace agent::plugins {
namespace {

// kIgnored stands for a key that is not in the table; its value is skipped whatever its type.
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
  std::string_view name;
  Field field;
};
constexpr FieldName kNumericFields[] = {
    {"Metric", Field::kMetric},       {"Endpoint", Field::kEndpoint},
    {"Tags", Field::kTags},           {"Value", Field::kValue},
    {"Timestamp", Field::kTimestamp}, {"MetricType", Field::kMetricType},
    {"Frequency", Field::kFrequency},
};
// MetricType and Frequency are absent, so in string records they are ignored like unknown keys,
// even with a value of the wrong type.
constexpr FieldName kStringFields[] = {
    {"Metric", Field::kMetric}, {"Endpoint", Field::kEndpoint},   {"Tags", Field::kTags},
    {"Value", Field::kValue},   {"Timestamp", Field::kTimestamp},
};

// Folds ASCII letters only and independently of the locale, so "metrictype" matches "MetricType"
// while bytes from 0x80 up must be identical.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (absl::ascii_tolower(static_cast<unsigned char>(a[i])) !=
        absl::ascii_tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// One scalar as the events deliver it.
struct Scalar {
  Kind kind;
  double number = 0;
  // Set for kString only. It points at the reader's buffer, which the receiver may move from, but
  // not keep a pointer to.
  std::string* text = nullptr;
};

// Record is MetricValue or StringValue; `numeric` tells which field set and Value type apply.
template <typename Record, bool kNumeric>
class Decoder {
 public:
  explicit Decoder(std::vector<std::unique_ptr<Record>>& out) : out_(out) {}

  const std::string& error() const { return error_; }

  // --- the events of the reader ---
  bool null() { return scalar({Kind::kNull}); }
  bool boolean(bool) { return scalar({Kind::kBool}); }
  bool number_integer(int64_t v) { return scalar({Kind::kInteger, static_cast<double>(v)}); }
  // Splits off integers above INT64_MAX: Value takes them as a double, while Timestamp and
  // Frequency refuse them.
  bool number_unsigned(uint64_t v) {
    return scalar({v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                       ? Kind::kBigInteger
                       : Kind::kInteger,
                   static_cast<double>(v)});
  }
  bool number_float(double v) { return scalar({Kind::kFloat, v}); }
  bool string(std::string& v) { return scalar({Kind::kString, 0, &v}); }
  bool start_object() { return open(Kind::kObject); }
  bool start_array() { return open(Kind::kArray); }
  bool key(std::string& k) {
    // Keys inside an ignored value must not select a field, or a nested "Value" could be taken for
    // the record's own.
    if (skip_ > 0) return true;
    // Reset for each key, so an unknown key does not inherit the field of the one before it.
    field_ = Field::kIgnored;
    for (const FieldName& f : kNumeric ? std::span<const FieldName>(kNumericFields)
                                       : std::span<const FieldName>(kStringFields)) {
      if (sameIgnoringCase(k, f.name)) {
        field_ = f.field;
        field_name_ = f.name;
        break;
      }
    }
    return true;
  }
  // While skipping, a closing bracket only lowers the depth; at depth 0 the ignored value is over
  // and the record continues.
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

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // Decides by position what an opening bracket means. For an unknown key with the value
  // {"a":[1]}, skip_ goes to 1 at the brace, 2 at the bracket and back to 0 as both close, and
  // nothing inside is looked at.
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
        // Raised at the start of a record, so inside one its zero-based number is index_ - 1, as
        // wrongType prints it.
        ++index_;
        record_ = std::make_unique<Record>();
        level_ = 2;
        return true;
      default:
        if (field_ == Field::kIgnored) {
          skip_ = 1;
          return true;
        }
        // No known field takes an object or an array.
        return wrongType(kind);
    }
  }

  bool wrongType(Kind kind) {
    return fail(absl::StrFormat("record %d: %s is %s", index_ - 1, field_name_, kindName(kind)));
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
          // A null entry gives no record but is counted, so the numbers in error texts stay
          // positions in the plugin's array.
          ++index_;
          return true;
        }
        return fail(absl::StrFormat("record %d is %s, not an object", index_, kindName(v.kind)));
      default:
        break;
    }
    // Null leaves the field as it was, like a missing key. With a repeated key the last value that
    // is not null wins, as each setter overwrites.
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
          // Moving out of the reader's buffer saves a copy and does no harm, because the reader
          // clears that buffer before each string.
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
    // The fields left are all text.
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
  std::string_view field_name_;  // the field's own spelling, for error texts
  std::string error_;
};

// A strict JSON reader (RFC 8259: no comments, no trailing commas, UTF-8 checked, numbers that do
// not fit a double refused) handing each value to `h` as an event. Containers are tracked on an
// explicit stack, so nesting depth costs one byte a level and never the call stack. A plugin's
// output is decoded on every run, so this reads the text in one pass without building a tree.
template <typename Handler>
class Reader {
 public:
  // Keeps pointers into `text` and a reference to `h`, so both must outlive the reader.
  Reader(std::string_view text, Handler& h)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), h_(h) {}

  // False when the handler refused a value or the text is not JSON (then syntaxError()).
  bool Run() {
    ws();
    if (!value()) return false;
    while (!stack_.empty()) {
      ws();
      if (p_ == end_) return syntax("unexpected end of input");
      const bool obj = stack_.back() == '{';
      const char closer = obj ? '}' : ']';
      // A closer is accepted only here, before a comma is read. In "[1,]" the comma is consumed
      // first, then value() meets the bracket and refuses it.
      if (*p_ == closer) {
        ++p_;
        stack_.pop_back();
        // The closed container was itself a member of its parent, so the parent now needs a comma
        // or its own closer.
        fresh_ = false;
        if (!(obj ? h_.end_object() : h_.end_array())) return false;
        continue;
      }
      if (fresh_) {
        fresh_ = false;
      } else {
        if (*p_ != ',') return syntax(obj ? "expected ',' or '}'" : "expected ',' or ']'");
        ++p_;
        ws();
      }
      if (obj) {
        if (p_ == end_ || *p_ != '"') return syntax("expected a key");
        if (!string()) return false;
        if (!h_.key(buf_)) return false;
        ws();
        if (p_ == end_ || *p_ != ':') return syntax("expected ':'");
        ++p_;
        ws();
      }
      if (!value()) return false;
    }
    ws();
    if (p_ != end_) return syntax("unexpected text after the document");
    return true;
  }

  // False after a failed Run means the handler refused a value and holds the reason itself.
  bool syntaxError() const { return !syntax_.empty(); }
  const std::string& syntaxText() const { return syntax_; }

 private:
  bool syntax(const char* what) {
    syntax_ = absl::StrFormat("syntax error at byte %d: %s", p_ - begin_, what);
    return false;
  }

  void ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Does not look at what follows the word; in "[truex]" the x is refused by the next pass, which
  // expects a comma or bracket.
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return syntax("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  bool value() {
    if (p_ == end_) return syntax("unexpected end of input");
    switch (*p_) {
      case '{':
      case '[':
        stack_.push_back(*p_);
        // Tells the next pass that a first member needs no comma before it.
        fresh_ = true;
        return *p_++ == '{' ? h_.start_object() : h_.start_array();
      case '"':
        return string() && h_.string(buf_);
      case 't':
        return literal("true") && h_.boolean(true);
      case 'f':
        return literal("false") && h_.boolean(false);
      case 'n':
        return literal("null") && h_.null();
      default:
        return number();
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !digit(*p_)) return syntax("unexpected character");
    // A leading zero stands alone, so "01" leaves the 1 unread and the caller refuses it.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return syntax("expected a digit after '.'");
      while (p_ != end_ && digit(*p_)) ++p_;
      integer = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return syntax("expected a digit in the exponent");
      while (p_ != end_ && digit(*p_)) ++p_;
      integer = false;
    }
    if (integer) {
      int64_t i = 0;
      // Tries the narrowest type first. 9223372036854775808 is one too large for int64_t and goes
      // on as unsigned; 18446744073709551616 fits neither and ends up as a double, as does a
      // negative number below the int64_t range.
      if (std::from_chars(start, p_, i).ec == std::errc()) return h_.number_integer(i);
      uint64_t u = 0;
      if (*start != '-' && std::from_chars(start, p_, u).ec == std::errc()) {
        return h_.number_unsigned(u);
      }
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    // from_chars reports too small and too large with the same code and leaves d unchanged, so
    // strtod tells them apart: 1e-400 gives 0, 1e400 gives infinity, which the check below
    // refuses.
    if (r.ec == std::errc::result_out_of_range) {
      // Too small rounds to zero or a subnormal; too large is refused.
      d = std::strtod(std::string(start, p_).c_str(), nullptr);
    } else if (r.ec != std::errc()) {
      return syntax("invalid number");
    }
    if (!std::isfinite(d)) return syntax("number out of range");
    return h_.number_float(d);
  }

  // Returns the value of four hex digits, "00e9" giving 233, or -1 when fewer than four bytes
  // remain or one is not a digit.
  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return -1;
      }
    }
    return v;
  }

  // Spreads the code point over one to four bytes, six bits in each byte after the first: U+00E9
  // becomes C3 A9 and U+20AC becomes E2 82 AC.
  void appendUtf8(uint32_t cp) {
    if (cp < 0x80) {
      buf_ += static_cast<char>(cp);
    } else if (cp < 0x800) {
      buf_ += static_cast<char>(0xC0 | (cp >> 6));
      buf_ += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      buf_ += static_cast<char>(0xE0 | (cp >> 12));
      buf_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf_ += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      buf_ += static_cast<char>(0xF0 | (cp >> 18));
      buf_ += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      buf_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf_ += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool escape() {
    if (p_ == end_) return syntax("unterminated string");
    char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        buf_ += c;
        return true;
      case 'b':
        buf_ += '\b';
        return true;
      case 'f':
        buf_ += '\f';
        return true;
      case 'n':
        buf_ += '\n';
        return true;
      case 'r':
        buf_ += '\r';
        return true;
      case 't':
        buf_ += '\t';
        return true;
      case 'u':
        break;
      default:
        return syntax("invalid escape");
    }
    int cp = hex4();
    if (cp < 0) return syntax("invalid \\u escape");
    // A low surrogate is legal only as the second half of a pair, which is consumed below, so one
    // met here has no partner.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone low surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return syntax("lone high surrogate");
      p_ += 2;
      int lo = hex4();
      // The -1 of a failed hex4 is below 0xDC00, so this test covers bad digits too.
      if (lo < 0xDC00 || lo > 0xDFFF) return syntax("invalid surrogate pair");
      // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200, which is U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    appendUtf8(static_cast<uint32_t>(cp));
    return true;
  }

  // One UTF-8 sequence of two to four bytes at p_ (RFC 3629: no overlong forms, no surrogates,
  // nothing above U+10FFFF).
  bool utf8() {
    const size_t n = common::Utf8SeqLen(std::string_view(p_, static_cast<size_t>(end_ - p_)));
    if (n < 2) return syntax("invalid UTF-8");
    buf_.append(p_, n);
    p_ += n;
    return true;
  }

  // A string at p_ (on its opening quote) into buf_.
  bool string() {
    ++p_;
    buf_.clear();
    for (;;) {
      const char* s = p_;
      // Plain ASCII is gathered as one run and appended at once; only quotes, backslashes, control
      // characters and bytes from 0x80 up stop the scan.
      while (s != end_) {
        // The cast matters where char is signed, as bytes from 0x80 up would otherwise be negative
        // and pass for control characters.
        auto c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++s;
      }
      buf_.append(p_, s);
      p_ = s;
      if (p_ == end_) return syntax("unterminated string");
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!escape()) return false;
      } else if (c < 0x20) {
        return syntax("control character in string");
      } else if (!utf8()) {
        return false;
      }
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  Handler& h_;
  std::vector<char> stack_;  // '{' or '[' per open container
  bool fresh_ = false;       // the innermost container was just opened
  std::string buf_;          // the last string or key read
  std::string syntax_;       // what made the text not JSON
};

template <typename Record, bool kNumeric>
absl::Status decode(std::string_view text, std::vector<std::unique_ptr<Record>>& out) {
  // `out` may hold records from earlier calls; cutting back to this size removes only what this
  // call added.
  const size_t before = out.size();
  Decoder<Record, kNumeric> d(out);
  Reader<Decoder<Record, kNumeric>> reader(text, d);
  bool ok = false;
  try {
    ok = reader.Run();
  } catch (const std::exception& e) {  // out of memory
    out.resize(before);
    return absl::ResourceExhaustedError(e.what());
  }
  if (ok) return absl::OkStatus();
  if (reader.syntaxError()) {
    // Text that is not JSON decodes to nothing, even where its start held whole records.
    out.resize(before);
    return absl::InvalidArgumentError(reader.syntaxText());
  }
  // The handler refused a value in valid JSON so far: the records completed before it stay in
  // `out` alongside the error.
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
  // Runs on failure too, so records decoded before a refused value reach the caller here as they
  // do in the numeric case.
  for (auto& r : records) out.push_back(std::move(*r));
  return s;
}

}  // namespace agent::plugins
