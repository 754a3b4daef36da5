// Parsing one line of the system log: is it a kernel record, and what is its message. Pure
// functions over a view of the line; thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace agent::sys {

// The kernel message of a syslog line ("Mon DD HH:MM:SS host kernel: [uptime] message"), or
// nothing when the line is not a kernel record. The line is split at every single space (runs of
// spaces give empty fields); a space-padded day shifts the fields after the month by one. The
// tag, cut at the first ":", must be "kernel", and month, day and time must form a valid date
// and 24-hour time. When the field after the tag holds a bracketed uptime stamp the message
// starts after it, otherwise at that field. The view points into `line`.
std::optional<std::string_view> analysisKlogString(std::string_view line);

// True when "<month> <day> <time>" is a valid date and time: an English three-letter month
// abbreviation, a day of one or two digits from 1 to the month's length (February has 29), and
// hours (one or two digits, below 24), minutes and seconds (two digits each, below 60).
bool ValidSyslogDate(std::string_view month, std::string_view day, std::string_view time);

}  // namespace agent::sys
