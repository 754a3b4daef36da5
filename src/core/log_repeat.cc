/*
 * Decides which log lines are written now and which are only counted, and remembers which lasting
 * conditions were already reported. Admit looks up the site and text in a table under one lock; a
 * first line goes out, a repeat within the window only raises its entry's count. Held counts leave
 * with the next written line, through a sweep of ended windows, or through TakePending. The
 * condition helpers at the end are independent of that table.
 */
#include "src/core/log_repeat.h"

#include <utility>

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "src/core/log.h"

namespace agent::core {
namespace {

// The call site and the line's text: the same line from the same place.
std::string repeatKey(const CallSite& site, std::string_view message) {
  return absl::StrCat(site.file_name(), ":", site.line(), ":", site.column(), "\n",
                      absl::string_view(message.data(), message.size()));
}

// With a start at second 100, second 159 is still inside, while 160 and 99 both count as ended.
bool windowEnded(common::TimePoint start, common::TimePoint now) {
  return now < start || now - start >= kLogRepeatWindow;
}

// A window has ended by `now`: the earliest one is over, or the clock went back before its start.
bool sweepDue(common::TimePoint nextSweep, common::TimePoint now) {
  // With no window open, the clock-went-back test below would hold at any ordinary time and sweep
  // on every call.
  if (nextSweep == common::TimePoint::max()) return false;
  return now >= nextSweep || now < nextSweep - kLogRepeatWindow;
}

}  // namespace

std::string WithRepeatCount(std::string_view message, int64_t repeats) {
  bool newline = !message.empty() && message.back() == '\n';
  if (newline) message.remove_suffix(1);
  return absl::StrCat(absl::string_view(message.data(), message.size()), " (repeated ", repeats,
                      " times in the last minute)", newline ? "\n" : "");
}

std::vector<LogLine> LogRepeats::Admit(int level, std::string message, const CallSite& site,
                                       common::TimePoint now) {
  std::vector<LogLine> out;
  if (level < kLevelWarn) {
    out.push_back({level, std::move(message)});
    return out;
  }
  absl::MutexLock lk(&mu_);
  std::string key = repeatKey(site, message);
  auto it = entries_.find(key);
  // This site's own count goes with its line, not ahead of it.
  if (it != entries_.end() && !windowEnded(it->second.start, now)) {
    ++it->second.held;
    it->second.last = std::move(message);
    if (sweepDue(next_sweep_, now)) sweepLocked(now, out);
    return out;
  }
  int64_t held = 0;
  if (it != entries_.end()) {
    held = it->second.held;
    // Restarted before the sweep, which would otherwise find this window ended and write its count
    // as a separate line.
    it->second = Entry{now, 0, level, {}};
  } else {
    entries_.emplace(std::move(key), Entry{now, 0, level, {}});
  }
  if (sweepDue(next_sweep_, now)) sweepLocked(now, out);
  // A sweep that was not due has not seen the new window, so its end is merged in here.
  next_sweep_ = std::min(next_sweep_, now + kLogRepeatWindow);
  out.push_back({level, held > 0 ? WithRepeatCount(message, held) : std::move(message)});
  return out;
}

std::vector<LogLine> LogRepeats::TakePending() {
  std::vector<LogLine> out;
  absl::MutexLock lk(&mu_);
  for (auto& [key, e] : entries_) {
    if (e.held == 0) continue;
    out.push_back({e.level, WithRepeatCount(e.last, e.held)});
    e.held = 0;
    e.last.clear();
  }
  return out;
}

std::vector<LogLine> LogRepeats::TakeEnded(common::TimePoint now) {
  std::vector<LogLine> out;
  absl::MutexLock lk(&mu_);
  if (sweepDue(next_sweep_, now)) sweepLocked(now, out);
  return out;
}

void LogRepeats::sweepLocked(common::TimePoint now, std::vector<LogLine>& out) {
  next_sweep_ = common::TimePoint::max();
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (!windowEnded(e.start, now)) {
      next_sweep_ = std::min(next_sweep_, e.start + kLogRepeatWindow);
      ++it;
      continue;
    }
    if (e.held == 0) {
      // The iterator steps on before the erase, which invalidates only the erased element's
      // iterator.
      entries_.erase(it++);
      continue;
    }
    // The count is a line of the site: its next window starts now.
    out.push_back({e.level, WithRepeatCount(e.last, e.held)});
    // With 3 repeats held from second 0, a sweep at 60 writes them and keeps the entry; if no more
    // come, a sweep at 120 erases it.
    e = Entry{now, 0, e.level, {}};
    next_sweep_ = std::min(next_sweep_, now + kLogRepeatWindow);
    ++it;
  }
}

namespace {
constexpr absl::string_view kConditionLoggedUrl = "agent/condition-logged";
}  // namespace

absl::Status MarkConditionLogged(absl::Status st) {
  if (!st.ok()) st.SetPayload(kConditionLoggedUrl, absl::Cord("1"));
  return st;
}

// An OK status carries no payload, so it yields false.
bool IsConditionLogged(const absl::Status& st) {
  return st.GetPayload(kConditionLoggedUrl).has_value();
}

bool SteadyCondition::Begins(absl::string_view state) {
  absl::MutexLock lk(&mu_);
  // An empty state differs from none, so the first one still returns true.
  if (state_.has_value() && *state_ == state) return false;
  state_ = std::string(state.data(), state.size());
  return true;
}

void SteadyCondition::Clear() {
  absl::MutexLock lk(&mu_);
  state_.reset();
}

}  // namespace agent::core
