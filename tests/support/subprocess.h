// Runs a real child process for whole-process tests: captures its standard output and error,
// waits for text to appear, signals and reaps it. The child is killed if the test forgets it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace agent::testing {

class Subprocess {
 public:
  // Starts argv[0] with `args` in `cwd` (empty: the current one). `env` entries are added to the
  // environment.
  Subprocess(std::vector<std::string> args, std::string cwd = "",
             std::map<std::string, std::string> env = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until standard output (or error) contains `text`; false on time-out or exit.
  bool WaitStdout(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitStderr(const std::string& text, std::chrono::milliseconds timeout);
  void Signal(int sig);
  // Waits for the exit; the exit status (128+signal when killed), or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Stdout();
  std::string Stderr();

 private:
  void pump(int fd, std::string* out);
  bool waitFor(const std::string* buf, const std::string& text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> status_;  // the test's thread only
  absl::Mutex mu_;
  std::string out_ ABSL_GUARDED_BY(mu_);
  std::string err_ ABSL_GUARDED_BY(mu_);
  int openPipes_ ABSL_GUARDED_BY(mu_) = 2;
  std::thread outThread_, errThread_;
};

// Runs to completion (with a time limit) and returns {status, stdout, stderr}.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult Run(std::vector<std::string> args, std::chrono::milliseconds timeout,
              std::string cwd = "");

}  // namespace agent::testing
