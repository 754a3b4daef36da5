// Line readers and whole-file helpers shared by every reader of /proc, /sys, /etc and spill files.
// LineReader and KeptFile are used by one task at a time; the free functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::common {

// Buffered reader over a file descriptor with a 4096-byte buffer. Owns the descriptor.
class LineReader {
 public:
  static constexpr size_t kBufferSize = 4096;

  // Opens `path` for reading.
  static absl::StatusOr<std::unique_ptr<LineReader>> Open(const std::string& path);
  // Takes ownership of an open descriptor.
  explicit LineReader(int fd);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The longest line kept when none was set: no limit.
  static constexpr size_t kNoLimit = static_cast<size_t>(-1);
  // The first bytes of an over-long line that are kept for its report.
  static constexpr size_t kLongLineHead = 256;

  // Reads one line of any length (pieces longer than the buffer are joined) without its line end
  // ("\n" or "\r\n"). The view stays valid until the next call. A last line without a line end is
  // returned as a line; after it, end of input is reported as an OutOfRange status (see IsEof).
  // A line of more than max_line() bytes (before its "\n") is not held whole: it is read to its
  // end keeping only its first kLongLineHead bytes (LongLineHead) and reported as a
  // ResourceExhausted status giving its length (see IsLineTooLong); reading goes on after it.
  absl::StatusOr<std::string_view> ReadLine();
  // The same, returning a fresh copy.
  absl::StatusOr<std::string> ReadLineNew();

  // Sets the longest line ReadLine returns (kNoLimit: any).
  void set_max_line(size_t max) { max_line_ = max; }
  size_t max_line() const { return max_line_; }
  // The first bytes of the over-long line reported last; valid until the next call.
  std::string_view LongLineHead() const { return line_; }

  // The file offset just past the last line returned (its line end included): where reading would
  // go on. Counts from the file's start, also after SeekTo.
  uint64_t offset() const { return base_ + begin_; }
  // Moves reading to `offset` bytes from the file's start, dropping what was buffered. An offset
  // past the end reads as end of input.
  absl::Status SeekTo(uint64_t offset);

 private:
  // Refills the buffer; returns the number of bytes read (0 at end of input).
  absl::StatusOr<size_t> fill();

  int fd_;
  char buf_[kBufferSize];
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  uint64_t base_ = 0;  // file offset of buf_[0]
  std::string line_;   // assembled line when it spans buffer refills
  size_t max_line_ = kNoLimit;
};

// A file kept open between readings, for files read again and again (/proc/stat every second):
// each Read reads it whole with pread from offset 0 into a buffer the object keeps, so a reading
// costs neither an open and close nor, once the buffer has grown, an allocation. A failed read
// closes the descriptor and the next Read opens the path again. A file outside /proc that was
// replaced (renamed over) since it was opened is noticed before the read, and the new one is read.
class KeptFile {
 public:
  explicit KeptFile(std::string path);
  ~KeptFile();
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  // The whole file. The view stays valid until the next Read. Errors read like ToString's:
  // "open <path>: <system text>", "read <path>: <system text>".
  absl::StatusOr<std::string_view> Read();
  const std::string& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  void close();

  std::string path_;
  int fd_ = -1;
  bool replaceable_ = false;  // not on /proc: checked against the path before each read
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string buf_;
};

// True when a status returned by ReadLine/ReadLineNew means end of input.
bool IsEof(const absl::Status& s);
// True when a status returned by ReadLine/ReadLineNew reports a line over the reader's limit.
bool IsLineTooLong(const absl::Status& s);

// The whole file as text. Does not trust st_size (files under /proc report 0 or 4096).
absl::StatusOr<std::string> ToString(const std::string& path);
// The whole file with white space (blank, tab, CR, LF, VT, FF) trimmed at both ends.
absl::StatusOr<std::string> ToTrimString(const std::string& path);
// The last line of `path` without its line end, for files that keep their current state in their
// last line. Line feeds at the end of the file are passed over; the line is what follows the last
// line feed before them, or the whole text when there is none. Only the end of the file is read,
// at most `window` + 1 bytes in one buffer: a last line that, with the line feeds after it, is
// longer than `window` bytes is an OutOfRange error "<path>: last line longer than <window>
// bytes". An empty file gives "". Anything but a regular file is a read error. Errors read like
// ToString's.
absl::StatusOr<std::string> LastLine(const std::string& path, size_t window);
// True when the path can be examined (stat succeeds).
bool IsExist(const std::string& path);

// The sum of the apparent sizes in bytes (st_size) of the regular files under the directory `dir`,
// at any depth, a file with several links counted once: what `du -b` counts, without the sizes of
// the directories and links themselves. Symbolic links below `dir` are neither followed nor
// counted (`dir` itself may be one). An entry removed during the walk is left out; any other entry
// that cannot be read (a folder without permission) fails the whole with an error naming its path,
// as "open <path>: <system text>" (or "stat", "read").
absl::StatusOr<uint64_t> RegularFileBytes(const std::string& dir);

// Opens `path` for reading and appending (close-on-exec) and returns the descriptor. A file it
// creates gets exactly the permission bits `mode`, set after the creation so that the process's
// file mask cannot narrow them; an existing file keeps its bits. Errors read like ToString's:
// "open <path>: <system text>" (or "chmod <path>: ...").
absl::StatusOr<int> OpenAppend(const std::string& path, mode_t mode);

}  // namespace agent::common
