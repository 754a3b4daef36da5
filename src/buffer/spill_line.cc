/*
 * Converts samples to spill lines and back, doing the common case by hand and leaving the rest to
 * the general JSON code. AppendSpillLine writes the non-empty fields in a fixed order, and
 * appendText copies a text directly unless one of its bytes needs escaping. DecodeSpillLine first
 * lets FastLine walk the line once from left to right; any surprise makes it return false, and the
 * whole line is then decoded again by transport::DecodeMetricValue.
 */
#include "src/buffer/spill_line.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "src/common/json.h"
#include "src/transport/wire_json.h"

namespace agent::buffer {
namespace {

enum Field : int { kMetric, kEndpoint, kTags, kValue, kTimestamp, kMetricType, kFrequency };

// The direct path. Returns false (leaving `out` partly set) for anything it does not handle;
// the caller then uses the general decoder, which clears `out` first.
class FastLine {
 public:
  explicit FastLine(std::string_view s) : s_(s) {}

  bool Decode(MetricValue* out) {
    ws();
    if (!eat('{')) return false;
    ws();
    unsigned seen = 0;
    if (eat('}')) return end();
    for (;;) {
      int f = keyField();
      // A repeated key goes to the general decoder, which settles what it means. After one "Value"
      // (3), seen has the bit 8 set, so a second one stops here.
      if (f < 0 || (seen & (1u << f)) != 0) return false;
      seen |= 1u << f;
      ws();
      if (!eat(':')) return false;
      ws();
      switch (f) {
        case kValue: {
          double d;
          if (!number(&d)) return false;
          out->set_value(d);
          break;
        }
        case kTimestamp:
        case kFrequency: {
          int64_t n;
          if (!integer(&n)) return false;
          f == kTimestamp ? out->set_timestamp(n) : out->set_frequency(n);
          break;
        }
        default: {
          std::string_view v;
          if (!plainString(&v)) return false;
          // Assigned in place: a cleared message keeps its text buffers for the next line.
          std::string* dst = f == kMetric     ? out->mutable_metric()
                             : f == kEndpoint ? out->mutable_endpoint()
                             : f == kTags     ? out->mutable_tags()
                                              : out->mutable_metrictype();
          dst->assign(v.data(), v.size());
        }
      }
      ws();
      // No closing brace is tried after a comma, so {"Value":1,} fails in keyField.
      if (eat(',')) {
        ws();
        continue;
      }
      if (eat('}')) return end();
      return false;
    }
  }

 private:
  void ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool end() {
    ws();
    return i_ == s_.size();
  }
  // The field of a key written as the agent writes it ("Metric", ...), or -1.
  int keyField() {
    if (!eat('"')) return -1;
    const std::string_view rest = s_.substr(i_);
    auto is = [&](std::string_view k) {
      // The closing quote is part of the match, so "Metric" does not match the start of
      // "MetricType"; the size test keeps rest[k.size()] in range. i_ moves only on a match, which
      // lets keyField try a second name.
      if (rest.size() > k.size() && rest[k.size()] == '"' && rest.compare(0, k.size(), k) == 0) {
        i_ += k.size() + 1;
        return true;
      }
      return false;
    };
    switch (rest.empty() ? '\0' : rest.front()) {
      case 'M':
        return is("Metric") ? kMetric : is("MetricType") ? kMetricType : -1;
      case 'E':
        return is("Endpoint") ? kEndpoint : -1;
      case 'T':
        return is("Tags") ? kTags : is("Timestamp") ? kTimestamp : -1;
      case 'V':
        return is("Value") ? kValue : -1;
      case 'F':
        return is("Frequency") ? kFrequency : -1;
      default:
        return -1;
    }
  }
  // A text of printable ASCII without escapes.
  bool plainString(std::string_view* out) {
    if (!eat('"')) return false;
    const char* begin = s_.data() + i_;
    // The first quote ends the text unless it is escaped; then a backslash stands before it and
    // plainBytes refuses the span.
    const auto* q = static_cast<const char*>(std::memchr(begin, '"', s_.size() - i_));
    if (q == nullptr || !plainBytes(begin, q)) return false;
    *out = std::string_view(begin, static_cast<size_t>(q - begin));
    i_ += static_cast<size_t>(q - begin) + 1;
    return true;
  }
  // No byte below 0x20, above 0x7f, or a backslash; eight bytes at a time.
  static bool plainBytes(const char* p, const char* end) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    uint64_t bad = 0;
    for (; end - p >= 8; p += 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t bs = w ^ (kOnes * '\\');
      // Each term sets the high bit of a bad byte: w from 0x80 up, the second below 0x20, the
      // third for a backslash, which the xor turned into 0. For 0x1f the subtraction wraps to 0xff
      // and the bit stays; 0x41 gives 0x21 and no bit. A borrow into the next byte starts only at
      // a bad byte, so a good word is never refused.
      bad |= w | ((w - kOnes * 0x20) & ~w) | ((bs - kOnes) & ~bs);
    }
    // Only the high bits carry the verdict; the others are leftovers of the arithmetic and must go
    // before the tail adds its own low bits.
    bad &= kHigh;
    for (; p != end; ++p) {
      auto c = static_cast<unsigned char>(*p);
      bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c == '\\') | (c >> 7);
    }
    return bad == 0;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  // Scans a JSON number; `integral` tells whether it has neither fraction nor exponent.
  bool scanNumber(size_t* start, bool* integral) {
    *start = i_;
    *integral = true;
    eat('-');
    // No integer digit may follow a leading 0. For 012 the scan stops after the 0, and Decode
    // fails on the 1, where it wants a comma or a brace.
    if (eat('0')) {
    } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    } else {
      return false;
    }
    if (eat('.')) {
      *integral = false;
      if (i_ >= s_.size() || !digit(s_[i_])) return false;
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      *integral = false;
      ++i_;
      if (!eat('+')) eat('-');
      if (i_ >= s_.size() || !digit(s_[i_])) return false;
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    return true;
  }
  bool number(double* out) {
    size_t start;
    bool integral;
    // Scanned first because from_chars also takes texts that JSON does not allow, such as inf or a
    // number ending in its decimal point.
    if (!scanNumber(&start, &integral)) return false;
    auto [p, ec] = std::from_chars(s_.data() + start, s_.data() + i_, *out);
    // An integer text is an integer to the general decoder: "-0" is plain zero there.
    if (integral && *out == 0) *out = 0;
    return ec == std::errc() && p == s_.data() + i_;
  }
  bool integer(int64_t* out) {
    size_t start;
    bool integral;
    if (!scanNumber(&start, &integral) || !integral) return false;
    auto [p, ec] = std::from_chars(s_.data() + start, s_.data() + i_, *out);
    return ec == std::errc() && p == s_.data() + i_;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Bytes a JSON text can hold as they are: printable ASCII except the quote, the backslash and the
// three characters the format writes escaped.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

void appendText(std::string* out, const std::string& s) {
  for (char c : s) {
    // The loop itself appends nothing, so out holds no half-written text when AppendJsonString
    // takes over the whole string.
    if (!kPlain[static_cast<unsigned char>(c)]) {
      common::AppendJsonString(out, s);
      return;
    }
  }
  out->push_back('"');
  out->append(s);
  out->push_back('"');
}

void appendInt(std::string* out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

}  // namespace

bool AppendSpillLine(const MetricValue& v, std::string* out) {
  if (!std::isfinite(v.value())) {
    out->push_back('\n');
    return false;
  }
  out->push_back('{');
  // Commas are decided from this line's brace because out may already hold other lines. Metric
  // "cpu" with timestamp 60 and nothing else gives {"Metric":"cpu","Timestamp":60}; a sample with
  // nothing set gives {}, which Decode accepts.
  const size_t open = out->size();
  auto key = [&](std::string_view k) {
    if (out->size() != open) out->push_back(',');
    out->append(k);
  };
  if (!v.metric().empty()) {
    key("\"Metric\":");
    appendText(out, v.metric());
  }
  if (!v.endpoint().empty()) {
    key("\"Endpoint\":");
    appendText(out, v.endpoint());
  }
  if (!v.tags().empty()) {
    key("\"Tags\":");
    appendText(out, v.tags());
  }
  if (v.value() != 0) {
    key("\"Value\":");
    common::AppendJsonDouble(out, v.value());
  }
  if (v.timestamp() != 0) {
    key("\"Timestamp\":");
    appendInt(out, v.timestamp());
  }
  if (!v.metrictype().empty()) {
    key("\"MetricType\":");
    appendText(out, v.metrictype());
  }
  if (v.frequency() != 0) {
    key("\"Frequency\":");
    appendInt(out, v.frequency());
  }
  out->append("}\n");
  return true;
}

absl::Status DecodeSpillLine(std::string_view line, MetricValue* out) {
  // An absent key stands for an empty or zero field, and Decode sets only the keys it finds;
  // without this, values of the previous line would remain.
  out->Clear();
  if (FastLine(line).Decode(out)) return absl::OkStatus();
  return transport::DecodeMetricValue(line, out);
}

}  // namespace agent::buffer
