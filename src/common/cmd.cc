#include "src/common/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

#include <fmt/printf.h>

#include "absl/base/attributes.h"
#include "absl/base/thread_annotations.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "src/common/random.h"

extern char** environ;

namespace agent::common {
namespace {

constexpr int kLevelWarn = 3;
constexpr int kLevelError = 4;

ABSL_CONST_INIT absl::Mutex gLogMu(absl::kConstInit);
CmdLogFn gLog ABSL_GUARDED_BY(gLogMu);  // empty means standard error

void cmdLog(int level, const std::string& message) {
  CmdLogFn fn;
  {
    absl::MutexLock lk(&gLogMu);
    fn = gLog;
  }
  if (fn) {
    fn(level, message);
  } else {
    std::fprintf(stderr, "%s%s", message.c_str(),
                 (!message.empty() && message.back() == '\n') ? "" : "\n");
  }
}

std::string errnoText(int err) { return strerror(err); }

// PATH lookup of a program name without "/"; empty when nothing executable is found.
std::string lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env = ::getenv("PATH");
  const char* path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  // An empty entry is the working directory.
  for (absl::string_view dir : absl::StrSplit(path, ':')) {
    std::string candidate = dir.empty() ? program : absl::StrCat(dir, "/", program);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// A pipe whose read end (the agent's side) does not block; both ends close on exec.
absl::Status makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return absl::ErrnoToStatus(errno, "pipe");
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return absl::OkStatus();
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what `fd` holds now into `out`; closes it at end of input or on a hard error. With a
// `cap` above 0, keeps at most `cap` bytes and returns false (leaving the pipe open and unread)
// once the stream brought more.
bool readAvailable(int& fd, std::string& out, size_t cap) {
  char buf[16384];
  while (fd >= 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t got = static_cast<size_t>(n);
      if (cap > 0 && got > cap - out.size()) {
        out.append(buf, cap - out.size());
        return false;
      }
      out.append(buf, got);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    closeFd(fd);  // end of input or a read error
  }
  return true;
}

absl::Status waitStatusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return absl::OkStatus();
    return absl::UnknownError("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    return absl::UnknownError("signal: " + absl::AsciiStrToLower(strsignal(WTERMSIG(status))));
  }
  return absl::UnknownError("wait status " + std::to_string(status));
}

// Blocks until `pid` can be reaped, for at most `limit`; returns true when it was reaped.
bool reapWithin(pid_t pid, int pidfd, std::chrono::milliseconds limit, int* status) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // ECHILD: nothing left to reap
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd >= 0) {
      struct pollfd p = {pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

// Reaps a killed child within a few seconds; a child stuck in an uninterruptible wait is reaped in
// the background instead of holding the caller past its limit. True when reaped here.
bool reapOrHandOff(pid_t pid, int pidfd) {
  int status = 0;
  if (reapWithin(pid, pidfd, std::chrono::seconds(5), &status)) return true;
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return false;
}

}  // namespace

void SetCmdLogger(CmdLogFn fn) {
  absl::MutexLock lk(&gLogMu);
  gLog = std::move(fn);
}

Cmd::Cmd(std::string program, std::vector<std::string> args)
    : program_(std::move(program)), args_(std::move(args)) {}

Cmd::~Cmd() {
  if (pid_ > 0 && !reaped_) killAndReap();
  closePipes();
}

void Cmd::closePipes() {
  closeFd(out_fd_);
  closeFd(err_fd_);
}

void Cmd::drainPipes() {
  if (overflowed_ != nullptr) return;
  if (!readAvailable(out_fd_, stdout_, max_output)) {
    overflowed_ = "stdout";
  } else if (!readAvailable(err_fd_, stderr_, max_output)) {
    overflowed_ = "stderr";
  }
}

void Cmd::killAndReap() {
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

absl::Status Cmd::Start() {
  if (pid_ > 0) return start_error_ = absl::FailedPreconditionError("exec: already started");
  path_ = lookPath(program_);
  if (path_.empty()) {
    path_ = program_;
    return start_error_ = absl::NotFoundError("exec: \"" + program_ +
                                              "\": executable file not found in $PATH");
  }

  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (capture_stdout) {
    if (auto s = makePipe(out); !s.ok()) return start_error_ = s;
  }
  if (capture_stderr) {
    if (auto s = makePipe(err); !s.ok()) {
      closeFd(out[0]);
      closeFd(out[1]);
      return start_error_ = s;
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture_stdout) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (capture_stderr) {
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors opened elsewhere without close-on-exec must not reach the child either.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig :
       {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGPROF}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  argv.reserve(args_.size() + 2);
  argv.push_back(program_.data());
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path_.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  closeFd(out[1]);
  closeFd(err[1]);
  if (rc != 0) {
    closeFd(out[0]);
    closeFd(err[0]);
    return start_error_ = absl::ErrnoToStatus(rc, "fork/exec " + path_);
  }
  pid_ = pid;
  out_fd_ = out[0];
  err_fd_ = err[0];
  start_error_ = absl::OkStatus();
  return start_error_;
}

CmdRunResult CmdRunWithTimeout(Cmd& cmd, std::chrono::milliseconds timeout, int64_t jobid) {
  if (!cmd.start_error_.ok()) return {cmd.start_error_, false};
  if (cmd.reaped_) return {absl::FailedPreconditionError("exec: Wait was already called"), false};

  const pid_t pid = cmd.pid_;
  // -1 on kernels without pidfd: the loop then polls in short steps.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  CmdRunResult result;

  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      cmd.reaped_ = true;
      // Whatever the child wrote before it ended is in the pipes now; a descendant left running in
      // the background may keep them open, so take what is there and stop reading.
      cmd.drainPipes();
      cmd.closePipes();
      result.error = r == pid ? waitStatusError(status) : absl::ErrnoToStatus(ECHILD, "wait");
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.killed = true;
      break;
    }

    struct pollfd fds[3];
    nfds_t n = 0;
    if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    if (cmd.out_fd_ >= 0) fds[n++] = {cmd.out_fd_, POLLIN, 0};
    if (cmd.err_fd_ >= 0) fds[n++] = {cmd.err_fd_, POLLIN, 0};
    int wait_ms = static_cast<int>(left.count()) + 1;
    if (pidfd < 0) wait_ms = std::min(wait_ms, 5);
    ::poll(fds, n, wait_ms);
    cmd.drainPipes();
    if (cmd.overflowed_ != nullptr) break;
  }

  if (cmd.overflowed_ != nullptr && !cmd.reaped_) {
    // More output than the caller keeps: the child would block on the full pipe, so it ends here.
    ::kill(-pid, SIGKILL);
    reapOrHandOff(pid, pidfd);
    cmd.reaped_ = true;
    cmd.closePipes();
  }
  if (cmd.overflowed_ != nullptr) {
    result.error = absl::ResourceExhaustedError(
        fmt::sprintf("%s over %d bytes", cmd.overflowed_, cmd.max_output));
  }

  if (result.killed) {
    cmdLog(kLevelWarn, fmt::sprintf("[plugins][CmdRunWithTimeout] timeout, process:%s will be "
                                    "killed,jobid:%d",
                                    cmd.path_, jobid));
    cmd.drainPipes();
    if (::kill(-pid, SIGKILL) != 0) {
      std::string e = errnoText(errno);
      cmdLog(kLevelError,
             fmt::sprintf("[plugins][CmdRunWithTimeout] kill process:%s failed, error:%s,jobid:%d",
                          cmd.path_, e, jobid));
      result.error = absl::InternalError(e);
    }
    if (reapOrHandOff(pid, pidfd)) cmd.drainPipes();
    cmd.reaped_ = true;
    cmd.closePipes();
  }
  if (pidfd >= 0) ::close(pidfd);
  return result;
}

absl::StatusOr<std::string> getCmdOutBytes(std::string_view command,
                                           std::chrono::milliseconds timeout) {
  int64_t jobid = RandInt(1000);
  Cmd cmd("sh", {"-c", std::string(command)});
  (void)cmd.Start();  // a start failure comes back from the wait
  CmdRunResult r = CmdRunWithTimeout(cmd, timeout, jobid);
  if (r.killed) {
    cmdLog(kLevelError,
           fmt::sprintf("[sys][getCmdOutBytes] exec cmd:%s timeout, killed", std::string(command)));
    return absl::DeadlineExceededError("[sys][getCmdOutBytes] exec cmd timeout, killed.");
  }
  if (!r.error.ok()) {
    cmdLog(kLevelError, fmt::sprintf("[sys][getCmdOutBytes] exec cmd:%s failed, error:%s",
                                     std::string(command), std::string(r.error.message())));
    return absl::UnknownError("[sys][getCmdOutBytes] exec cmd failed, error.");
  }
  return std::string(cmd.Stdout());
}

}  // namespace agent::common
