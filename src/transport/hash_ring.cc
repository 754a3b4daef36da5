/*
 * Places texts on a CRC-32 circle. Add keeps the hash-to-owner map and the sorted hash list in
 * step, and Get needs both to agree.
 */
#include "src/transport/hash_ring.h"

#include <zlib.h>

#include <algorithm>

#include "absl/status/status.h"

namespace agent::transport {

uint32_t Crc32(std::string_view text) {
  // zlib takes a uInt length; member and key texts are short addresses.
  uLong c = crc32(0L, Z_NULL, 0);
  c = crc32(c, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  return static_cast<uint32_t>(c);
}

void HashRing::Add(const std::string& member) {
  for (int i = 0; i < kPointsPerMember; ++i) {
    uint32_t h = Crc32(std::to_string(i) + member);
    auto [it, inserted] = owner_.insert_or_assign(h, member);
    (void)it;
    // A hash already present only changes owner above; inserting it again would break the list's
    // uniqueness.
    if (inserted) sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), h), h);
  }
}

absl::StatusOr<std::string> HashRing::Get(std::string_view key) const {
  if (sorted_.empty()) return absl::UnavailableError("empty circle");
  uint32_t h = Crc32(key);
  auto it = std::upper_bound(sorted_.begin(), sorted_.end(), h);
  // With points 10 and 20, a key hash of 20 finds nothing greater and wraps to 10.
  if (it == sorted_.end()) it = sorted_.begin();
  return owner_.at(*it);
}

}  // namespace agent::transport
