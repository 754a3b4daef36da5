// One shell pipeline run through "sh -c" in a process group of its own with a time limit and a
// random job number (0 to 999), through the agent's time-limited runner. The caller logs the
// outcome with its own lines. Thread-safe (one child per call).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace agent::sys {

struct ShellRun {
  std::string out;      // standard output captured (also after a time-out)
  absl::Status error;   // could not start, exited with a status other than 0, or was killed
  bool killed = false;  // the time limit passed and the group was killed
};

ShellRun RunShell(std::string_view command, std::chrono::milliseconds timeout);

}  // namespace agent::sys
