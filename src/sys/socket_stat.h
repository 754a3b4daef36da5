// The TCP socket summary: how many sockets are established, in TIME-WAIT and in CLOSE-WAIT, from
// the output of a shell pipeline over `ss`. Thread-safe (no shared state; one child per call).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::sys {

// The command the summary runs through "sh -c".
inline constexpr std::string_view kSocketStatCmd =
    "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";

using SocketSummary = std::map<std::string, double>;

// Parses "STATE COUNT" lines. Always holds "ESTAB", "TIME-WAIT" and "CLOSE-WAIT" (0 unless
// reported); other states are ignored, a count that does not parse is 0, a later line for the
// same state wins, a matching line with fewer than two fields is skipped.
SocketSummary ParseSocketStatSummary(std::string_view text);

// Runs `command` (the real one by default) in a process group of its own with `timeout`. On a
// time-out the group is killed, the time-out is logged and the output captured so far is parsed;
// a failed run is logged and returned as the error.
absl::StatusOr<SocketSummary> SocketStatSummary(
    std::string_view command = kSocketStatCmd,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

}  // namespace agent::sys
