// The spill directory's access to the disk: every create, list, open, append and remove of spill
// files goes through one replaceable object, so tests can make any of them fail (a full or
// read-only disk) without root tricks. The default object is the plain POSIX file system; it never
// follows a symbolic link in the spill directory and creates files with mode 0644 at most.
// Thread-safety: the default object is stateless; SetSpillFsForTest must not race with users.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "src/common/file.h"

namespace agent::buffer {

// A spill file open for appending. Closed by Close or on destruction.
class SpillFile {
 public:
  virtual ~SpillFile() = default;
  // Appends all of `data` or fails; after a failure the file is cut back to its length before the
  // call, so a half-written line never stays behind.
  virtual absl::Status Append(std::string_view data) = 0;
  virtual absl::Status Close() = 0;
};

// The POSIX implementation; derive and override single operations to inject faults.
class SpillFs {
 public:
  virtual ~SpillFs() = default;
  // True when the path's status can be read.
  virtual bool Exists(const std::string& path);
  // Creates `dir` with its parents, permission bits 0777 before the process mask.
  virtual absl::Status MkdirAll(const std::string& dir);
  // Names of the regular files directly in `dir`, in name order. Symbolic links are not followed:
  // a link, like a directory, a FIFO or a device, is not a regular file; the names of such
  // entries go to `others` when given.
  virtual absl::StatusOr<std::vector<std::string>> List(const std::string& dir,
                                                        std::vector<std::string>* others = nullptr);
  // Makes `path` exist as a file (read-write, 0644 before the mask). An existing file is kept as
  // it is: a spill file is never emptied. A symbolic link is not followed.
  virtual absl::Status CreateFile(const std::string& path);
  // Opens `path` for appending, creating it (0644 before the mask) when absent. Fails without
  // writing anything when `path` is a symbolic link or not a regular file.
  virtual absl::StatusOr<std::unique_ptr<SpillFile>> OpenAppend(const std::string& path);
  // Opens an existing `path` read-only (never creating it) as a line reader, so a read-only spill
  // directory is still replayed. Fails when `path` is a symbolic link or not a regular file.
  virtual absl::StatusOr<std::unique_ptr<common::LineReader>> OpenRead(const std::string& path);
  virtual absl::Status Remove(const std::string& path);
  // The size in bytes of the regular file `path` (a symbolic link is not followed).
  virtual absl::StatusOr<uint64_t> Size(const std::string& path);
  // The first `max` bytes at most of the regular file `path`, for small files written whole.
  virtual absl::StatusOr<std::string> ReadSmall(const std::string& path, size_t max);
  // Replaces `path` with a file holding `data`, atomically: `data` goes to `path` + ".tmp" first,
  // which is then renamed over `path`, so a reader (or a restart after a crash) finds either the
  // old content or the new one, never a part. A failure leaves `path` as it was.
  virtual absl::Status Replace(const std::string& path, std::string_view data);
};

// The object in use (the POSIX one unless a test replaced it).
SpillFs& spillFs();
// Replaces the object in use; nullptr restores the POSIX one. `fs` must outlive its use.
void SetSpillFsForTest(SpillFs* fs);

}  // namespace agent::buffer
