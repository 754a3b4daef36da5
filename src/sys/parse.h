// Small parsing helpers shared by the readers: white-space fields, lines of an in-memory file, and
// strict decimal numbers whose errors read like the rest of the agent's log lines. Pure functions;
// thread-safe.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::sys {

// Splits `line` at runs of white space (blank, tab, CR, LF, VT, FF) into `out` (cleared first).
void SplitFields(std::string_view line, std::vector<std::string_view>& out);

// Calls fn(line) for each line of `text` without its line end ("\n" or "\r\n"); a last line
// without a line end counts, an empty text has no lines.
template <typename F>
void ForEachLine(std::string_view text, F&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// An unsigned decimal 64-bit number, the whole text, no sign.
// Errors: `parsing "x": invalid syntax`, `parsing "x": value out of range`.
absl::StatusOr<uint64_t> ParseUint(std::string_view s);
// A floating number, the whole text (an optional sign, decimal or exponent form, inf, nan).
absl::StatusOr<double> ParseFloat(std::string_view s);

}  // namespace agent::sys
