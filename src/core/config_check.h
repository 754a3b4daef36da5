// The configuration check of `agent -t`: the file is loaded and validated by the same code that
// start-up runs, plus the start-up rule on the log's file-name prefix; nothing is started.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "src/core/config.h"

namespace agent::core {

// The only log file-name prefix with which the agent starts.
inline constexpr std::string_view kRequiredLogPrefix = "agent";

// Why start-up would not get past the log set-up with the prefix `prefix` (the effective one,
// after the default for an empty text), naming the key; empty when `prefix` is the required one.
std::string LogPrefixProblem(std::string_view prefix);

// Loads `path` as start-up does (publishing it as the current record) and checks what start-up
// would refuse. The error text names the file and the offending key.
absl::Status CheckConfigFile(const std::string& path);

// `agent -t`: prints "configuration ok" to standard output and returns 0, or prints the error to
// standard error and returns 1.
int TestConfigCommand(const std::string& path);

}  // namespace agent::core
