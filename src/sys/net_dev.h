// /proc/net/dev and /sys/class/net/<name>/speed: the cumulative traffic counters of each network
// interface and its link utilisation. A pure parser over the file's text (the link speeds come
// from a function the caller supplies) and a reader under a file-system root. Neither logs.
// Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "src/common/clock.h"
#include "src/common/mono_clock.h"
#include "src/sys/fs_root.h"

namespace agent::sys {

inline constexpr std::string_view kProcNetDev = "proc/net/dev";

// The speed file of interface `name` relative to the root: "sys/class/net/<name>/speed".
std::string NetSpeedPath(std::string_view name);

// One interface in one reading.
struct NetIf {
  std::string Iface;
  // The sixteen counters of the interface's line, in file order.
  int64_t InBytes = 0;
  int64_t InPackages = 0;
  int64_t InErrors = 0;
  int64_t InDropped = 0;
  int64_t InFifoErrs = 0;
  int64_t InFrameErrs = 0;
  int64_t InCompressed = 0;
  int64_t InMulticast = 0;
  int64_t OutBytes = 0;
  int64_t OutPackages = 0;
  int64_t OutErrors = 0;
  int64_t OutDropped = 0;
  int64_t OutFifoErrs = 0;
  int64_t OutCollisions = 0;
  int64_t OutCarrierErrs = 0;
  int64_t OutCompressed = 0;
  // In plus out of the same kind.
  int64_t TotalBytes = 0;
  int64_t TotalPackages = 0;
  int64_t TotalErrors = 0;
  int64_t TotalDropped = 0;
  // The cumulative byte counters as a percentage of one second of link capacity; 0 when the link
  // speed is unknown.
  double InPercent = 0;
  double OutPercent = 0;
  // When the interface's line was read, on the wall clock.
  common::TimePoint TS;
  // The same moment on the monotonic clock: windows between readings are measured on it, so a
  // step of the wall clock cannot shorten, lengthen or reverse them.
  common::MonoClock::time_point Mono;

  bool operator==(const NetIf&) const = default;
};

// The link speed of an interface in Mbit/s, or nothing when it cannot be told.
using LinkSpeedFn = std::function<std::optional<int64_t>(std::string_view name)>;

// The link speed in a speed file's text: the trimmed text as a signed decimal number; nothing
// when it does not parse, and nothing for 0 or a negative value (the kernel reports -1 for links
// whose speed it cannot tell, such as virtual ones).
std::optional<int64_t> ParseLinkSpeed(std::string_view text);

// The interfaces of /proc/net/dev text, in file order. A line without ":" (the headers) is
// skipped; the name is the text before the first ":" with white space trimmed. With a non-empty
// `prefixes` only names beginning with one of them are read. A line whose rest has other than 16
// fields, or whose packets received and packets sent are both "0", is skipped. A counter that is
// not a signed decimal 64-bit number counts as 0. Percentages use speed(name); TS is
// common::Now() and Mono is mono.Now() when the line is done.
std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& prefixes,
                               const LinkSpeedFn& speed,
                               const common::MonoClock& mono = common::RealMonoClock());

// Reads `root`/proc/net/dev and each read interface's speed file under `root`; a speed file that
// cannot be read means the speed is unknown. Errors: the file cannot be read.
absl::StatusOr<std::vector<NetIf>> NetIfs(const std::vector<std::string>& prefixes,
                                          const FsRoot& root = FsRoot(),
                                          const common::MonoClock& mono = common::RealMonoClock());

}  // namespace agent::sys
