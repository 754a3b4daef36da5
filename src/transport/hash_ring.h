// Consistent-hash ring over text members (heartbeat server addresses), keyed by a host's address.
// Each member owns 20 points hashed with CRC-32 (IEEE); a key belongs to the owner of the first
// point strictly above the key's hash, wrapping to the lowest point.
// Thread-safety: build it on one thread, then any number of threads may call Get.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::transport {

// CRC-32 of `text` with the IEEE 802.3 polynomial (zlib's crc32).
uint32_t Crc32(std::string_view text);

class HashRing {
 public:
  static constexpr int kPointsPerMember = 20;

  // Adds the points of `member`: point i hashes the decimal digits of i followed by the member
  // text. A point whose hash an earlier point already took now belongs to `member`.
  void Add(const std::string& member);

  // The member owning `key`; "empty circle" when the ring has no points.
  absl::StatusOr<std::string> Get(std::string_view key) const;

  size_t points() const { return sorted_.size(); }

 private:
  std::unordered_map<uint32_t, std::string> owner_;
  std::vector<uint32_t> sorted_;  // ascending, unique
};

}  // namespace agent::transport
