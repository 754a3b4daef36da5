// The log directory cleaner: the rotating log never deletes its own files, so a task looks at the
// log directory every 600 seconds and deletes the log files (names beginning with log.logprefix)
// older than log.logretention seconds and, when more are left than the size budget allows, those
// whose index lies more than the budget below the newest index. Files of other prefixes (such as
// "fatal.log" and the kernel-log record file) are never touched.
//
// Thread-safety: a pass keeps no state; every pass reads the current configuration afresh.
#pragma once

#include <cstdint>
#include <string_view>

#include "src/common/tasks.h"
#include "src/core/config.h"

namespace agent::core {

// The index of a log file name: the decimal digits after the first 13 characters (prefix and
// date) of the part before the first "."; 0 when that part is 13 characters or shorter or the
// text is not made of digits only. A floating number, so that any number of digits parses.
double LogFileIndex(std::string_view name);

// How many log file indexes the size budget holds: log.logtotalsize / log.logsize (50 where
// log.logsize is 0 or less), in integer division.
int64_t LogFileBudget(const LogConfig& log);

// One pass over the log directory with log.logretention at its value in force (at least 3600),
// deleting as described above; each deletion is logged at INFO, a failed one at ERROR, and the
// pass goes on. Does nothing when log.logprefix is empty.
void cleanLog();

// Starts the cleaner on `timer`: the first pass at once, then one every 600 seconds.
common::Timer::TaskId CleanLog(common::Timer& timer);

}  // namespace agent::core
