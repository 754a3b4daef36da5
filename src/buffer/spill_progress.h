// How far a spill file has been delivered, kept beside it so that a replay cut short (the agent
// killed, stopped or restarted, or a pass that gave way to a newer file) goes on after the last
// batch the transfer service took instead of sending the file again from its first line. The
// progress file of "<dir>/1700000000" is "<dir>/1700000000.offset", one line
// "<offset> <size>\n": the byte offset just past the last delivered line and the spill file's size
// when it was written. It is replaced atomically after each delivered batch (written to
// "1700000000.offset.tmp", then renamed) and removed with its spill file. The spill file itself is
// never changed, so older agents read it as before.
// A progress file that is absent, unreadable, malformed, made for a file of another size, or whose
// offset is not just after a line end, means "from the first line": a value may be sent twice,
// never skipped.
// Thread-safety: one refill task per directory uses the files of that directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "src/common/file.h"

namespace agent::buffer {

// The progress file of the spill file at `spillPath`.
std::string ProgressPath(const std::string& spillPath);
// For a directory entry's name: the name of the spill file whose progress it keeps ("1700000000"
// for "1700000000.offset" and for its temporary "1700000000.offset.tmp"); empty for any other
// name. The caller checks that the result is a spill file's name.
std::string_view ProgressOwner(std::string_view name);
// True when `name` is a temporary progress file (left behind only by a crash during a write).
bool IsProgressTemp(std::string_view name);

// Positions `reader`, just opened on the spill file at `spillPath`, after the lines its progress
// file says were delivered, and returns that offset; 0 (reading from the first line) when there is
// no usable progress file. With `log`, an unusable one is logged once per spill file and a resumed
// replay once per call.
uint64_t ResumeReplay(const std::string& spillPath, common::LineReader& reader, bool log = true);
// Records that the spill file at `spillPath` has been delivered up to byte `offset`. A failure is
// logged once per spill file and otherwise ignored (the file would be replayed from its start).
void SaveProgress(const std::string& spillPath, uint64_t offset);
// Removes the progress file of `spillPath` and its temporary, if any.
void RemoveProgress(const std::string& spillPath);

}  // namespace agent::buffer
