// The configuration check of `agent -t`: the file is loaded and validated by the same code that
// start-up runs, plus the start-up rule on the log's file-name prefix and the settings that
// start-up takes without complaint but that do not do what they say (an unknown level name, a
// list pattern that never matches, a key that names no setting); nothing is started.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "src/core/config.h"

namespace agent::core {

// The only log file-name prefix with which the agent starts.
inline constexpr std::string_view kRequiredLogPrefix = "agent";

// Why start-up would not get past the log set-up with the prefix `prefix` (the effective one,
// after the default for an empty text), naming the key; empty when `prefix` is the required one.
std::string LogPrefixProblem(std::string_view prefix);

// One finding of the check, a whole line naming the file and the key.
struct ConfigProblem {
  bool warning = false;  // a key the agent ignores; an error otherwise
  std::string text;
};

// Loads `path` as start-up does (publishing it as the current record) and returns what is wrong
// with it: the load failure alone when it cannot be loaded; otherwise, in this order, a log
// prefix start-up refuses, a `log.loglevel` that is not a level name (the log would run at INFO),
// every pattern of the disk collectors' lists that does not compile (it would never match), and,
// as warnings, the keys that name no setting.
std::vector<ConfigProblem> CheckConfigFile(const std::string& path);

// `agent -t`: prints "configuration ok" to standard output and returns 0, or prints every problem
// to standard error, one a line, and returns 1 (warnings included).
int TestConfigCommand(const std::string& path);

}  // namespace agent::core
