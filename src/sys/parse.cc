/*
 * Turns text already in memory into fields and checked numbers. The number parsers accept a text
 * only when it is consumed to its last character, and both kinds of error quote it as the caller
 * gave it. ParseFloatIn puts a range check on top of ParseFloat.
 */
#include "src/sys/parse.h"

#include <charconv>
#include <string>
#include <system_error>

#include "src/common/log_quote.h"

namespace agent::sys {
namespace {

absl::Status syntaxError(std::string_view s) {
  return absl::InvalidArgumentError("parsing " + common::QuoteForLog(s) + ": invalid syntax");
}
absl::Status rangeError(std::string_view s) {
  return absl::OutOfRangeError("parsing " + common::QuoteForLog(s) + ": value out of range");
}

}  // namespace

// The fields are views into `line`, so they are valid only as long as its characters are.
void SplitFields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  for (absl::string_view f :
       absl::StrSplit(common::AbslView(line), common::ByAsciiWhitespace(), absl::SkipEmpty())) {
    out.push_back(common::StdView(f));
  }
}

absl::StatusOr<uint64_t> ParseUint(std::string_view s) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return syntaxError(s);
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Tested before trailing characters are, so "99999999999999999999x" is out of range while "12x"
  // is a syntax error.
  if (ec == std::errc::result_out_of_range) return rangeError(s);
  if (ec != std::errc() || ptr != s.data() + s.size()) return syntaxError(s);
  return v;
}

absl::StatusOr<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  // from_chars takes no leading plus sign.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    // Without this check "+-5" would lose its plus sign and be read as -5.
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) return syntaxError(s);
  }
  if (body.empty()) return syntaxError(s);
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) return rangeError(s);
  if (ec != std::errc() || ptr != body.data() + body.size()) return syntaxError(s);
  return v;
}

absl::StatusOr<double> ParseFloatIn(std::string_view s, double lo, double hi) {
  auto v = ParseFloat(s);
  if (!v.ok()) return v;
  // Comparisons with NaN are false, so the negated form refuses NaN as well.
  if (!(*v >= lo && *v < hi)) return rangeError(s);
  return v;
}

}  // namespace agent::sys
