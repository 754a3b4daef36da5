/*
 * Walks the text up to the byte limit, one byte at a time for ASCII and one whole sequence at a
 * time for UTF-8. Where the walk stopped, compared with the full size, decides whether the length
 * note follows.
 */
#include "src/common/log_quote.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "src/common/json.h"

namespace agent::common {

std::string QuoteForLog(std::string_view text, size_t max) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), max) + 2);
  out.push_back('"');
  size_t i = 0;
  const size_t end = std::min(text.size(), max);
  while (i < end) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Measured against the whole text, not the part within the limit, so a valid sequence that
      // straddles the limit is left out below instead of being escaped as broken bytes.
      const size_t n = Utf8SeqLen(text.substr(i));
      if (n == 0) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
        ++i;
        continue;
      }
      if (i + n > end) break;
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  if (i < text.size()) absl::StrAppend(&out, "... (", text.size(), " bytes)");
  return out;
}

}  // namespace agent::common
