/*
 * Starts a child with its output and error on two pipes, and lets one thread per pipe collect the
 * text while the test waits, signals or reaps. Both buffers and the count of open pipes are shared
 * under mu_, so a waiter wakes on new text or once both pipes have closed. The exit status stays
 * outside the lock and belongs to the test's thread.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace agent::testing {

Subprocess::Subprocess(std::vector<std::string> args, std::string cwd,
                       std::map<std::string, std::string> env) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other children, whose copies of a write end would
  // hold off end of file; dup2 gives this child plain copies as 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The directory changes before execv, so a relative argv[0] is resolved against `cwd`.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  outThread_ = std::thread([this, fd = out[0]] { pump(fd, &out_); });
  errThread_ = std::thread([this, fd = err[0]] { pump(fd, &err_); });
}

Subprocess::~Subprocess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
}

void Subprocess::pump(int fd, std::string* buf) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    absl::MutexLock lock(&mu_);
    buf->append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  // The count drops only after the last append, so openPipes_ == 0 means both buffers are final.
  absl::MutexLock lock(&mu_);
  --openPipes_;
}

bool Subprocess::waitFor(const std::string* buf, const std::string& text,
                         std::chrono::milliseconds timeout) {
  absl::MutexLock lock(&mu_);
  auto seenOrClosed = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return buf->find(text) != std::string::npos || openPipes_ == 0;
  };
  mu_.AwaitWithTimeout(absl::Condition(&seenOrClosed), absl::FromChrono(timeout));
  // The wait also ends on time-out or closed pipes, so the text itself decides.
  return buf->find(text) != std::string::npos;
}

bool Subprocess::WaitStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(&out_, text, timeout);
}
bool Subprocess::WaitStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(&err_, text, timeout);
}

void Subprocess::Signal(int sig) {
  // A reaped pid may already belong to another process, hence the check.
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Output is complete once both pipes closed.
  absl::MutexLock lock(&mu_);
  auto closed = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return openPipes_ == 0; };
  // A grandchild may still hold a pipe, so this wait is bounded and the status is returned
  // regardless.
  mu_.AwaitWithTimeout(absl::Condition(&closed), absl::Seconds(5));
  return status_;
}

std::string Subprocess::Stdout() {
  absl::MutexLock lock(&mu_);
  return out_;
}
std::string Subprocess::Stderr() {
  absl::MutexLock lock(&mu_);
  return err_;
}

RunResult Run(std::vector<std::string> args, std::chrono::milliseconds timeout, std::string cwd) {
  Subprocess p(std::move(args), std::move(cwd));
  RunResult r;
  auto st = p.Wait(timeout);
  // On time-out the status is -1, and p's destructor kills the child on return.
  r.status = st.value_or(-1);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

}  // namespace agent::testing
