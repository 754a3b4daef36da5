// Line readers and whole-file helpers shared by every reader of /proc, /sys, /etc and spill files.
// LineReader is not thread-safe; the free functions are.
#pragma once

#include <cstddef>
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

  // Reads one line of any length (pieces longer than the buffer are joined) without its line end
  // ("\n" or "\r\n"). The view stays valid until the next call. A last line without a line end is
  // returned as a line; after it, end of input is reported as an OutOfRange status (see IsEof).
  absl::StatusOr<std::string_view> ReadLine();
  // The same, returning a fresh copy.
  absl::StatusOr<std::string> ReadLineNew();

 private:
  // Refills the buffer; returns the number of bytes read (0 at end of input).
  absl::StatusOr<size_t> fill();

  int fd_;
  char buf_[kBufferSize];
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::string line_;  // assembled line when it spans buffer refills
};

// True when a status returned by ReadLine/ReadLineNew means end of input.
bool IsEof(const absl::Status& s);

// The whole file as text. Does not trust st_size (files under /proc report 0 or 4096).
absl::StatusOr<std::string> ToString(const std::string& path);
// The whole file with white space (blank, tab, CR, LF, VT, FF) trimmed at both ends.
absl::StatusOr<std::string> ToTrimString(const std::string& path);
// True when the path can be examined (stat succeeds).
bool IsExist(const std::string& path);

}  // namespace agent::common
