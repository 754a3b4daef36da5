// Child processes with a time limit: the one way the agent runs external programs. A child is
// started in a process group of its own with its output captured in memory; the time-limited wait
// kills the whole group with SIGKILL on expiry and always reaps the child. No descriptor of the
// agent leaks into a child, and every descriptor opened here is closed on every path.
//
// Every wait happens on one loop thread shared by all children (epoll over each child's pidfd and
// output pipes, each wait's time limit a deadline of that loop): a child that runs for hours holds
// no thread. The loop is the process's only reaper. Once AdoptOrphans made the agent a child
// subreaper, descendants whose parent died are reparented to the agent; the loop ends those that
// belong to no running child's process group or session each time a child ends, and reaps them.
//
// Resource limits and control-group membership are set up in the child between fork and exec, so
// no instruction of the program runs outside them. Every live child's process group is kept in a
// process-wide list until the child is reaped, so that the agent can end them all when it stops.
//
// Thread-safety: one Cmd belongs to one task at a time; different Cmds may run concurrently.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::common {

// The runner's log lines go through this hook, because this folder sits below the agent's log.
// `level` uses the log's numbering (3 warning, 4 error). The default writes to standard error;
// the entry point points it at the agent's log. Thread-safe.
using CmdLogFn = std::function<void(int level, const std::string& message)>;
void SetCmdLogger(CmdLogFn fn);

// The exit status of a child that could not be set up before exec (a control group it could not
// join, a resource limit it could not set); Start reports the reason itself.
inline constexpr int kChildSetupFailedStatus = 125;
// How far the hard CPU limit lies above the soft one: the child gets SIGXCPU at the soft limit
// and SIGKILL here when it ignores that signal.
inline constexpr int64_t kCpuHardGraceSeconds = 2;

// Resource limits set in the child before exec; 0 leaves the agent's own limit in place. A limit
// above the agent's hard limit is lowered to it (an unprivileged process cannot raise it).
struct ChildLimits {
  int64_t cpu_seconds = 0;    // RLIMIT_CPU: soft limit; the hard one kCpuHardGraceSeconds above
  int64_t address_space = 0;  // RLIMIT_AS, bytes
  int64_t open_files = 0;     // RLIMIT_NOFILE, soft and hard
};

// Sends SIGKILL to the process group of every child started and not yet reaped, and makes every
// later Start fail: nothing the agent started outlives it. For the agent's stop path. Returns the
// number of groups signalled.
int KillLiveChildren();
// Makes the agent the reaper of its descendants' orphans (prctl PR_SET_CHILD_SUBREAPER), so that
// a child's `setsid` descendant cannot outlive its run (see the file comment). Called at start.
absl::Status AdoptOrphans();
// After KillLiveChildren: ends every orphan left and waits, at most `limit`, until the loop has
// reaped every child and orphan. False when something was left at the limit.
bool EndOrphansWithin(std::chrono::milliseconds limit);
// Lets children start again after KillLiveChildren (tests).
void AllowChildrenForTest();

struct CmdRunResult;
class Cmd;
class ChildLoop;
CmdRunResult CmdRunWithTimeout(Cmd& cmd, std::chrono::milliseconds timeout, int64_t jobid);

// One child process. Fill the public fields, then Start(); then wait with CmdRunWithTimeout.
class Cmd {
 public:
  // `program` is looked up on PATH when it holds no "/"; `args` follow it in the child's argv.
  Cmd(std::string program, std::vector<std::string> args);
  // A child still running when its Cmd is destroyed is killed as a group and reaped.
  ~Cmd();
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;

  bool capture_stdout = true;   // otherwise the null device
  bool capture_stderr = false;  // otherwise the null device
  // The most bytes kept of each captured stream; 0 keeps everything. A child that writes more
  // fails its wait: its group is killed and the bytes up to the limit stay readable. Output is
  // read through one fixed buffer and a kept stream never holds more room than this limit.
  size_t max_output = 0;
  // Limits set in the child before exec.
  ChildLimits limits;
  // Files the child writes "0" into before exec (the "cgroup.procs" files of the control groups
  // it joins). A file that cannot be written fails the start: no child runs outside its groups.
  std::vector<std::string> join_groups;

  // Starts the child: standard input is the null device, it leads a new process group, signal
  // dispositions and mask are reset, then it joins `join_groups` and takes `limits`. A failure
  // (including one of those set-up steps, reported with its reason after the child was reaped) is
  // returned and also kept, so that CmdRunWithTimeout reports the child as failed.
  absl::Status Start();

  // The program path as resolved on PATH (the program text itself when not found).
  const std::string& Path() const { return path_; }
  pid_t Pid() const { return pid_; }
  const std::string& Stdout() const { return stdout_; }
  const std::string& Stderr() const { return stderr_; }
  // True once a captured stream passed max_output.
  bool OutputOverflowed() const { return overflowed_ != nullptr; }
  // Bytes read from the captured streams and not kept (past max_output).
  size_t Discarded() const { return discarded_; }

 private:
  friend class ChildLoop;

  // Reads whatever the pipes hold now without blocking; closes a pipe at its end.
  void drainPipes();
  // Closes one pipe, first taking it off the loop's epoll set when it is there.
  void closePipe(int& fd);
  void closePipes();
  // Kills the group and reaps the child without bounding the wait (destructor only).
  void killAndReap();

  std::string program_;
  std::vector<std::string> args_;
  std::string path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  absl::Status start_error_ = absl::FailedPreconditionError("exec: not started");
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string stdout_;
  std::string stderr_;
  const char* overflowed_ = nullptr;  // the name of the stream that passed max_output
  size_t discarded_ = 0;
  int epoll_fd_ = -1;  // the loop's epoll set while the pipes are in it
};

// The outcome of a time-limited wait. `error` is set when the child could not start, exited with
// a status other than 0 or died of a signal ("exit status 1", "signal: killed"), when a captured
// stream passed the command's max_output ("stdout over 16 bytes"; the group is killed), or when
// the kill after a time-out failed. `killed` is true when the time limit passed. `signal` is the
// signal that ended the child (SIGXCPU at its CPU limit, SIGKILL at the time limit or at the hard
// CPU limit, ...), 0 when it exited or was not reaped; `exit_code` its exit status, -1 when it did
// not exit. `cpu` is the processor time (user and system) the child itself used.
struct CmdRunResult {
  absl::Status error;
  bool killed = false;
  int signal = 0;
  int exit_code = -1;
  std::chrono::microseconds cpu{0};
};

// Waits for the started `cmd` for at most `timeout`, collecting its output meanwhile. On expiry
// logs the time-out warning with `jobid`, sends SIGKILL to the child's whole process group and
// reaps the child; the output captured until then stays in `cmd`. A killed child that is not gone
// within a few seconds (stuck in the kernel) is reaped later by the loop, without its status.
CmdRunResult CmdRunWithTimeout(Cmd& cmd, std::chrono::milliseconds timeout, int64_t jobid);

// The same wait without holding the caller: returns at once and calls `done` with the outcome when
// the child ended (on the loop thread: `done` must be short and never block, so hand longer work
// to a pool). `cmd` must stay alive and untouched until then.
void WatchChild(Cmd& cmd, std::chrono::milliseconds timeout, int64_t jobid,
                std::function<void(CmdRunResult)> done);

// Runs `command` through "sh -c" with a 3-second limit and returns its standard output.
// Time-out: "[sys][getCmdOutBytes] exec cmd timeout, killed."; any other failure (including a
// status other than 0): "[sys][getCmdOutBytes] exec cmd failed, error.". Both are logged with the
// command. `timeout` is a parameter for tests only.
absl::StatusOr<std::string> getCmdOutBytes(
    std::string_view command, std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace agent::common
