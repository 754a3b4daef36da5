/*
 * Reads files and directory trees through raw POSIX calls and reports each failure as an absl
 * status built from errno. The line reader refills one fixed buffer and hands out views into it,
 * copying only when a line crosses a refill or is too long. The other readers return whole
 * contents, just the last line, or a view over a descriptor kept open between reads. The rest
 * opens files for appending and adds up file sizes below a directory. Interrupted reads are
 * retried, and errno is saved before a close that could overwrite it.
 */
#include "src/common/file.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"

namespace agent::common {
namespace {

// "<what> <path>: <system error text>" with the status code absl assigns to `err`.
absl::Status errnoStatus(std::string_view what, const std::string& path, int err) {
  return absl::ErrnoToStatus(err, std::string(what) + " " + path);
}

}  // namespace

absl::StatusOr<std::unique_ptr<LineReader>> LineReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoStatus("open", path, errno);
  return std::make_unique<LineReader>(fd);
}

// Takes ownership of `fd`: the destructor closes it.
LineReader::LineReader(int fd) : fd_(fd) {}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Call only when begin_ == end_, because bytes not yet consumed are dropped. Returns 0 only at the
// end of the file.
absl::StatusOr<size_t> LineReader::fill() {
  // base_ is the file position of buf_[0], so it moves on by the length of the buffer being
  // replaced.
  base_ += end_;
  begin_ = end_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf_, kBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return absl::ErrnoToStatus(errno, "read");
    }
    end_ = static_cast<size_t>(n);
    if (n == 0) eof_ = true;
    return end_;
  }
}

// The view points into buf_ or line_ and holds only until the next call. A line over the limit is
// still consumed to its line feed, so the next call starts on the following line.
absl::StatusOr<std::string_view> LineReader::ReadLine() {
  line_.clear();
  bool spanned = false;
  size_t total = 0;  // bytes of the line so far
  bool tooLong = false;
  // Keeps `piece` of the line: whole while the line is within the limit, otherwise its head only.
  auto keep = [&](std::string_view piece) {
    total += piece.size();
    if (!tooLong && total > max_line_) {
      tooLong = true;
      if (line_.size() > kLongLineHead) line_.resize(kLongLineHead);
    }
    // The min keeps the unsigned subtraction from wrapping. With a head of 4 and 3 bytes held, one
    // more byte is taken; with 4 held, none, so memory stays bounded however long the line is.
    if (tooLong) piece = piece.substr(0, kLongLineHead - std::min(kLongLineHead, line_.size()));
    line_.append(piece);
  };
  auto finish = [&]() -> absl::StatusOr<std::string_view> {
    if (tooLong) {
      return absl::ResourceExhaustedError(absl::StrCat(
          "line of ", total, " bytes is longer than the limit of ", max_line_, " bytes"));
    }
    // Stripped only after assembly, since the carriage return and its line feed may arrive in
    // different refills.
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    return std::string_view(line_);
  };
  for (;;) {
    if (begin_ == end_) {
      if (eof_) break;
      auto n = fill();
      if (!n.ok()) return n.status();
      if (*n == 0) break;
    }
    const char* start = buf_ + begin_;
    const char* nl = static_cast<const char*>(memchr(start, '\n', end_ - begin_));
    if (nl != nullptr) {
      size_t len = static_cast<size_t>(nl - start);
      begin_ += len + 1;
      std::string_view piece(start, len);
      // The line lies whole in the buffer, so no copy is made. The carriage return still counts
      // towards the limit, as it does in `total`.
      if (!spanned && len <= max_line_) {
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        return piece;
      }
      keep(piece);
      return finish();
    }
    keep(std::string_view(start, end_ - begin_));
    begin_ = end_;
    spanned = true;
  }
  // Nothing was pending, so this is the real end. Otherwise the file ends without a line feed and
  // the bytes gathered are its last line.
  if (!spanned) return absl::OutOfRangeError("EOF");
  return finish();
}

absl::Status LineReader::SeekTo(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return absl::ErrnoToStatus(errno, "seek");
  }
  // Buffered bytes belong to the old position and must go. Clearing eof_ lets a reader that
  // reached the end read on, for instance after the file grew.
  base_ = offset;
  begin_ = end_ = 0;
  eof_ = false;
  return absl::OkStatus();
}

absl::StatusOr<std::string> LineReader::ReadLineNew() {
  auto l = ReadLine();
  if (!l.ok()) return l.status();
  return std::string(*l);
}

// Tests the code alone, so ask it about ReadLine's statuses: LastLine returns the same code for a
// last line that does not fit its window.
bool IsEof(const absl::Status& s) { return absl::IsOutOfRange(s); }

bool IsLineTooLong(const absl::Status& s) { return absl::IsResourceExhausted(s); }

absl::StatusOr<std::string> ToString(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoStatus("open", path, errno);
  std::string out;
  char chunk[8192];
  // Reads until read returns 0 instead of trusting a size, because files under /proc may report a
  // size of 0 and still have content.
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errnoStatus("read", path, err);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

absl::StatusOr<std::string> LastLine(const std::string& path, size_t window) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoStatus("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return errnoStatus("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    // Only a regular file has an end to read from (a directory reports a size of its own).
    ::close(fd);
    return errnoStatus("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  const auto size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
  // One byte more than the window, to see the line feed before a last line that fills it.
  const uint64_t from = size > window + 1 ? size - window - 1 : 0;
  // With size 100 and window 10, `from` is 89 and 11 bytes are read. Line feeds at the end of the
  // file take up part of that room.
  std::string buf(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(from + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errnoStatus("read", path, err);
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts the zero bytes left over when the file shrank during the read.
  buf.resize(got);
  while (!buf.empty() && buf.back() == '\n') buf.pop_back();
  const size_t nl = buf.rfind('\n');
  if (nl == std::string::npos) {
    // Without a line feed the buffer is the whole line only if it starts at the file's first byte;
    // otherwise the line's start was cut off.
    if (from > 0) {
      return absl::OutOfRangeError(
          absl::StrCat(path, ": last line longer than ", window, " bytes"));
    }
    return buf;
  }
  return buf.substr(nl + 1);
}

absl::StatusOr<std::string> ToTrimString(const std::string& path) {
  auto s = ToString(path);
  if (!s.ok()) return s.status();
  return std::string(absl::StripAsciiWhitespace(*s));
}

KeptFile::KeptFile(std::string path) : path_(std::move(path)) {}

KeptFile::~KeptFile() { close(); }

void KeptFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The view points into buf_ and holds until the next call. A failed read closes the descriptor, so
// the next call opens the path afresh.
absl::StatusOr<std::string_view> KeptFile::Read() {
  if (fd_ >= 0 && replaceable_) {
    // A file on an ordinary file system may have been replaced (renamed over) since it was opened:
    // read the one the path names now.
    struct stat st;
    // Device and inode together identify a file. If the path is gone, the old descriptor is
    // dropped too and the open below reports the error.
    if (::stat(path_.c_str(), &st) != 0 || st.st_ino != ino_ || st.st_dev != dev_) close();
  }
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return errnoStatus("open", path_, errno);
    struct stat st;
    struct statfs sfs;
    // Files of /proc are never replaced, so they need no check before each read.
    replaceable_ = ::fstatfs(fd_, &sfs) != 0 || sfs.f_type != PROC_SUPER_MAGIC;
    if (::fstat(fd_, &st) == 0) {
      ino_ = st.st_ino;
      dev_ = st.st_dev;
    }
  }
  if (buf_.empty()) buf_.resize(8192);
  size_t len = 0;
  for (;;) {
    // There must be room before each read, as a read of 0 bytes returns 0 and would pass for the
    // end. A 20000-byte file grows the buffer from 8192 to 16384 to 32768.
    if (len == buf_.size()) buf_.resize(buf_.size() * 2);
    // Reading by offset restarts at byte 0 on every call without a seek.
    ssize_t n = ::pread(fd_, buf_.data() + len, buf_.size() - len, static_cast<off_t>(len));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close();
      return errnoStatus("read", path_, err);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  return std::string_view(buf_.data(), len);
}

absl::StatusOr<int> OpenAppend(const std::string& path, mode_t mode) {
  // Created here, or there already; a file removed between the two opens is made again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // O_EXCL tells whether this call made the file, so an existing file keeps its mode.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, mode);
    if (fd >= 0) {
      // The umask trims the mode given to open: 0666 under umask 022 gives 0644, and this restores
      // 0666.
      if (::fchmod(fd, mode) != 0) {
        const int err = errno;
        ::close(fd);
        return errnoStatus("chmod", path, err);
      }
      return fd;
    }
    if (errno != EEXIST) return errnoStatus("open", path, errno);
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENOENT) return errnoStatus("open", path, errno);
  }
  // Also reached for a dangling symbolic link, which exists for the first open and is missing for
  // the second.
  return errnoStatus("open", path, ENOENT);
}

bool IsExist(const std::string& path) {
  struct stat st;
  // Follows links, so a dangling one counts as absent, as does a path that cannot be examined.
  return ::stat(path.c_str(), &st) == 0;
}

absl::StatusOr<uint64_t> RegularFileBytes(const std::string& dir) {
  uint64_t total = 0;
  std::set<std::pair<dev_t, ino_t>> linked;  // files with several links, counted once
  // An explicit stack replaces recursion, so only one directory is open at a time, however deep
  // the tree.
  std::vector<std::string> pending = {dir};
  for (bool top = true; !pending.empty(); top = false) {
    const std::string path = std::move(pending.back());
    pending.pop_back();
    // Below the top a link is not followed: opening one fails instead.
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW));
    if (fd < 0) {
      if (errno == ENOENT && !top) continue;  // removed since it was listed
      return errnoStatus("open", path, errno);
    }
    // On success the stream owns `fd` and closedir closes it; on failure it must be closed here.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const int err = errno;
      ::close(fd);
      return errnoStatus("open", path, err);
    }
    absl::Status failed;
    for (;;) {
      // readdir returns null both at the end and on error; only an errno cleared beforehand tells
      // them apart.
      errno = 0;
      const struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) failed = errnoStatus("read", path, errno);
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + std::string(name);
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was listed
        failed = errnoStatus("stat", child, errno);
        break;
      }
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(child);
      } else if (S_ISREG(st.st_mode) &&
                 (st.st_nlink <= 1 || linked.emplace(st.st_dev, st.st_ino).second)) {
        // Adds the file's length, not its disk blocks. A 100-byte file with three links in the
        // tree adds 100 once.
        total += static_cast<uint64_t>(st.st_size);
      }
    }
    ::closedir(d);
    if (!failed.ok()) return failed;
  }
  return total;
}

}  // namespace agent::common
