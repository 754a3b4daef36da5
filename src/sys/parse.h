// Small parsing helpers shared by the readers: white-space fields, lines of an in-memory file, and
// strict decimal numbers whose errors read like the rest of the agent's log lines. Pure functions;
// thread-safe.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "src/common/strings.h"

namespace agent::sys {

// Splits `line` at runs of white space (blank, tab, CR, LF, VT, FF) into `out` (cleared first).
void SplitFields(std::string_view line, std::vector<std::string_view>& out);

// Calls fn(line) for each line of `text` without its line end ("\n" or "\r\n"); a last line
// without a line end counts, an empty text has no lines.
template <typename F>
void ForEachLine(std::string_view text, F&& fn) {
  if (text.empty()) return;
  // The piece after a final line end is not a line.
  if (text.back() == '\n') text.remove_suffix(1);
  for (absl::string_view line : absl::StrSplit(common::AbslView(text), '\n')) {
    absl::ConsumeSuffix(&line, "\r");
    fn(common::StdView(line));
  }
}

// An unsigned decimal 64-bit number, the whole text, no sign.
// Errors: `parsing "x": invalid syntax`, `parsing "x": value out of range`.
absl::StatusOr<uint64_t> ParseUint(std::string_view s);
// A floating number, the whole text (an optional sign, decimal or exponent form, inf, nan).
absl::StatusOr<double> ParseFloat(std::string_view s);
// A floating number as ParseFloat reads it, in [lo, hi): one that is not (NaN included) is
// `parsing "x": value out of range`. For numbers converted to an integer type afterwards, where a
// value outside the type's range is undefined.
absl::StatusOr<double> ParseFloatIn(std::string_view s, double lo, double hi);

}  // namespace agent::sys
