// Local-time texts: the log's line header and file names, the standard-error logger's date, the
// agent's start time. The local broken-down time of the last second a thread asked for is kept,
// because localtime_r takes a process-wide lock and the log needs the time for every line; the
// texts of the last two (second, format) pairs are kept as well, so that the lines of one second
// copy their header date. Thread-safe: every cache belongs to its thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "src/common/clock.h"

namespace agent::common {

// `t` as whole Unix seconds (rounded down, also before 1970) and the nanoseconds past them.
struct UnixTime {
  int64_t sec = 0;
  int32_t nsec = 0;  // [0, 1e9)
};
UnixTime ToUnixTime(TimePoint t);

// The local broken-down time of Unix second `sec`; all fields zero when it cannot be converted.
// The reference stays valid until this thread asks for another second.
const std::tm& LocalTm(int64_t sec);

// Appends the local time of `t` in whole seconds, formatted by strftime with `fmt`:
// "%Y-%m-%d %H:%M:%S", "%Y%m%d", " %z %Z" (numeric offset and zone name).
void AppendLocalTime(std::string& out, TimePoint t, const char* fmt);
std::string FormatLocalTime(TimePoint t, const char* fmt);

// Appends the fraction of the second of `t` as "." and the nanoseconds without trailing zeros
// (".5", ".000123", ".123456789"); nothing on a whole second.
void AppendSecondFraction(std::string& out, TimePoint t);

// `t` as RFC 3339 text in local time with the fraction of the second as AppendSecondFraction
// writes it: "2024-01-15T08:03:07.5+01:00", "Z" in place of a zero offset.
std::string FormatRfc3339(TimePoint t);

}  // namespace agent::common
