// The two logger kinds behind the process-wide log: a plain Logger that owns one output file and
// a writer task draining a bounded line queue, and a RotateLogger that picks the file (date, index,
// size limit) and switches plain loggers from its rotation task. All members are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "src/common/clock.h"
#include "src/core/log_repeat.h"

namespace agent::core {

// Header parts of a plain logger.
enum LogFlag : int {
  kFlagDate = 1,
  kFlagTime = 2,
  kFlagMicroseconds = 4,
  kFlagLevel = 64,
  kFlagAgent = 119,  // the header every logger of the agent writes
};

inline constexpr size_t kLogQueueCapacity = 1000;
inline constexpr uint64_t kRotateSizeCheckEvery = 100;

class RotateLogger;

namespace log_internal {
// Appends the header of a line: `prefix`, then per `flag` "[Y-MM-DD ", "HH:MM:SS", ".micro", "] "
// and the level name, for local time `t`.
void AppendHeader(std::string& out, std::string_view prefix, int flag, int level,
                  common::TimePoint t);
}  // namespace log_internal

// A Logger is either plain (writes lines into its output through its writer task) or rotating
// (hands lines to the plain logger of its RotateLogger). Stop() is idempotent and synchronous: when
// it returns, every accepted line is written and the tasks have ended.
class Logger {
 public:
  // A plain logger writing into `fd` (owned: closed when the logger stops) with its writer task.
  static std::shared_ptr<Logger> New(int fd, std::string prefix, int flag);
  // A rotating logger over dir/prefixYYYYMMDDidx+suffix with the size limit in MiB.
  static absl::StatusOr<std::shared_ptr<Logger>> NewRotate(std::string dir, std::string prefix,
                                                           std::string suffix, int64_t size_mib);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Rotating mode: the file-name prefix it was built with; plain mode: the header prefix.
  std::string Prefix() const;
  int Level() const { return level_.load(std::memory_order_relaxed); }
  void SetOutputLevelString(std::string_view name);
  void SetOutputLevel(int level);
  bool IsRotating() const { return rotate_logger_ != nullptr; }
  // The repeats this log holds back. A log that replaces another takes over its counts before it
  // is published (ShareRepeats), so a reload loses none.
  LogRepeats& Repeats() const { return *repeats_; }
  void ShareRepeats(const Logger& from) { repeats_ = from.repeats_; }
  RotateLogger* rotateLogger() const { return rotate_logger_.get(); }

  // Logs one message of `level`; a level below the plain logger's is dropped (the level functions
  // filter once more before formatting, and a rotating logger counts the line before this filter).
  // Returns false when this logger has been stopped and the line was not taken.
  bool Output(int level, std::string_view message);
  // Waits until every line handed to this logger so far has been written.
  void Flush();
  // Stops the tasks; queued lines are written and the output is closed.
  void Stop();

  // Plain mode: the header and message as one line (newline added to a non-empty message that
  // lacks one).
  std::string FormatLine(int level, std::string_view message) const;
  // Plain mode: queues a finished line, waiting while the queue is full. On success the line is
  // moved from; false (line untouched) when the logger is stopped.
  bool Push(std::string& line);

 private:
  Logger() = default;
  void realWrite();
  void writeBatch(std::vector<std::string>& batch);

  // Set before the logger is shared and never changed after.
  std::string prefix_;
  int flag_ = kFlagAgent;
  std::atomic<int> level_{1};
  std::shared_ptr<LogRepeats> repeats_ = std::make_shared<LogRepeats>();

  absl::Mutex mu_;  // held for each write to the output, so lines never interleave
  int out_ ABSL_GUARDED_BY(mu_) = -1;

  // Line queue of a plain logger.
  absl::Mutex qmu_;
  absl::CondVar not_empty_;  // the writer waits for lines
  absl::CondVar not_full_;   // callers wait for room
  absl::CondVar flushed_;    // Flush waits for its lines to be written
  std::vector<std::string> buf_ ABSL_GUARDED_BY(qmu_);
  size_t inflight_ ABSL_GUARDED_BY(qmu_) = 0;     // lines taken by the writer, not yet written
  bool is_closed_ ABSL_GUARDED_BY(qmu_) = false;  // stop signal of the writer task
  bool finished_ ABSL_GUARDED_BY(qmu_) = false;   // the writer wrote everything, closed the output
  int full_waiters_ ABSL_GUARDED_BY(qmu_) = 0;
  int flush_waiters_ ABSL_GUARDED_BY(qmu_) = 0;
  uint64_t pushed_ ABSL_GUARDED_BY(qmu_) = 0;
  uint64_t written_ ABSL_GUARDED_BY(qmu_) = 0;
  std::jthread writer_;

  std::unique_ptr<RotateLogger> rotate_logger_;
};

// Picks the log file and switches writers: a new file on a date change or when the current one
// vanished (checked on every line not a multiple of 100), the next index when the file reached the
// size limit (checked on every 100th line). Counts are handed over one by one, in line order.
class RotateLogger {
 public:
  // Picks up the newest file of today in `dir` (continuing it, or the next index when it is larger
  // than `size` bytes), opens it and starts the rotation task. An empty dir is ".".
  static absl::StatusOr<std::unique_ptr<RotateLogger>> NewRotateLogger(std::string dir,
                                                                       std::string prefix,
                                                                       std::string suffix,
                                                                       int64_t size);
  ~RotateLogger();
  RotateLogger(const RotateLogger&) = delete;
  RotateLogger& operator=(const RotateLogger&) = delete;

  // Counts one line and hands the count to the rotation task, waiting until the task takes it.
  // False once the logger is stopped.
  bool HandCount();
  // The plain logger writing the current file.
  std::shared_ptr<Logger> Current() const;
  void SetLevel(int level);
  // Waits until the rotation task has dealt with every count handed so far.
  void WaitIdle();
  // Stops the rotation task, then its plain logger (which writes its queue and closes the file).
  void Stop();
  bool Stopped() const;

  // Opens LogName(dir, prefix, suffix, idx) for appending, creating the directory and the file.
  absl::StatusOr<int> OpenLogf();
  // Makes `fd` the current file with a new plain logger; the previous one is stopped.
  void SetLogf(int fd);

  const std::string& dir() const { return dir_; }
  const std::string& prefix() const { return prefix_; }
  const std::string& suffix() const { return suffix_; }
  int64_t size() const { return size_; }
  int64_t idx() const { return idx_.load(); }
  uint64_t cnt() const { return cnt_.load(); }
  // The name of the current file for the current date.
  std::string CurrentName() const;

 private:
  RotateLogger() = default;
  void lorateLog();
  void rotateOnce(uint64_t n);

  std::string dir_, prefix_, suffix_;
  int64_t size_ = 0;
  std::atomic<uint64_t> cnt_{0};
  std::atomic<int64_t> idx_{0};
  int logf_ = -1;  // rotation task only (and the constructor before it starts)

  mutable absl::Mutex mu_;
  int level_ ABSL_GUARDED_BY(mu_) = 1;
  std::shared_ptr<Logger> logger_ ABSL_GUARDED_BY(mu_);

  // Unbuffered hand-off of counts: a sender may place a count only while the task waits for
  // one (kReady). Changes to kReady, kHanded and kClosed are notified, the states someone waits
  // for; waiters spin briefly (std::atomic::wait) before sleeping.
  enum Slot : int { kBusy = 0, kReady = 1, kClaimed = 2, kHanded = 3, kClosed = 4 };
  std::atomic<int> slot_{kBusy};
  uint64_t val_ = 0;  // written by the claiming sender before kHanded, read by the task after
  std::atomic<bool> exited_{false};
  std::jthread task_;
};

}  // namespace agent::core
