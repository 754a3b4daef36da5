// Kernel-log keyword matches: a watcher follows the system log, picks out the kernel's lines,
// tests each against the rules (src/core/klog_conf.h) and notes the rule that matched; the
// KernelLog collector turns the notes into one "sys.host.kernel.log" series per rule (value 1 per
// matching line, or one 0 when none matched) and empties them. The watcher keeps the last kernel
// line it handled in a record file, so that after a restart or a rotation it neither reports old
// lines again nor misses new ones.
//
// Thread-safety: the notes are guarded by their lock, so the watcher's thread and the collector's
// group may use them at once; the rules are read as one snapshot per line or per collection. A
// KlogWatcher is started and stopped from one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "src/collect/metric_value.h"
#include "src/common/file_follower.h"
#include "src/core/klog_conf.h"

namespace agent::collect {

inline constexpr char kKernelLogMetric[] = "sys.host.kernel.log";
// The system log the agent watches (under its file-system root).
inline constexpr std::string_view kKernelLogWatchedFile = "var/log/messages";
// The record file's name in the log directory.
inline constexpr char kKernelRecordName[] = "kernel.record";
// Notes kept per rule between two collector runs; further matches are only counted.
inline constexpr int64_t kMaxNotesPerRule = 1000;

// The notes: one entry of Items per matching line, holding the Name of the rule that matched.
class kernelLogAlarm {
 public:
  // Appends `name` to Items; once `name` holds kMaxNotesPerRule entries, counts it instead.
  void appendData(const std::string& name);

  // The collector's step on `rules`: per rule, one sample of value 1 per note of its Name, or one
  // of value 0 when there is none; a rule whose matches were counted beyond the limit is logged
  // once at WARN. Empties the notes (names of no current rule are dropped).
  MetricValueList Drain(const core::KlogConfCache& rules);

  // A copy of Items (tests).
  std::vector<std::string> Items() const;

 private:
  struct Count {
    int64_t noted = 0;
    int64_t dropped = 0;
  };
  mutable absl::Mutex mu_;
  std::vector<std::string> items_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<std::string, Count> counts_ ABSL_GUARDED_BY(mu_);
  bool IsKlogExits = false;  // kept from the record layout; never used
};

// The process-wide notes.
kernelLogAlarm& KernelLogCollector();

// The collector over the process-wide notes and rules.
CollectResult KernelLog();

// The Name of the first rule of `rules`, in list order, that matches anywhere in `message`; the
// view lives as long as `rules`. An empty list logs at ERROR and matches nothing.
std::optional<std::string_view> errorKeywordMatch(std::string_view message,
                                                  const core::KlogConfCache& rules);
// The same on a snapshot of the process-wide rules.
std::optional<std::string> errorKeywordMatch(std::string_view message);

// The record file: op 0 reads it (an empty file is an empty text; a read failure is logged and
// returned), op 1 writes `text` to it through writeDateToFile, any other op is "bad option".
absl::StatusOr<std::string> readOrWriteData(std::string_view text, int op, const std::string& path);
// Creates `path` when missing (mode 0777 before umask) and leaves exactly `text` in it; a write
// error is logged.
// Returns the open or write error, if any.
absl::Status writeDateToFile(const std::string& path, std::string_view text);

// The 1-based number of the first line of `path` equal to `text` (line ends trimmed off both), or
// 0. Lines are read with a limit of 65,536 bytes; a line over it, or a file that cannot be read,
// is logged and ends the scan (then 0).
int64_t filescanline(const std::string& path, std::string_view text);
// The number of lines of `path`, read as above; a read error ends the count where it is.
int64_t filescaneof(const std::string& path);

// The watcher. Its thread waits for the first rule list (KlogConfInited), then follows the
// watched file through a line source and handles each line as the header says.
class KlogWatcher {
 public:
  using SourceFactory = std::function<std::unique_ptr<common::LineSource>(const std::string&)>;

  struct Options {
    std::string logdir;        // the record file lives here
    std::string watchedPath;   // the system log
    SourceFactory makeSource;  // default: a FileFollower on watchedPath
    core::KlogConfHolder* rules = &core::KlogConfPointer();
    core::InitFlag* inited = &core::KlogConfInited();
    kernelLogAlarm* alarm = &KernelLogCollector();
  };

  explicit KlogWatcher(Options opts);
  // Stops: see Stop.
  ~KlogWatcher();
  KlogWatcher(const KlogWatcher&) = delete;
  KlogWatcher& operator=(const KlogWatcher&) = delete;

  // Starts the watcher's thread.
  void Start();
  // Ends the wait or the following and joins the thread.
  void Stop();
  // True once the thread has ended by itself (the source failed or could not be started).
  bool Ended() const { return ended_.load(); }

  // One delivered line and its number since the file was (re)opened.
  void handleLine(std::string_view line, int64_t number);

  const std::string& recordPath() const { return recordPath_; }

 private:
  void run(std::stop_token st);

  Options opts_;
  std::string recordPath_;
  int64_t skip_ = 0;
  std::atomic<bool> ended_{false};
  std::jthread thread_;
};

// Starts the process-wide watcher on `watchedPath` with the record file in `logdir`; it runs for
// the life of the process. Later calls do nothing.
void CollectKernelLog(const std::string& logdir, const std::string& watchedPath);

}  // namespace agent::collect
