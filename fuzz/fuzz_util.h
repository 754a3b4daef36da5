// Helpers shared by the fuzz targets: an invariant check that ends the run with a message (so
// libFuzzer keeps the input as a crash), and the input split into a selector byte and the text.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "absl/strings/ascii.h"

namespace agent::fuzz {

// Ends the process when `cond` is false; libFuzzer records the input that led here.
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The first byte chooses among `choices` parsers; the rest is the text they get.
struct Selected {
  size_t choice = 0;
  std::string_view text;
};
inline Selected Select(const uint8_t* data, size_t size, size_t choices) {
  if (size == 0) return {0, {}};
  return {static_cast<size_t>(data[0]) % choices, AsText(data + 1, size - 1)};
}

// Whether `text` holds `word` (lower case) in any letter case.
inline bool HoldsFolded(std::string_view text, std::string_view word) {
  return absl::AsciiStrToLower(std::string(text)).find(word) != std::string::npos;
}

// Whether a number read from `text` may be NaN: only when the text spells one.
inline bool MaySpellNaN(std::string_view text) { return HoldsFolded(text, "nan"); }
// Whether a number read from `text` may be infinite: when the text spells it, or holds an
// exponent or enough digits to overflow a double.
inline bool MaySpellNonFinite(std::string_view text) {
  return MaySpellNaN(text) || HoldsFolded(text, "inf") || HoldsFolded(text, "e") ||
         text.size() > 300;
}

}  // namespace agent::fuzz
