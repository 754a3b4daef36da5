// The agent's rotating levelled log. Any task may log through the eight level functions; lines are
// filtered by level, given a header, and handed to a writer task so callers never touch the disk.
// The process-wide log (Glogger) is swapped atomically; each call uses the log it reads then.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "src/common/clock.h"
#include "src/core/call_site.h"

// An error operand is written as its message text; success as "<nil>".
template <>
struct fmt::formatter<absl::Status> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const absl::Status& s, Ctx& ctx) const {
    std::string_view text = s.ok() ? std::string_view("<nil>")
                                   : std::string_view(s.message().data(), s.message().size());
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

namespace agent::core {

enum LogLevel : int { kLevelDebug = 1, kLevelInfo = 2, kLevelWarn = 3, kLevelError = 4 };

// "DEBUG"/"debug" -> 1, "WARN"/"warn" -> 3, "ERROR"/"error" -> 4, anything else -> 2.
int LevelFromName(std::string_view name);
// True for the eight names LevelFromName knows ("DEBUG", "debug", "INFO", "info", ...).
bool IsLevelName(std::string_view name);
// "[DEBUG]", "[INFO]", ... for 0..6 ("" for 0, "[PANIC]" 5, "[FATAL]" 6).
std::string_view LevelName(int level);

// dir/prefixYYYYMMDDidx+suffix for the local date of `t`.
std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix,
                    int64_t idx, common::TimePoint t);
// dir/prefixYYYYMMDD for the local date of `t`.
std::string TodayLogPrefix(std::string_view dir, std::string_view prefix, common::TimePoint t);
// The index in an existing log file name; "invalid log filename" or
// "parse idx failed: invalid format" on failure.
absl::StatusOr<int64_t> ParseIdx(std::string_view name, std::string_view dir,
                                 std::string_view prefix, std::string_view suffix);
// The header "[2024-01-15 08:03:07.42] [INFO]" for local time `t` and `level`.
std::string LogHeader(common::TimePoint t, int level);

class Logger;  // src/core/log_logger.h

// The current process-wide rotating log; null until the first build.
std::shared_ptr<Logger> Glogger();

// Builds a new rotating log (defaults "log", "corekit_", ".log", 50 MiB, "DEBUG" for empty values
// and sizes of 0 or less) and makes it Glogger; the previous one is then stopped (its queued lines
// written, its tasks ended, its file closed). On failure the current log stays. Returns the error
// instead of exiting; InitLogger is the exiting form.
absl::Status TryInitLogger(std::string dir, std::string prefix, std::string suffix, int64_t size,
                           std::string level);
// As TryInitLogger; on failure prints "Init Logger fail: <error>" to standard output and ends the
// process with status 255.
void InitLogger(std::string dir, std::string prefix, std::string suffix, int64_t size,
                std::string level);
// Builds the default log when there is none, then sets its level by name.
void SetLogLevel(std::string_view name);
// The file prefix of the current log (builds the default log when there is none).
std::string LogPrefix();
// Waits until every line handed to the current log so far has been written. For tests and for
// orderly ends; a logging call waits for the writer only while 1000 lines are queued.
void FlushLog();
// Stops and drops the current log (tests).
void ResetLoggerForTest();

// Level filter before formatting (builds the default log when there is none).
bool LogEnabled(int level);
// Hands one finished message of `level`, logged at `site`, to the current log. A WARN or ERROR
// line that its site repeats is written at most once a minute, followed by the count of the
// repeats held back (see src/core/log_repeat.h).
void LogMessage(int level, std::string message, const CallSite& site = CallSite::current());
// Writes the count of every repeat held back so far (at an orderly end, so none is lost).
void LogHeldRepeats();
// Writes the counts whose minute has ended. Counts also come out with the next WARN or ERROR line,
// but a site that went quiet (a failure that is over) would otherwise keep its count until some
// later line, stamped with that line's time; the agent's timer calls this every few seconds.
void LogEndedRepeats();
// How often the agent calls LogEndedRepeats.
inline constexpr std::chrono::seconds kLogEndedRepeatsPeriod{5};

namespace log_internal {

// The format text of a printf-style level function, with the position of the call.
struct FormatAt {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view> FormatAt(
      const S& text, CallSite at = CallSite::current())
      : format(text), site(at) {}
  std::string_view format;
  CallSite site;
};

std::string ToText(double v);
inline std::string ToText(const absl::Status& s) {
  return s.ok() ? std::string("<nil>") : std::string(s.message().data(), s.message().size());
}
inline std::string ToText(std::string_view s) { return std::string(s); }
inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(const char* s) { return s == nullptr ? std::string() : std::string(s); }
inline std::string ToText(bool b) { return b ? "true" : "false"; }
template <typename T>
requires std::is_integral_v<T> std::string ToText(T v) { return std::to_string(v); }
template <typename T>
requires(!std::is_integral_v<T> && !std::is_convertible_v<T, std::string_view> &&
         !std::is_same_v<T, absl::Status> && !std::is_floating_point_v<T>) std::string
    ToText(const T& v) {
  return fmt::format("{}", v);
}

// One conversion of a printf-style format. "%v" (and "%s" for a non-text value) writes the
// value's natural text form; "%s" and "%d" of their usual types take a fast path; anything else
// goes through fmt's printf. A conversion the value does not support writes
// "%!<conversion>(<value>)" instead of failing.
template <typename T>
void AppendOne(std::string& out, std::string_view spec, const T& v) {
  char conv = spec.back();
  constexpr bool kText = std::is_convertible_v<const T&, std::string_view>;
  if (spec.size() == 2) {
    if (conv == 'v' || (conv == 's' && !kText)) {
      out += ToText(v);
      return;
    }
    if constexpr (kText) {
      if (conv == 's') {
        out += std::string_view(v);
        return;
      }
    }
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (conv == 'd') {
        out += std::to_string(v);
        return;
      }
    }
  }
  if constexpr (std::is_same_v<T, absl::Status>) {
    out += "%!";
    out += conv;
    out += "(" + ToText(v) + ")";
  } else {
    try {
      out += fmt::sprintf(spec, v);
    } catch (const std::exception&) {
      out += "%!";
      out += conv;
      out += "(" + ToText(v) + ")";
    }
  }
}

template <typename T>
void AppendErased(std::string& out, std::string_view spec, const void* v) {
  AppendOne(out, spec, *static_cast<const T*>(v));
}

using AppendFn = void (*)(std::string&, std::string_view, const void*);
// Walks `format`, handing each conversion to the matching operand; "%%" is a percent sign and a
// conversion without an operand writes "%!<conversion>(MISSING)".
void FormatPrintf(std::string& out, std::string_view format, const AppendFn* fns,
                  const void* const* vals, size_t n);

// Formats printf-style ("%v" is the value's natural text form). Never throws.
template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    FormatPrintf(out, format, nullptr, nullptr, 0);
  } else {
    const AppendFn fns[] = {&AppendErased<A>...};
    const void* const vals[] = {static_cast<const void*>(&args)...};
    FormatPrintf(out, format, fns, vals, sizeof...(A));
  }
  return out;
}

// Operands joined by single blanks, always ending with a newline.
template <typename... A>
std::string Sprintln(const A&... args) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += ToText(args), first = false), ...);
  out += '\n';
  return out;
}

// The first operand of a print-style level function, with the position of the call. It refers to
// the caller's operand, which outlives the call.
struct OperandAt {
  template <typename T>
  requires(!std::is_same_v<T, OperandAt>) OperandAt(const T& v, CallSite at = CallSite::current())
      : value(&v), text(&textOf<T>), site(at) {}
  std::string Text() const { return text(value); }

  const void* value;
  std::string (*text)(const void*);
  CallSite site;

 private:
  template <typename T>
  static std::string textOf(const void* v) {
    return ToText(*static_cast<const T*>(v));
  }
};

template <typename... A>
std::string SprintlnAt(const OperandAt& first, const A&... rest) {
  std::string out = first.Text();
  ((out += ' ', out += ToText(rest)), ...);
  out += '\n';
  return out;
}

}  // namespace log_internal

// The level functions carry the level names, which some system headers and build flags (-DDEBUG,
// -DERROR=1) define as macros. Such macros are set aside while the functions are declared and put
// back after, so this header compiles under them and leaves them as they were. Where one is in
// force, call the function by a parenthesised name, `(core::ERROR)(...)`, past a function-like
// macro, or set an object-like one aside around the call (#pragma push_macro / #undef /
// #pragma pop_macro).
#pragma push_macro("DEBUG")
#pragma push_macro("INFO")
#pragma push_macro("WARN")
#pragma push_macro("ERROR")
#pragma push_macro("DEBUGF")
#pragma push_macro("INFOF")
#pragma push_macro("WARNF")
#pragma push_macro("ERRORF")
#undef DEBUG
#undef INFO
#undef WARN
#undef ERROR
#undef DEBUGF
#undef INFOF
#undef WARNF
#undef ERRORF

template <typename... A>
void DEBUGF(log_internal::FormatAt format, const A&... args) {
  if (LogEnabled(kLevelDebug)) {
    LogMessage(kLevelDebug, log_internal::Sprintf(format.format, args...), format.site);
  }
}
template <typename... A>
void INFOF(log_internal::FormatAt format, const A&... args) {
  if (LogEnabled(kLevelInfo)) {
    LogMessage(kLevelInfo, log_internal::Sprintf(format.format, args...), format.site);
  }
}
template <typename... A>
void WARNF(log_internal::FormatAt format, const A&... args) {
  if (LogEnabled(kLevelWarn)) {
    LogMessage(kLevelWarn, log_internal::Sprintf(format.format, args...), format.site);
  }
}
template <typename... A>
void ERRORF(log_internal::FormatAt format, const A&... args) {
  if (LogEnabled(kLevelError)) {
    LogMessage(kLevelError, log_internal::Sprintf(format.format, args...), format.site);
  }
}
template <typename... A>
void DEBUG(log_internal::OperandAt first, const A&... rest) {
  if (LogEnabled(kLevelDebug)) {
    LogMessage(kLevelDebug, log_internal::SprintlnAt(first, rest...), first.site);
  }
}
template <typename... A>
void INFO(log_internal::OperandAt first, const A&... rest) {
  if (LogEnabled(kLevelInfo)) {
    LogMessage(kLevelInfo, log_internal::SprintlnAt(first, rest...), first.site);
  }
}
template <typename... A>
void WARN(log_internal::OperandAt first, const A&... rest) {
  if (LogEnabled(kLevelWarn)) {
    LogMessage(kLevelWarn, log_internal::SprintlnAt(first, rest...), first.site);
  }
}
template <typename... A>
void ERROR(log_internal::OperandAt first, const A&... rest) {
  if (LogEnabled(kLevelError)) {
    LogMessage(kLevelError, log_internal::SprintlnAt(first, rest...), first.site);
  }
}

#pragma pop_macro("ERRORF")
#pragma pop_macro("WARNF")
#pragma pop_macro("INFOF")
#pragma pop_macro("DEBUGF")
#pragma pop_macro("ERROR")
#pragma pop_macro("WARN")
#pragma pop_macro("INFO")
#pragma pop_macro("DEBUG")

}  // namespace agent::core
