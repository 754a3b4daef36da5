// Bridges between std::string_view, which the agent uses throughout, and absl::string_view, which
// absl's string helpers (StrSplit, StripAsciiWhitespace, EqualsIgnoreCase, ...) take and return.
// The absl build in use has a string_view class of its own, so the two do not convert by
// themselves; these views share the characters, nothing is copied. Thread-safe.
#pragma once

#include <string_view>

#include "absl/strings/string_view.h"

namespace agent::common {

inline absl::string_view AbslView(std::string_view s) { return {s.data(), s.size()}; }
inline std::string_view StdView(absl::string_view s) { return {s.data(), s.size()}; }

}  // namespace agent::common
