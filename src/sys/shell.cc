#include "src/sys/shell.h"

#include "src/common/cmd.h"
#include "src/common/random.h"

namespace agent::sys {

ShellRun RunShell(std::string_view command, std::chrono::milliseconds timeout) {
  common::Cmd cmd("sh", {"-c", std::string(command)});
  (void)cmd.Start();  // a start failure comes back from the wait
  common::CmdRunResult r = common::CmdRunWithTimeout(cmd, timeout, common::RandInt(1000));
  return ShellRun{cmd.Stdout(), r.error, r.killed};
}

}  // namespace agent::sys
