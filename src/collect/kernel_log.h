// Kernel-log keyword matches: a watcher follows the system log, picks out the kernel's lines,
// tests each against the rules (src/core/klog_conf.h) and notes the rule that matched; the
// KernelLog collector turns the notes into one "sys.host.kernel.log" series per rule (value 1 per
// matching line, or one 0 when none matched) and empties them. The watcher keeps the last kernel
// line it handled in a record file, so that after a restart or a rotation it neither reports old
// lines again nor misses new ones.
//
// Where the system log is missing when the watcher starts following (a host without a syslog
// daemon), the watcher reads the kernel's own log device instead (src/sys/kmsg.h): it picks the
// kernel lines among the records, matches the same rules on their messages, and keeps its place
// as the sequence number of the last kernel record handled, with the boot's identity, in the same
// record file. The source is chosen once per start.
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
#include "src/sys/kmsg.h"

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

// The record file: op 0 reads its last line without its line end, from the end of the file (line
// feeds at the end are passed over; an empty file is an empty text; a read failure, or a last line
// over the scans' 65,536-byte limit, is logged and returned), op 1 writes `text` to it through
// writeDateToFile, any other op is "bad option".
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

// The record file's text for the kernel's log device: "kmsg seq=<sequence> boot=<boot id>". It
// cannot be taken for a system log line, and a system log line is not taken for it.
std::string KmsgPositionText(uint64_t seq, std::string_view bootId);
struct KmsgPosition {
  uint64_t seq = 0;
  std::string bootId;
};
// The position a record file's text holds, or nothing when it holds none.
std::optional<KmsgPosition> ParseKmsgPosition(std::string_view text);

// The watcher. Its thread waits for the first rule list (KlogConfInited), then follows the
// watched file through a line source and handles each line as the header says, or, when the
// watched file is missing at that moment and a device path is set, follows the kernel's log
// device.
//
// Reading the device: with a position of this boot in the record file, the records up to it are
// passed over; with a position of another boot, every record held is new; without a position (or
// with a system log line from an earlier start on the watched file), the records held at start
// are passed over and the last one's position is recorded. A jump in the sequence numbers
// (records overwritten before they were read) is logged at WARN with the count lost.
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
    // The kernel's log device, followed instead of watchedPath when that is missing as the
    // watcher starts following; empty: the watched file is always followed (and waited for).
    std::string kmsgPath;
    // The identity of the current boot, kept with the device position (unreadable: empty).
    std::string bootIdPath;
    sys::KmsgReader::ReadFn kmsgRead;  // the device's read call; default read(2)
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
  // Follows the device until stopped or failed (the error).
  absl::Status followKmsg(std::stop_token st, sys::KmsgReader& reader);
  void handleKmsgRecord(const sys::KmsgRecord& record);
  void saveKmsgPosition(uint64_t seq);

  Options opts_;
  std::string recordPath_;
  int64_t skip_ = 0;
  std::string bootId_;            // device source: the current boot's identity
  std::optional<uint64_t> next_;  // device source: the sequence number expected next
  std::atomic<bool> ended_{false};
  std::jthread thread_;
};

// Starts the process-wide watcher on `watchedPath` (or the device `kmsgPath` where that is
// missing) with the record file in `logdir`; it runs for the life of the process. Later calls do
// nothing.
void CollectKernelLog(const std::string& logdir, const std::string& watchedPath,
                      const std::string& kmsgPath = "", const std::string& bootIdPath = "");

}  // namespace agent::collect
