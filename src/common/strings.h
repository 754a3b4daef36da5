// Bridges between std::string_view, which the agent uses throughout, and absl::string_view, which
// absl's string helpers (StrSplit, StripAsciiWhitespace, EqualsIgnoreCase, ...) take and return.
// The absl build in use has a string_view class of its own, so the two do not convert by
// themselves; these views share the characters, nothing is copied. Thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "absl/strings/ascii.h"
#include "absl/strings/string_view.h"

namespace agent::common {

inline absl::string_view AbslView(std::string_view s) { return {s.data(), s.size()}; }
inline std::string_view StdView(absl::string_view s) { return {s.data(), s.size()}; }

// An absl::StrSplit delimiter: any one ASCII white-space character (blank, tab, CR, LF, VT, FF).
// absl::ByAnyChar(" \t\r\n\v\f") splits the same, but builds a lookup table on every search,
// which made splitting /proc/stat nine times slower.
struct ByAsciiWhitespace {
  absl::string_view Find(absl::string_view text, size_t pos) const {
    for (size_t i = pos; i < text.size(); ++i) {
      if (absl::ascii_isspace(static_cast<unsigned char>(text[i]))) return text.substr(i, 1);
    }
    return absl::string_view(text.data() + text.size(), 0);
  }
};

}  // namespace agent::common
