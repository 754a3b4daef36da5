// Session identifiers: random version-4 UUIDs in canonical text form (36 characters, lower-case
// hex in 8-4-4-4-12 groups). Thread-safe: every call draws fresh random bytes.
#pragma once

#include <string>
#include <string_view>

namespace agent::common {

// A new random version-4 UUID, for example "3f1c2a9e-5b7d-4e0a-9c3b-1d2e3f405162".
std::string NewUUID();

// True when `s` is a version-4 UUID (RFC 4122 variant) in lower-case canonical text form.
bool IsUUIDv4(std::string_view s);

}  // namespace agent::common
