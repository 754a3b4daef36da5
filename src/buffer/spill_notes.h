// What the refill remembers about single spill-directory entries between its passes: which
// lasting conditions were logged already (a link named like a spill file, a file that cannot be
// removed), so that they are logged once rather than at every pass, once a second; and which files
// were delivered whole but stay on disk (a read-only directory), so that their values are not sent
// again. Notes are keyed by full path and forgotten once the entry has left its directory; they
// live in memory only, so after a restart such a file is replayed once more.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent::buffer {

// True the first time `what` is noted for `path` since the path was last forgotten.
bool FirstNote(const std::string& path, std::string_view what);
// True when `what` was noted for `path` and not forgotten since.
bool HasNote(const std::string& path, std::string_view what);
// Records that `path`, as it is now (device, inode, size, modification time), was delivered whole
// but could not be removed.
void NoteReplayed(const std::string& path);
// True while `path` is still the very file NoteReplayed recorded (a file changed or replaced since
// is new content and is replayed).
bool AlreadyReplayed(const std::string& path);
// Forgets every note of `path`.
void ForgetNotes(const std::string& path);
// Forgets the notes of every entry directly in `dir` whose name is not in `present`.
void ForgetAbsent(const std::string& dir, const std::vector<std::string>& present);
// Forgets everything (tests).
void ResetSpillNotesForTest();

}  // namespace agent::buffer
