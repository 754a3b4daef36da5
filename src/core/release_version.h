// The kernel release text the agent records once at start-up (the release field of the kernel's
// system identification, up to its first NUL byte, at most 65 bytes). The self-limits step writes
// it; the disk I/O reader reads it to tell which /proc/diskstats layout the kernel writes.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace agent::core {

// The recorded release text; empty until SetReleaseVersion is called.
std::string ReleaseVersion();
// Records `release` (cut at its first NUL byte and to 65 bytes).
void SetReleaseVersion(std::string_view release);

}  // namespace agent::core
