// Following a growing text file line by line, the way a log watcher needs it: from the beginning
// of the file, then each new line as it is written, surviving rotation.
//
// LineSource is the seam a watcher reads through; FileFollower is the one built on a file path.
// It sleeps in poll(2) on inotify (no polling of the file): a watch on the open file wakes it for
// new data, truncation, rename and removal, and a watch on the file's directory wakes it when the
// path is created or renamed into place. At each wake it reads what was appended and compares
// the open file with the path:
//   - the file shrank below what was read (truncated): it is opened again from its start;
//   - the path names another file or none (renamed away, removed, replaced): the rest of the old
//     file is read (a last line without a line end is delivered too), then the new file is opened
//     from its start, or, when the path is missing, the follower waits for it to appear.
// A path missing at start is waited for the same way. Lines are numbered from 1 after every open,
// so number 1 tells the reader the file was (re)opened.
//
// Limits: a truncation followed by writes past the old length before the follower wakes is seen
// as growth. A line longer than kMaxLine bytes is delivered in pieces of kMaxLine bytes, each
// counted as a line, so one runaway line cannot take unbounded memory.
//
// Thread-safety: a follower is used by one thread; Run blocks that thread until stopped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace agent::common {

// Called with each line, without its line end, and its number since the source was last opened.
// The view is valid during the call only.
using LineFn = std::function<void(std::string_view line, int64_t number)>;

// A source of numbered lines that lasts as long as its reader wants.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // Prepares the source; an error means it cannot be followed at all.
  virtual absl::Status Start() = 0;
  // Delivers lines to `fn` in order until `st` is stopped (returns OK) or the source fails for
  // good (returns the error). Requires a successful Start.
  virtual absl::Status Run(std::stop_token st, const LineFn& fn) = 0;
};

class FileFollower : public LineSource {
 public:
  static constexpr size_t kMaxLine = 4 << 20;

  explicit FileFollower(std::string path);
  ~FileFollower() override;
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Sets up change notification on the file's directory; errors when the directory cannot be
  // watched (missing, no permission) or inotify is unavailable.
  absl::Status Start() override;
  absl::Status Run(std::stop_token st, const LineFn& fn) override;

  const std::string& path() const { return path_; }

 private:
  // Opens the path from its start when it exists (numbering restarts); false when it is missing
  // or cannot be opened.
  bool openPath();
  void closeFile();
  // Reads what the open file holds past the offset and delivers its complete lines; with `final`
  // a trailing piece without a line end is delivered as well. False on a read error.
  bool readAvailable(const LineFn& fn, bool final);
  void deliver(std::string_view line, const LineFn& fn);
  // Compares the open file with the path and reopens as the header describes.
  void check(const LineFn& fn);

  std::string path_;
  std::string dir_;
  int inotify_ = -1;
  int wake_ = -1;  // eventfd written when the stop token is stopped
  int dirWatch_ = -1;
  int fileWatch_ = -1;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t offset_ = 0;
  int64_t lineNo_ = 0;
  std::string pending_;  // the start of a line whose end has not been written yet
  std::string chunk_;
};

}  // namespace agent::common
