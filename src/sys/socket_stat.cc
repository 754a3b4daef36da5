/*
 * Runs a shell pipeline under a time limit and turns its "STATE COUNT" output into a map of
 * counts. SocketStatSummary starts the child, waits through the common runner, logs a time-out or
 * a failure, and hands the captured output to ParseSocketStatSummary.
 */
#include "src/sys/socket_stat.h"

#include <vector>

#include "src/common/cmd.h"
#include "src/common/random.h"
#include "src/core/log.h"
#include "src/sys/parse.h"

namespace agent::sys {

SocketSummary ParseSocketStatSummary(std::string_view text) {
  // Seeded with zeros because a pipeline that counts the states it sees prints no line for a state
  // without sockets.
  SocketSummary m{{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}};
  static constexpr std::string_view kStates[] = {"ESTAB", "TIME-WAIT", "CLOSE-WAIT"};
  std::vector<std::string_view> fields;
  ForEachLine(text, [&](std::string_view line) {
    for (std::string_view state : kStates) {
      if (!line.starts_with(state)) continue;
      SplitFields(line, fields);
      if (fields.size() < 2) return;
      auto v = ParseFloat(fields[1]);
      m[std::string(state)] = v.ok() ? *v : 0;
      // Leaves the lambda, so it ends the work on this line and not the whole parse.
      return;
    }
  });
  return m;
}

absl::StatusOr<SocketSummary> SocketStatSummary(std::string_view command,
                                                std::chrono::milliseconds timeout) {
  common::Cmd cmd("sh", {"-c", std::string(command)});
  (void)cmd.Start();  // a start failure comes back from the wait
  common::CmdRunResult r = common::CmdRunWithTimeout(cmd, timeout, common::RandInt(1000));
  // Logs without returning: the check of r.error below decides whether the captured output is
  // parsed.
  if (r.killed) {
    core::ERRORF("[sys][SocketStatSummary] exec cmd:%s timeout, killed", command);
  }
  if (!r.error.ok()) {
    core::ERRORF("[sys][SocketStatSummary] exec cmd:%s failed, error:%s", command, r.error);
    return r.error;
  }
  return ParseSocketStatSummary(cmd.Stdout());
}

}  // namespace agent::sys
