#include "src/common/cmd.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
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
// Every child started here and not yet reaped (whatever its group), and the forks under way whose
// child is not in that list yet: the loop takes no child of these for an orphan.
std::set<pid_t>* gStarted ABSL_GUARDED_BY(gLiveMu) = nullptr;  // never destroyed
int gForking ABSL_GUARDED_BY(gLiveMu) = 0;
// Set once the agent is a child subreaper: only then do orphans come to it.
std::atomic<bool> gAdopting{false};

void forkBegins() {
  absl::MutexLock lk(&gLiveMu);
  ++gForking;
}

// Ends what forkBegins began; `pid` is the child, or -1 when the fork failed.
void forkEnded(pid_t pid) {
  absl::MutexLock lk(&gLiveMu);
  --gForking;
  if (pid <= 0) return;
  if (gStarted == nullptr) gStarted = new std::set<pid_t>();
  gStarted->insert(pid);
}

void reapedStarted(pid_t pid) {
  absl::MutexLock lk(&gLiveMu);
  if (gStarted != nullptr) gStarted->erase(pid);
}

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

// The stack of a child between its start and exec.
constexpr size_t kChildStackBytes = 256 << 10;

int childEntry(void* plan) { runChild(*static_cast<const ChildPlan*>(plan)); }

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

enum class ReadEnd { kOpen, kEnd, kOverflow };

// Appends `n` bytes to `out`, growing its room by doubling but never past `cap` (0: no cap), so a
// kept stream holds at most `cap` bytes of memory however much the child writes.
void keep(std::string& out, const char* data, size_t n, size_t cap) {
  const size_t need = out.size() + n;
  if (cap > 0 && need > out.capacity()) {
    // A fresh string: reserve on the kept one would round its room up to double the old room.
    std::string grown;
    grown.reserve(std::min(cap, std::max({need, out.capacity() * 2, size_t{4096}})));
    grown.append(out);
    out.swap(grown);
  }
  out.append(data, n);
}

// Reads what `fd` holds now into `out` through one fixed buffer: kEnd at end of input or on a
// hard error, kOpen when the pipe is empty for now. With a `cap` above 0, keeps at most `cap`
// bytes, adds what came past it to `discarded` and returns kOverflow.
ReadEnd readAvailable(int fd, std::string& out, size_t cap, size_t& discarded) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t got = static_cast<size_t>(n);
      if (cap > 0 && got > cap - out.size()) {
        const size_t room = cap - out.size();
        keep(out, buf, room, cap);
        discarded += got - room;
        return ReadEnd::kOverflow;
      }
      keep(out, buf, got, cap);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadEnd::kOpen;
    return ReadEnd::kEnd;  // end of input or a read error
  }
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

void Cmd::closePipe(int& fd) {
  if (fd >= 0 && epoll_fd_ >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  closeFd(fd);
}

void Cmd::closePipes() {
  closePipe(out_fd_);
  closePipe(err_fd_);
}

void Cmd::drainPipes() {
  if (overflowed_ != nullptr) return;
  struct Stream {
    int& fd;
    std::string& out;
    const char* name;
  };
  for (Stream s : {Stream{out_fd_, stdout_, "stdout"}, Stream{err_fd_, stderr_, "stderr"}}) {
    if (s.fd < 0) continue;
    switch (readAvailable(s.fd, s.out, max_output, discarded_)) {
      case ReadEnd::kOpen:
        break;
      case ReadEnd::kEnd:
        closePipe(s.fd);
        break;
      case ReadEnd::kOverflow:
        overflowed_ = s.name;
        return;
    }
  }
}

void Cmd::killAndReap() {
  killGroup(pid_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reapedStarted(pid_);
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

  // The child starts in the agent's address space (CLONE_VM) while the agent's thread waits until
  // it has called exec or _exit (CLONE_VFORK): no copy of the agent's page tables, whose cost
  // grows with the agent's memory (a fork of a large agent cost 10 ms and more per start). The
  // child runs on a stack of its own and calls only async-signal-safe functions; every signal is
  // blocked until it has reset the dispositions of those the agent takes, so none of the agent's
  // handlers runs in it.
  std::vector<char> stack(kChildStackBytes);
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  forkBegins();
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer cannot follow a child that runs on a stack of its own inside the agent's
  // memory (it reports every such start): its builds start children with a plain fork.
  (void)childEntry;
  pid_t pid = ::fork();
  if (pid == 0) runChild(plan);
#else
  pid_t pid =
      ::clone(childEntry, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
#endif
  int forkErr = errno;
  forkEnded(pid);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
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

// The one loop that waits for every child (see the file comment). Watches arrive from any thread
// through a queue and an eventfd; everything else happens on the loop thread.
class ChildLoop {
 public:
  using Done = std::function<void(CmdRunResult)>;

  static ChildLoop& Get() {
    static ChildLoop* loop = new ChildLoop();  // never destroyed: children may outlive main
    return *loop;
  }

  void Watch(Cmd& cmd, std::chrono::milliseconds timeout, int64_t jobid, Done done) {
    if (!cmd.start_error_.ok()) return done({cmd.start_error_, false});
    if (cmd.reaped_) {
      return done({absl::FailedPreconditionError("exec: Wait was already called"), false});
    }
    {
      std::lock_guard lk(mu_);
      pending_.push_back({&cmd, timeout, jobid, std::move(done)});
    }
    wake();
  }

  // Asks for a sweep of orphans and waits until nothing is left to reap, at most `limit`.
  bool SweepWithin(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    sweep_ = true;
    lk.unlock();
    wake();
    lk.lock();
    return idleCv_.wait_for(lk, limit, [&] { return !sweep_ && idle_; });
  }

 private:
  // The kinds of descriptors in the epoll set, in the low bits of its data.
  enum Kind : uint64_t { kWake = 0, kPid = 1, kOut = 2, kErr = 3, kOrphan = 4 };
  static constexpr int kKindBits = 3;
  using Clock = std::chrono::steady_clock;
  // How long a killed child may take to be gone before its wait is answered without it.
  static constexpr std::chrono::seconds kReapGrace{5};

  struct Pending {
    Cmd* cmd;
    std::chrono::milliseconds timeout;
    int64_t jobid;
    Done done;
  };
  struct Watched {
    Cmd* cmd = nullptr;  // null once answered (a killed child still to be reaped)
    pid_t pid = -1;
    int pidfd = -1;  // -1 without pidfd support: the child is polled instead
    int64_t jobid = 0;
    bool killed = false;   // its group was killed (time-out or too much output)
    Clock::time_point at;  // the time limit, or once killed the end of kReapGrace
    CmdRunResult result;
    Done done;
  };
  struct Orphan {
    int pidfd = -1;
    bool signalled = false;
  };

  ChildLoop() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    add(wakeFd_, kWake, 0);
    std::thread([this] { run(); }).detach();
  }

  void wake() {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

  void add(int fd, Kind kind, uint64_t id) {
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.u64 = (id << kKindBits) | kind;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }

  void dropFd(int& fd) {
    if (fd < 0) return;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    closeFd(fd);
  }

  void run() {
    struct epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(ep_, events, 64, waitMs());
      bool reaped = false;
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64 >> kKindBits;
        switch (static_cast<Kind>(events[i].data.u64 & ((1u << kKindBits) - 1))) {
          case kWake:
            takePending();
            break;
          case kPid:
            reaped |= tryReap(id);
            break;
          case kOut:
          case kErr:
            onOutput(id);
            break;
          case kOrphan:
            reaped |= reapOrphan(static_cast<pid_t>(id));
            break;
        }
      }
      const auto now = Clock::now();
      std::vector<uint64_t> due;
      for (auto& [id, w] : watched_) {
        if (w.pidfd < 0 || w.at <= now) due.push_back(id);
      }
      for (uint64_t id : due) {
        auto it = watched_.find(id);
        if (it == watched_.end()) continue;
        if (tryReap(id)) {
          reaped = true;
        } else if (it->second.at <= now) {
          it->second.killed ? giveUpReaping(it->second) : timeOut(it->second);
        }
      }
      bool sweep;
      {
        std::lock_guard lk(mu_);
        sweep = sweep_;
      }
      if (reaped || sweep) endOrphans();
      std::lock_guard lk(mu_);
      if (sweep) sweep_ = false;
      idle_ = pending_.empty() && watched_.empty() && orphans_.empty();
      idleCv_.notify_all();
    }
  }

  // The time to the next deadline in milliseconds, -1 for none; short steps while a child has
  // no pidfd.
  int waitMs() const {
    std::optional<Clock::time_point> next;
    bool polled = false;
    for (const auto& [id, w] : watched_) {
      if (!next || w.at < *next) next = w.at;
      polled |= w.pidfd < 0;
    }
    if (!next) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    ms = std::clamp<int64_t>(ms, 0, polled ? 5 : 24 * 3600 * 1000);
    return static_cast<int>(ms);
  }

  void takePending() {
    uint64_t count;
    (void)!::read(wakeFd_, &count, sizeof count);
    std::deque<Pending> taken;
    {
      std::lock_guard lk(mu_);
      taken.swap(pending_);
    }
    for (Pending& p : taken) {
      const uint64_t id = nextId_++;
      Watched& w = watched_[id];
      w.cmd = p.cmd;
      w.pid = p.cmd->pid_;
      w.jobid = p.jobid;
      w.at = Clock::now() + p.timeout;
      w.done = std::move(p.done);
      w.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, w.pid, 0));
      if (w.pidfd >= 0) add(w.pidfd, kPid, id);
      p.cmd->epoll_fd_ = ep_;
      if (p.cmd->out_fd_ >= 0) add(p.cmd->out_fd_, kOut, id);
      if (p.cmd->err_fd_ >= 0) add(p.cmd->err_fd_, kErr, id);
    }
  }

  void onOutput(uint64_t id) {
    auto it = watched_.find(id);
    if (it == watched_.end() || it->second.cmd == nullptr) return;
    Watched& w = it->second;
    w.cmd->drainPipes();
    if (w.cmd->overflowed_ == nullptr) return;
    // More output than the caller keeps: the child would block on the full pipe, so it ends here.
    w.cmd->closePipes();
    if (!w.killed) {
      killGroup(w.pid);
      w.killed = true;
      w.at = Clock::now() + kReapGrace;
    }
  }

  void timeOut(Watched& w) {
    Cmd& cmd = *w.cmd;
    w.result.killed = true;
    cmdLog(kLevelWarn, fmt::sprintf("[plugins][CmdRunWithTimeout] timeout, process:%s will be "
                                    "killed,jobid:%d",
                                    cmd.path_, w.jobid));
    cmd.drainPipes();
    if (killGroup(w.pid) != 0) {
      std::string e = errnoText(errno);
      cmdLog(kLevelError,
             fmt::sprintf("[plugins][CmdRunWithTimeout] kill process:%s failed, error:%s,jobid:%d",
                          cmd.path_, e, w.jobid));
      w.result.error = absl::InternalError(e);
    }
    w.killed = true;
    w.at = Clock::now() + kReapGrace;
  }

  // Reaps the watched child when it has ended and answers its wait; true when reaped.
  bool tryReap(uint64_t id) {
    auto it = watched_.find(id);
    if (it == watched_.end()) return false;
    Watched& w = it->second;
    // The child leaves the list of live groups before it is reaped (see gLive).
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(w.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (!((r == 0 && info.si_pid == w.pid) || (r < 0 && errno == ECHILD))) return false;
    removeLive(w.pid);
    int status = 0;
    struct rusage ru {};
    pid_t got = -1;
    do {
      got = ::wait4(w.pid, &status, 0, &ru);
    } while (got < 0 && errno == EINTR);
    reapedStarted(w.pid);
    dropFd(w.pidfd);
    if (w.cmd != nullptr) {
      Cmd& cmd = *w.cmd;
      cmd.reaped_ = true;
      // Whatever the child wrote before it ended is in the pipes now; a descendant left running in
      // the background may keep them open, so take what is there and stop reading.
      const bool overflowedBefore = cmd.overflowed_ != nullptr;
      cmd.drainPipes();
      cmd.closePipes();
      cmd.epoll_fd_ = -1;
      if (got == w.pid) {
        if (!w.killed) w.result.error = waitStatusError(status);
        noteEnding(w.result, status, ru);
      } else if (!w.killed) {
        w.result.error = absl::ErrnoToStatus(ECHILD, "wait");
      }
      // Output past the cap fails the wait, unless it came only after the time limit.
      if (cmd.overflowed_ != nullptr && (overflowedBefore || !w.result.killed)) {
        overflowError(cmd, w.result);
      }
      answer(w);
    }
    watched_.erase(it);
    return true;
  }

  static void overflowError(const Cmd& cmd, CmdRunResult& result) {
    if (result.killed) return;
    result.error = absl::ResourceExhaustedError(
        fmt::sprintf("%s over %d bytes", cmd.overflowed_, cmd.max_output));
  }

  // A killed child still there after kReapGrace (stuck in the kernel): its wait is answered
  // without its status, and it stays here until it can be reaped.
  void giveUpReaping(Watched& w) {
    if (w.cmd == nullptr) {
      w.at = Clock::time_point::max();
      return;
    }
    Cmd& cmd = *w.cmd;
    cmd.reaped_ = true;
    cmd.closePipes();
    cmd.epoll_fd_ = -1;
    if (cmd.overflowed_ != nullptr) overflowError(cmd, w.result);
    answer(w);
    w.at = w.pidfd >= 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(100);
  }

  void answer(Watched& w) {
    w.cmd = nullptr;
    Done done = std::move(w.done);
    if (done) done(std::move(w.result));
  }

  // The children of the agent that it did not start: reparented orphans. They are listed under the
  // agent's first thread, which the kernel picks as their new parent.
  std::vector<pid_t> adoptedChildren() {
    std::vector<pid_t> pids;
    std::ifstream f("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    pid_t pid;
    while (f >> pid) pids.push_back(pid);
    return pids;
  }

  // The process group and session of `pid`; false when it cannot be read.
  static bool groupAndSession(pid_t pid, pid_t& pgid, pid_t& sid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return false;
    size_t p = line.rfind(')');
    if (p == std::string::npos) return false;
    char state = 0;
    long ppid = 0, pg = 0, se = 0;
    if (std::sscanf(line.c_str() + p + 1, " %c %ld %ld %ld", &state, &ppid, &pg, &se) != 4) {
      return false;
    }
    pgid = static_cast<pid_t>(pg);
    sid = static_cast<pid_t>(se);
    return true;
  }

  // Kills every orphan that belongs to no live child's process group or session (all of them
  // once the agent stops) and watches each for its reaping. An orphan's own orphans come to the
  // agent when it dies, and the next pass finds them.
  void endOrphans() {
    if (!gAdopting.load()) return;
    for (pid_t pid : adoptedChildren()) {
      pid_t pgid = 0, sid = 0;
      const bool known = groupAndSession(pid, pgid, sid);
      bool spare = false;
      {
        absl::MutexLock lk(&gLiveMu);
        if (gStarted != nullptr && gStarted->count(pid) > 0) continue;  // started here
        if (gForking > 0) continue;  // maybe a child not yet listed: the next pass decides
        spare = !gStopping && known && gLive != nullptr &&
                (gLive->count(pgid) > 0 || gLive->count(sid) > 0);
      }
      auto [it, fresh] = orphans_.try_emplace(pid);
      if (fresh) {
        it->second.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (it->second.pidfd >= 0) add(it->second.pidfd, kOrphan, static_cast<uint64_t>(pid));
      }
      if (!spare && !it->second.signalled) {
        ::kill(pid, SIGKILL);
        it->second.signalled = true;
      }
      if (it->second.pidfd < 0) reapOrphan(pid);
    }
  }

  bool reapOrphan(pid_t pid) {
    auto it = orphans_.find(pid);
    if (it == orphans_.end()) return false;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) return false;
    dropFd(it->second.pidfd);
    orphans_.erase(it);
    return true;
  }

  int ep_ = -1;
  int wakeFd_ = -1;
  std::mutex mu_;
  std::condition_variable idleCv_;
  std::deque<Pending> pending_;  // guarded by mu_
  bool sweep_ = false;           // guarded by mu_
  bool idle_ = true;             // guarded by mu_
  // Loop thread only.
  uint64_t nextId_ = 1;
  std::map<uint64_t, Watched> watched_;
  std::map<pid_t, Orphan> orphans_;
};

void WatchChild(Cmd& cmd, std::chrono::milliseconds timeout, int64_t jobid,
                std::function<void(CmdRunResult)> done) {
  ChildLoop::Get().Watch(cmd, timeout, jobid, std::move(done));
}

CmdRunResult CmdRunWithTimeout(Cmd& cmd, std::chrono::milliseconds timeout, int64_t jobid) {
  std::promise<CmdRunResult> result;
  WatchChild(cmd, timeout, jobid, [&result](CmdRunResult r) { result.set_value(std::move(r)); });
  return result.get_future().get();
}

absl::Status AdoptOrphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return absl::ErrnoToStatus(errno, "prctl PR_SET_CHILD_SUBREAPER");
  }
  gAdopting.store(true);
  return absl::OkStatus();
}

bool EndOrphansWithin(std::chrono::milliseconds limit) {
  return ChildLoop::Get().SweepWithin(limit);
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
