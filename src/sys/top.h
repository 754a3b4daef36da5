// The five busiest processes as `top` lists them, each with its open descriptor count, through
// shell pipelines run with a 5-second limit each. Thread-safe (no shared state).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::sys {

// The pipeline Top runs.
inline constexpr std::string_view kTopCmd = "top -bn1|head -20";

// One process line of `top`.
struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;  // command name
  std::string User;
  double Cpu = 0;   // percent
  double Mem = 0;   // percent
  double File = 0;  // lines of `ls -f` of the descriptor folder: descriptors + 2 ("." and "..")
};

// Runs `top` and returns up to five entries from the five process lines after the header (the
// first line holding "PID USER"): a line with fewer than 12 fields, or whose twelfth field is
// "top", is skipped without counting; a line whose descriptor count cannot be taken or whose
// numbers do not parse counts and is skipped. A time-out uses the output captured; a failed run
// is logged and returned.
// What reading `top` output needs of the system besides the text itself.
struct TopProbes {
  // The output of `ls -f` of the descriptor folder of process `pid` (decimal digits: a pid field
  // that is no pid number is reported to badNumber and never asked about), or the error of that
  // run.
  std::function<absl::StatusOr<std::string>(std::string_view pid)> fdList;
  // The full name of process `pid` for a `name` cut with a trailing "+".
  std::function<std::string(std::string name, uint32_t pid)> fullName;
  // Told the parse error of a number that made a line skipped.
  std::function<void(const absl::Status&)> badNumber;
};

// The entries of `top` output as Top takes them (see there), with the descriptor counts and full
// names taken, and number errors reported, through `probes`. Logs nothing itself.
std::vector<TopUsage> ParseTopOutput(std::string_view output, const TopProbes& probes);

absl::StatusOr<std::vector<TopUsage>> Top(
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The full name of the process `pid` (the "Name:" line of its status) for a name `top` cut with a
// trailing "+"; `name` itself when the lookup fails or gives nothing.
std::string postProcessName(std::string name, uint32_t pid,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace agent::sys
