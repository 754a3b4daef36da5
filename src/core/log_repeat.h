// Holds back WARN and ERROR lines that one call site repeats: such a line is written at most once a
// minute per call site, and the repeats held back in that minute are counted and written with the
// next line, so no repeat goes unmentioned. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "src/common/clock.h"
#include "src/core/call_site.h"

namespace agent::core {

// The window in which one call site writes a repeated line once.
inline constexpr std::chrono::seconds kLogRepeatWindow{60};

// A line the log is to write.
struct LogLine {
  int level = 0;
  std::string message;
};

// " (repeated N times in the last minute)" joined to `message`, before its line end.
std::string WithRepeatCount(std::string_view message, int64_t repeats);

class LogRepeats {
 public:
  // What to write for a line of `level` logged from `site` at `now`, in order. Lines below WARN
  // pass unchanged. A WARN or ERROR line is written when its site did not write the same text in
  // the last minute, or the clock went back since; it then carries the count of the repeats held
  // back before it. Otherwise it is held back and counted. (Lines that differ only in a count,
  // such as an attempt number, are lasting conditions for SteadyCondition, not repeats.) Before
  // that line, any count whose minute has ended comes out as the last held-back line of its site
  // with the count.
  std::vector<LogLine> Admit(int level, std::string message, const CallSite& site,
                             common::TimePoint now);
  // Every count still held, each as the last held-back line of its site with the count; the
  // counts restart.
  std::vector<LogLine> TakePending();
  // The counts whose minute has ended by `now`, as Admit writes them ahead of a line.
  std::vector<LogLine> TakeEnded(common::TimePoint now);

 private:
  struct Entry {
    common::TimePoint start;  // when the site last wrote this line
    int64_t held = 0;         // repeats held back since
    int level = 0;
    std::string last;  // the last repeat held back
  };
  // Writes out the counts of ended windows and forgets sites idle for a whole window.
  void sweepLocked(common::TimePoint now, std::vector<LogLine>& out)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  absl::Mutex mu_;
  absl::flat_hash_map<std::string, Entry> entries_ ABSL_GUARDED_BY(mu_);
  // The earliest end of a window in entries_ (no sweep is needed before it).
  common::TimePoint next_sweep_ ABSL_GUARDED_BY(mu_) = common::TimePoint::max();
};

// A condition that lasts (a process that is not running, an answer without rules, a service no
// server registered for) is logged when it sets in or changes, not at every check that finds it
// again; Clear() when it is over, so that its return is logged again. Thread-safe.
class SteadyCondition {
 public:
  // True when `state` is not the state already in force (the caller logs then); it is in force
  // from now on.
  bool Begins(absl::string_view state);
  void Clear();

 private:
  absl::Mutex mu_;
  std::optional<std::string> state_ ABSL_GUARDED_BY(mu_);
};

// An error that is the lasting condition a SteadyCondition already logged: the layers that pass it
// on leave out their own lines about it. The error's code and text stay as they are.
absl::Status MarkConditionLogged(absl::Status st);
bool IsConditionLogged(const absl::Status& st);

}  // namespace agent::core
