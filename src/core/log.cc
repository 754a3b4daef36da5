// The process-wide log: level names, file names, the line header, and the Glogger accessors
// (built on first use, replaced by an atomic swap). Thread-safe.
#include "src/core/log.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <re2/re2.h>

#include "absl/base/attributes.h"
#include "absl/base/thread_annotations.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "src/common/leak_check.h"
#include "src/common/local_time.h"
#include "src/core/log_logger.h"

namespace agent::core {
namespace {

constexpr std::string_view kLevels[] = {"",        "[DEBUG]", "[INFO]", "[WARN]",
                                        "[ERROR]", "[PANIC]", "[FATAL]"};

constexpr char kDefaultDir[] = "log";
constexpr char kDefaultPrefix[] = "corekit_";
constexpr char kDefaultSuffix[] = ".log";
constexpr int64_t kDefaultSizeMiB = 50;
constexpr char kDefaultLevel[] = "DEBUG";

void putInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A strict signed 32-bit decimal: an optional sign, then digits only. Errors read
// "parsing "<s>": invalid syntax" and "parsing "<s>": value out of range".
absl::StatusOr<int64_t> parseInt32(const std::string& s) {
  absl::string_view digits(s);
  if (!absl::ConsumePrefix(&digits, "+")) absl::ConsumePrefix(&digits, "-");
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), absl::ascii_isdigit)) {
    return absl::InvalidArgumentError("parsing \"" + s + "\": invalid syntax");
  }
  int32_t v = 0;
  if (!absl::SimpleAtoi(s, &v)) {
    return absl::OutOfRangeError("parsing \"" + s + "\": value out of range");
  }
  return v;
}

std::atomic<std::shared_ptr<Logger>> gLogger;
// Serialises building and replacing the log (first use, InitLogger, reset).
ABSL_CONST_INIT absl::Mutex gInitMu(absl::kConstInit);

// Builds, publishes, then retires the previous log: callers never find the log missing, and
// the old one's tasks are joined and its file closed before this returns.
absl::Status initLocked(std::string dir, std::string prefix, std::string suffix, int64_t size,
                        std::string level) ABSL_EXCLUSIVE_LOCKS_REQUIRED(gInitMu) {
  if (dir.empty()) dir = kDefaultDir;
  if (prefix.empty()) prefix = kDefaultPrefix;
  if (suffix.empty()) suffix = kDefaultSuffix;
  if (size <= 0) size = kDefaultSizeMiB;
  if (level.empty()) level = kDefaultLevel;
  auto built = Logger::NewRotate(std::move(dir), std::move(prefix), std::move(suffix), size);
  if (!built.ok()) return built.status();
  // The level is set before publishing, so no line passes a filter the caller did not ask for.
  (*built)->SetOutputLevelString(level);
  if (std::shared_ptr<Logger> current = gLogger.load()) (*built)->ShareRepeats(*current);
  std::shared_ptr<Logger> old = gLogger.exchange(std::move(*built));
  if (old) old->Stop();
  return absl::OkStatus();
}

void exitInitFailure(const absl::Status& st) {
  std::string text = log_internal::Sprintln("Init Logger fail:", st);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  // Other tasks may be running; end without running static destructors under them.
  common::LeakCheckBeforeExit();
  std::_Exit(255);
}

std::shared_ptr<Logger> ensureLogger() {
  std::shared_ptr<Logger> g = gLogger.load();
  if (g) return g;
  absl::MutexLock lk(&gInitMu);
  g = gLogger.load();
  if (g) return g;
  absl::Status st = initLocked("", "", "", 0, kDefaultLevel);
  if (!st.ok()) exitInitFailure(st);
  return gLogger.load();
}

}  // namespace

namespace {

// The level names the log knows, in upper and lower case.
constexpr std::pair<std::string_view, int> kLevelNames[] = {
    {"DEBUG", kLevelDebug}, {"debug", kLevelDebug}, {"INFO", kLevelInfo},   {"info", kLevelInfo},
    {"WARN", kLevelWarn},   {"warn", kLevelWarn},   {"ERROR", kLevelError}, {"error", kLevelError},
};

}  // namespace

bool IsLevelName(std::string_view name) {
  for (const auto& [n, level] : kLevelNames)
    if (n == name) return true;
  return false;
}

int LevelFromName(std::string_view name) {
  for (const auto& [n, level] : kLevelNames)
    if (n == name) return level;
  return kLevelInfo;
}

std::string_view LevelName(int level) {
  if (level < 0 || level >= static_cast<int>(std::size(kLevels))) return "";
  return kLevels[level];
}

std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix,
                    int64_t idx, common::TimePoint t) {
  std::string out = TodayLogPrefix(dir, prefix, t);
  putInt(out, idx);
  out.append(suffix.data(), suffix.size());
  return out;
}

std::string TodayLogPrefix(std::string_view dir, std::string_view prefix, common::TimePoint t) {
  std::string out;
  out.reserve(dir.size() + prefix.size() + 24);
  out.append(dir.data(), dir.size());
  out.push_back('/');
  out.append(prefix.data(), prefix.size());
  common::AppendLocalTime(out, t, "%Y%m%d");
  return out;
}

absl::StatusOr<int64_t> ParseIdx(std::string_view name, std::string_view dir,
                                 std::string_view prefix, std::string_view suffix) {
  if (!dir.empty()) {
    if (name.find(dir) == std::string_view::npos) {
      return absl::InvalidArgumentError("invalid log filename");
    }
    name.remove_prefix(std::min(name.size(), dir.size() + 1));
  }
  // Prefix and suffix are literal text in the pattern.
  std::string pattern = RE2::QuoteMeta(re2::StringPiece(prefix.data(), prefix.size())) +
                        "[0-9]{8}(.*)" +
                        RE2::QuoteMeta(re2::StringPiece(suffix.data(), suffix.size()));
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  std::string group;
  if (!re.ok() || !RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), re, &group)) {
    return absl::InvalidArgumentError("parse idx failed: invalid format");
  }
  return parseInt32(group);
}

namespace log_internal {

void FormatPrintf(std::string& out, std::string_view f, const AppendFn* fns,
                  const void* const* vals, size_t n) {
  constexpr std::string_view kFlags = "-+ #0", kDigits = "0123456789", kLength = "hlLqjzt";
  auto skip = [&](size_t j, std::string_view set) {
    while (j < f.size() && set.find(f[j]) != std::string_view::npos) ++j;
    return j;
  };
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.data() + i, f.size() - i);
      break;
    }
    out.append(f.data() + i, pct - i);
    size_t j = pct + 1;
    if (j < f.size() && f[j] == '%') {
      out.push_back('%');
      i = j + 1;
      continue;
    }
    j = skip(skip(j, kFlags), kDigits);
    if (j < f.size() && f[j] == '.') j = skip(j + 1, kDigits);
    j = skip(j, kLength);
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (argi < n) {
      fns[argi](out, f.substr(pct, j - pct + 1), vals[argi]);
    } else {
      out += "%!";
      out.push_back(f[j]);
      out += "(MISSING)";
    }
    ++argi;
    i = j + 1;
  }
}

void AppendHeader(std::string& out, std::string_view prefix, int flag, int level,
                  common::TimePoint t) {
  out.append(prefix.data(), prefix.size());
  if (flag & (kFlagDate | kFlagTime)) {
    // One format per flag combination, so that the lines of one second copy one cached text.
    const char* fmt = !(flag & kFlagTime)  ? "[%Y-%m-%d "
                      : (flag & kFlagDate) ? "[%Y-%m-%d %H:%M:%S"
                                           : "%H:%M:%S";
    common::AppendLocalTime(out, t, fmt);
    if (flag & kFlagTime) {
      if (flag & kFlagMicroseconds) {
        out.push_back('.');
        putInt(out, common::ToUnixTime(t).nsec / 1000);  // no leading zeros: ".42" is 42 us
      }
      out.append("] ");
    }
  }
  if (flag & kFlagLevel) {
    std::string_view name = LevelName(level);
    out.append(name.data(), name.size());
  }
}

std::string ToText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace log_internal

std::string LogHeader(common::TimePoint t, int level) {
  std::string out;
  log_internal::AppendHeader(out, "", kFlagAgent, level, t);
  return out;
}

std::shared_ptr<Logger> Glogger() { return gLogger.load(); }

absl::Status TryInitLogger(std::string dir, std::string prefix, std::string suffix, int64_t size,
                           std::string level) {
  absl::MutexLock lk(&gInitMu);
  return initLocked(std::move(dir), std::move(prefix), std::move(suffix), size, std::move(level));
}

void InitLogger(std::string dir, std::string prefix, std::string suffix, int64_t size,
                std::string level) {
  absl::Status st =
      TryInitLogger(std::move(dir), std::move(prefix), std::move(suffix), size, std::move(level));
  if (!st.ok()) exitInitFailure(st);
}

void SetLogLevel(std::string_view name) { ensureLogger()->SetOutputLevelString(name); }

std::string LogPrefix() { return ensureLogger()->Prefix(); }

void FlushLog() {
  if (std::shared_ptr<Logger> g = gLogger.load()) g->Flush();
}

void ResetLoggerForTest() {
  absl::MutexLock lk(&gInitMu);
  std::shared_ptr<Logger> old = gLogger.exchange(nullptr);
  if (old) old->Stop();
}

bool LogEnabled(int level) {
  int current = ensureLogger()->Level();
  if (level == kLevelDebug) return current < kLevelInfo;
  if (level == kLevelInfo) return current < kLevelWarn;
  return true;
}

namespace {

void writeLine(std::shared_ptr<Logger> g, int level, std::string_view message) {
  // A log replaced while this line was on its way refuses it; the line goes to the new one.
  while (!g->Output(level, message)) {
    std::shared_ptr<Logger> next = ensureLogger();
    if (next == g) return;
    g = std::move(next);
  }
}

}  // namespace

void LogMessage(int level, std::string message, const CallSite& site) {
  std::shared_ptr<Logger> g = ensureLogger();
  for (const LogLine& line : g->Repeats().Admit(level, std::move(message), site, common::Now())) {
    writeLine(g, line.level, line.message);
  }
}

void LogEndedRepeats() {
  std::shared_ptr<Logger> g = gLogger.load();
  if (!g) return;
  for (const LogLine& line : g->Repeats().TakeEnded(common::Now())) {
    writeLine(g, line.level, line.message);
  }
}

void LogHeldRepeats() {
  std::shared_ptr<Logger> g = gLogger.load();
  if (!g) return;
  for (const LogLine& line : g->Repeats().TakePending()) writeLine(g, line.level, line.message);
}

}  // namespace agent::core
