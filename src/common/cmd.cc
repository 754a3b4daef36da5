#include "src/common/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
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

// The process groups of the children started and not yet reaped. A child leaves the list before
// it is reaped, so that a group id in the list always belongs to a child of this process.
ABSL_CONST_INIT absl::Mutex gLiveMu(absl::kConstInit);
std::set<pid_t>* gLive ABSL_GUARDED_BY(gLiveMu) = nullptr;  // never destroyed
bool gStopping ABSL_GUARDED_BY(gLiveMu) = false;

// Adds `pgid`; false (adding nothing) once KillLiveChildren ran.
bool addLive(pid_t pgid) {
  absl::MutexLock lk(&gLiveMu);
  if (gStopping) return false;
  if (gLive == nullptr) gLive = new std::set<pid_t>();
  gLive->insert(pgid);
  return true;
}

void removeLive(pid_t pgid) {
  absl::MutexLock lk(&gLiveMu);
  if (gLive != nullptr) gLive->erase(pgid);
}

bool stopping() {
  absl::MutexLock lk(&gLiveMu);
  return gStopping;
}

// The signals whose disposition a child gets back as the default (the agent ignores or handles
// them).
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT,  SIGTERM, SIGQUIT, SIGHUP,
                                   SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGPROF};

// What a child that failed before exec reports through its status pipe.
enum class SetupStep : int { kJoinGroup = 1, kLimit, kStdio, kExec };
struct SetupFailure {
  SetupStep step;
  int index;  // the group file or the limit (an index into the child plan)
  int err;
};

// Everything the child needs between fork and exec, prepared before the fork: the child calls
// only async-signal-safe functions and allocates nothing.
struct ChildPlan {
  const char* path = nullptr;
  char** argv = nullptr;
  int out = -1;  // write ends of the capture pipes, -1 for the null device
  int err = -1;
  int status = -1;  // write end of the status pipe (close-on-exec)
  std::vector<const char*> groups;
  struct Limit {
    int resource;
    struct rlimit value;
  };
  std::vector<Limit> limits;
  int maxFd = 1024;  // for closing descriptors where close_range is missing
};

[[noreturn]] void childFail(int statusFd, SetupStep step, int index, int err, int status) {
  SetupFailure f{step, index, err};
  ssize_t n;
  do {
    n = ::write(statusFd, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::_exit(status);
}

// Moves `fd` above the standard descriptors, so that the dup2 calls cannot overwrite it.
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// Closes every descriptor from `from` to `to` (inclusive).
void closeRange(int from, unsigned to, int maxFd) {
  if (from < 0 || static_cast<unsigned>(from) > to) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(from), to, 0) == 0) return;
  for (int fd = from; fd < maxFd && static_cast<unsigned>(fd) <= to; ++fd) ::close(fd);
}

// The child between fork and exec.
[[noreturn]] void runChild(const ChildPlan& plan) {
  ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : kDefaultSignals) ::sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  const int status = aboveStdio(plan.status);
  const int out = aboveStdio(plan.out);
  const int err = aboveStdio(plan.err);
  const int null = aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out >= 0 ? out : null, 1) < 0 ||
      ::dup2(err >= 0 ? err : null, 2) < 0) {
    childFail(status, SetupStep::kStdio, 0, errno, kChildSetupFailedStatus);
  }

  for (size_t i = 0; i < plan.groups.size(); ++i) {
    int fd = ::open(plan.groups[i], O_WRONLY | O_CLOEXEC);
    int e = errno;
    if (fd >= 0) {
      ssize_t n = ::write(fd, "0", 1);
      e = n < 0 ? errno : EIO;
      ::close(fd);
      if (n == 1) continue;
    }
    childFail(status, SetupStep::kJoinGroup, static_cast<int>(i), e, kChildSetupFailedStatus);
  }

  // Only the status pipe stays open past the standard descriptors (it closes at exec).
  closeRange(3, static_cast<unsigned>(status) - 1, plan.maxFd);
  closeRange(status + 1, ~0U, plan.maxFd);

  for (size_t i = 0; i < plan.limits.size(); ++i) {
    if (::setrlimit(plan.limits[i].resource, &plan.limits[i].value) != 0) {
      childFail(status, SetupStep::kLimit, static_cast<int>(i), errno, kChildSetupFailedStatus);
    }
  }

  ::execve(plan.path, plan.argv, environ);
  childFail(status, SetupStep::kExec, 0, errno, 127);
}

// The limit `want` of `resource`, kept within the agent's own hard limit; `hardGrace` above the
// soft value for the hard one.
ChildPlan::Limit limitOf(int resource, int64_t want, int64_t hardGrace) {
  struct rlimit cur {};
  ::getrlimit(resource, &cur);
  const rlim_t soft = static_cast<rlim_t>(want);
  rlim_t hard = soft + static_cast<rlim_t>(hardGrace);
  if (cur.rlim_max != RLIM_INFINITY) hard = std::min(hard, cur.rlim_max);
  return {resource, {std::min(soft, hard), hard}};
}

const char* limitName(int resource) {
  switch (resource) {
    case RLIMIT_CPU:
      return "RLIMIT_CPU";
    case RLIMIT_AS:
      return "RLIMIT_AS";
    case RLIMIT_NOFILE:
      return "RLIMIT_NOFILE";
  }
  return "resource limit";
}

// Fills the result's view of how the child ended from its wait status and usage.
void noteEnding(CmdRunResult& result, int status, const struct rusage& ru) {
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  auto us = [](const struct timeval& tv) {
    return std::chrono::microseconds(int64_t{tv.tv_sec} * 1'000'000 + tv.tv_usec);
  };
  result.cpu = us(ru.ru_utime) + us(ru.ru_stime);
}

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

// Blocks until `pid` can be reaped, for at most `limit`; returns true when it was reaped (its
// status and usage then in `status` and `ru`).
bool reapWithin(pid_t pid, int pidfd, std::chrono::milliseconds limit, int* status,
                struct rusage* ru) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t r = ::wait4(pid, status, WNOHANG, ru);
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
// the background instead of holding the caller past its limit. True when reaped here. The child
// has left the list of live groups already.
bool reapOrHandOff(pid_t pid, int pidfd, int* status, struct rusage* ru) {
  if (reapWithin(pid, pidfd, std::chrono::seconds(5), status, ru)) return true;
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return false;
}

// Kills the child's whole group after taking it off the list of live groups.
int killGroup(pid_t pid) {
  removeLive(pid);
  return ::kill(-pid, SIGKILL);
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
  killGroup(pid_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

absl::Status Cmd::Start() {
  if (pid_ > 0) return start_error_ = absl::FailedPreconditionError("exec: already started");
  if (stopping()) return start_error_ = absl::CancelledError("exec: the agent is stopping");
  path_ = lookPath(program_);
  if (path_.empty()) {
    path_ = program_;
    return start_error_ = absl::NotFoundError("exec: \"" + program_ +
                                              "\": executable file not found in $PATH");
  }

  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int st[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &st[0], &st[1]}) closeFd(*fd);
  };
  if (capture_stdout) {
    if (auto s = makePipe(out); !s.ok()) return start_error_ = s;
  }
  if (capture_stderr) {
    if (auto s = makePipe(err); !s.ok()) {
      closeAll();
      return start_error_ = s;
    }
  }
  if (::pipe2(st, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    return start_error_ = absl::ErrnoToStatus(e, "pipe");
  }

  // Everything the child uses is built here: after the fork it may not allocate.
  std::vector<char*> argv;
  argv.reserve(args_.size() + 2);
  argv.push_back(program_.data());
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  ChildPlan plan;
  plan.path = path_.c_str();
  plan.argv = argv.data();
  plan.out = out[1];
  plan.err = err[1];
  plan.status = st[1];
  for (const std::string& g : join_groups) plan.groups.push_back(g.c_str());
  if (limits.cpu_seconds > 0) {
    plan.limits.push_back(limitOf(RLIMIT_CPU, limits.cpu_seconds, kCpuHardGraceSeconds));
  }
  if (limits.address_space > 0) {
    plan.limits.push_back(limitOf(RLIMIT_AS, limits.address_space, 0));
  }
  if (limits.open_files > 0) {
    plan.limits.push_back(limitOf(RLIMIT_NOFILE, limits.open_files, 0));
  }
  long maxFd = ::sysconf(_SC_OPEN_MAX);
  plan.maxFd = maxFd > 0 && maxFd < (1 << 20) ? static_cast<int>(maxFd) : (1 << 20);

  pid_t pid = ::fork();
  if (pid == 0) runChild(plan);
  int forkErr = errno;
  closeFd(out[1]);
  closeFd(err[1]);
  closeFd(st[1]);
  if (pid < 0) {
    closeAll();
    return start_error_ = absl::ErrnoToStatus(forkErr, "fork/exec " + path_);
  }
  // Set here too, so that the group exists before the child has run at all.
  ::setpgid(pid, pid);
  pid_ = pid;
  if (!addLive(pid)) {
    // KillLiveChildren ran meanwhile: this child ends like the ones it found.
    ::kill(-pid, SIGKILL);
    killAndReap();
    closeAll();
    return start_error_ = absl::CancelledError("exec: the agent is stopping");
  }

  // The status pipe closes at exec; a child that failed before writes why.
  SetupFailure f{};
  size_t got = 0;
  while (got < sizeof f) {
    ssize_t n = ::read(st[0], reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  closeFd(st[0]);
  if (got == sizeof f) {
    killAndReap();
    closeAll();
    switch (f.step) {
      case SetupStep::kJoinGroup:
        return start_error_ = absl::ErrnoToStatus(
                   f.err, "join control group " + join_groups.at(static_cast<size_t>(f.index)));
      case SetupStep::kLimit:
        return start_error_ = absl::ErrnoToStatus(
                   f.err, absl::StrCat("set ", limitName(plan.limits.at(f.index).resource)));
      case SetupStep::kStdio:
        return start_error_ = absl::ErrnoToStatus(f.err, "set up standard streams");
      case SetupStep::kExec:
        break;
    }
    return start_error_ = absl::ErrnoToStatus(f.err, "fork/exec " + path_);
  }
  out_fd_ = out[0];
  err_fd_ = err[0];
  start_error_ = absl::OkStatus();
  return start_error_;
}

int KillLiveChildren() {
  absl::MutexLock lk(&gLiveMu);
  gStopping = true;
  int n = 0;
  if (gLive == nullptr) return 0;
  for (pid_t pgid : *gLive) {
    if (::kill(-pgid, SIGKILL) == 0) ++n;
  }
  return n;
}

void AllowChildrenForTest() {
  absl::MutexLock lk(&gLiveMu);
  gStopping = false;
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
    // The child leaves the list of live groups before it is reaped (see gLive).
    siginfo_t info{};
    int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((w == 0 && info.si_pid == pid) || (w < 0 && errno == ECHILD)) {
      removeLive(pid);
      int status = 0;
      struct rusage ru {};
      pid_t r = -1;
      do {
        r = ::wait4(pid, &status, 0, &ru);
      } while (r < 0 && errno == EINTR);
      cmd.reaped_ = true;
      // Whatever the child wrote before it ended is in the pipes now; a descendant left running in
      // the background may keep them open, so take what is there and stop reading.
      cmd.drainPipes();
      cmd.closePipes();
      if (r == pid) {
        result.error = waitStatusError(status);
        noteEnding(result, status, ru);
      } else {
        result.error = absl::ErrnoToStatus(ECHILD, "wait");
      }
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

  int status = 0;
  struct rusage ru {};
  if (cmd.overflowed_ != nullptr && !cmd.reaped_) {
    // More output than the caller keeps: the child would block on the full pipe, so it ends here.
    killGroup(pid);
    if (reapOrHandOff(pid, pidfd, &status, &ru)) noteEnding(result, status, ru);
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
    if (killGroup(pid) != 0) {
      std::string e = errnoText(errno);
      cmdLog(kLevelError,
             fmt::sprintf("[plugins][CmdRunWithTimeout] kill process:%s failed, error:%s,jobid:%d",
                          cmd.path_, e, jobid));
      result.error = absl::InternalError(e);
    }
    if (reapOrHandOff(pid, pidfd, &status, &ru)) {
      noteEnding(result, status, ru);
      cmd.drainPipes();
    }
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
