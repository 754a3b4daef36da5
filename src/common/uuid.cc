/*
 * Draws random UUIDs with libuuid, whose text form NewUUID returns, and checks such text character
 * by character without parsing it.
 */
#include "src/common/uuid.h"

#include <uuid.h>

namespace agent::common {

std::string NewUUID() {
  uuid_t raw;
  uuid_generate_random(raw);
  // Room for 36 characters and the NUL that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

bool IsUUIDv4(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Version nibble 4; variant bits 10xx (8, 9, a, b).
  if (s[14] != '4') return false;
  char v = s[19];
  return v == '8' || v == '9' || v == 'a' || v == 'b';
}

}  // namespace agent::common
