/*
 * Performs the spill directory's disk operations with plain POSIX calls and turns their errno
 * values into absl statuses. Opening for create, append, read and replace goes through
 * openRegular, which refuses anything but a regular file before the caller gets a descriptor.
 * Appends then run through a PosixSpillFile, which remembers the file's length so that a failed
 * write can be undone. Callers reach the object through spillFs(), which gives the installed
 * replacement or else one shared default that holds no state.
 */
#include "src/buffer/spill_fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace agent::buffer {
namespace {

// "<op> <path>: <system error text>" with the status code absl assigns to `err` (a full disk is
// ResourceExhausted, a missing file NotFound, a read-only one PermissionDenied).
absl::Status errnoError(std::string_view op, const std::string& path, int err) {
  return absl::ErrnoToStatus(err, std::string(op) + " " + path);
}

// Owns the descriptor from construction to Close. size_ follows the length by counting this
// object's own appends, so a cut-back is right only while nobody else appends to the same file.
class PosixSpillFile final : public SpillFile {
 public:
  PosixSpillFile(int fd, std::string path, off_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}
  ~PosixSpillFile() override { (void)Close(); }

  absl::Status Append(std::string_view data) override {
    if (fd_ < 0) return absl::FailedPreconditionError("write " + path_ + ": file already closed");
    const size_t total = data.size();
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first because ftruncate may overwrite errno. With a length of 100 and an append of
        // 40 bytes that fails after 25, the file is cut from 125 back to 100.
        int err = errno;
        // Cut off what this call wrote, so the file keeps whole lines only.
        if (size_ >= 0) (void)::ftruncate(fd_, size_);
        return errnoError("write", path_, err);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    if (size_ >= 0) size_ += static_cast<off_t>(total);
    return absl::OkStatus();
  }

  absl::Status Close() override {
    if (fd_ < 0) return absl::OkStatus();
    int rc = ::close(fd_);
    // Cleared whatever close returned: the number may soon belong to another file, and a second
    // Close or the destructor must not close that one.
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return errnoError("close", path_, errno);
    return absl::OkStatus();
  }

 private:
  int fd_;
  std::string path_;
  off_t size_;  // length before the next append; -1 when unknown (no cut-back then)
};

// Opens `path` with `flags` (creating with mode 0644 before the mask) without following a symbolic
// link and without blocking on a FIFO; anything but a regular file is refused. Returns the
// descriptor, in blocking mode.
absl::StatusOr<int> openRegular(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    // A link named like a spill file: ELOOP; a FIFO without a reader: ENXIO.
    if (errno == ELOOP || errno == ENXIO) {
      return absl::FailedPreconditionError("open " + path + ": not a regular file");
    }
    return errnoError("open", path, errno);
  }
  struct stat st {};
  // Checked on the descriptor, not the path, so the file examined is the one opened even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return absl::FailedPreconditionError("open " + path + ": not a regular file");
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

SpillFs& posixFs() {
  static SpillFs fs;
  return fs;
}

std::atomic<SpillFs*> gFs{nullptr};

}  // namespace

bool SpillFs::Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

absl::Status SpillFs::MkdirAll(const std::string& dir) {
  if (dir.empty()) return absl::InvalidArgumentError("mkdir : empty directory name");
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return absl::OkStatus();
    return errnoError("mkdir", dir, ENOTDIR);
  }
  // Create every missing component from the top down.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    // Acts at each slash and at the end: "/data/spill" gives "/data", then "/data/spill". Starting
    // at 1 keeps a leading slash from yielding an empty name.
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    // EEXIST is no failure, since a parent may exist already or be created by another process in
    // between. mkdir reports it for a plain file too, which is why the stat below checks the
    // result.
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
      return errnoError("mkdir", part, errno);
  }
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return errnoError("mkdir", dir, ENOTDIR);
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<std::string>> SpillFs::List(const std::string& dir,
                                                       std::vector<std::string>* others) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errnoError("open", dir, errno);
  std::vector<std::string> names;
  int fd = ::dirfd(d);
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // The entry itself, never what a link points to.
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      if (others != nullptr) others->push_back(std::move(name));
      continue;
    }
    names.push_back(std::move(name));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return errnoError("readdirent", dir, err);
  // readdir promises no order. This one compares text, not numbers, so "10" comes before "9".
  std::sort(names.begin(), names.end());
  if (others != nullptr) std::sort(others->begin(), others->end());
  return names;
}

absl::Status SpillFs::CreateFile(const std::string& path) {
  auto fd = openRegular(path, O_RDWR | O_CREAT);
  if (!fd.ok()) return fd.status();
  ::close(*fd);
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<SpillFile>> SpillFs::OpenAppend(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, so after a cut-back the next append
  // continues there and leaves no gap.
  auto fd = openRegular(path, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd.ok()) return fd.status();
  struct stat st {};
  off_t size = ::fstat(*fd, &st) == 0 ? st.st_size : -1;
  return std::unique_ptr<SpillFile>(new PosixSpillFile(*fd, path, size));
}

absl::StatusOr<std::unique_ptr<common::LineReader>> SpillFs::OpenRead(const std::string& path) {
  auto fd = openRegular(path, O_RDONLY);
  if (!fd.ok()) return fd.status();
  return std::make_unique<common::LineReader>(*fd);
}

absl::Status SpillFs::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errnoError("remove", path, errno);
  return absl::OkStatus();
}

absl::StatusOr<uint64_t> SpillFs::Size(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode))
    return absl::FailedPreconditionError("stat " + path + ": not a regular file");
  return static_cast<uint64_t>(st.st_size);
}

absl::StatusOr<std::string> SpillFs::ReadSmall(const std::string& path, size_t max) {
  auto fd = openRegular(path, O_RDONLY);
  if (!fd.ok()) return fd.status();
  std::string out(max, '\0');
  size_t got = 0;
  // read may return fewer bytes than asked, so it is repeated until max bytes or the end of the
  // file. A longer file gives its first max bytes and no error.
  while (got < max) {
    ssize_t n = ::read(*fd, out.data() + got, max - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(*fd);
      return errnoError("read", path, err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(*fd);
  out.resize(got);
  return out;
}

absl::Status SpillFs::Replace(const std::string& path, std::string_view data) {
  // In the same directory as path, because rename cannot move a file between file systems.
  const std::string tmp = path + ".tmp";
  // O_TRUNC empties a temporary file left by an earlier run, whose tail would otherwise follow
  // shorter data.
  auto fd = openRegular(tmp, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd.ok()) return fd.status();
  while (!data.empty()) {
    ssize_t n = ::write(*fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(*fd);
      ::unlink(tmp.c_str());
      return errnoError("write", tmp, err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some write errors are reported only by close, so it is checked before the rename puts the new
  // file in place.
  if (::close(*fd) != 0 && errno != EINTR) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errnoError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errnoError("rename", tmp, err);
  }
  return absl::OkStatus();
}

SpillFs& spillFs() {
  SpillFs* fs = gFs.load(std::memory_order_acquire);
  return fs != nullptr ? *fs : posixFs();
}

void SetSpillFsForTest(SpillFs* fs) { gFs.store(fs, std::memory_order_release); }

}  // namespace agent::buffer
