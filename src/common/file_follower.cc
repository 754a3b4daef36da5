/*
 * Turns inotify wake-ups into numbered lines. Run alternates between check, which compares the
 * open descriptor with the path, and readAvailable, which drains the descriptor and cuts its bytes
 * into lines. openPath resets the descriptor, the offset, the line number and the held partial
 * line together, because they describe one opening of the file. Start comes before Run, since both
 * watches live on the inotify descriptor it creates, and a stop request reaches the blocked poll
 * through an eventfd.
 */
#include "src/common/file_follower.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

namespace agent::common {
namespace {

constexpr size_t kChunk = 64 << 10;

absl::Status sysError(std::string_view what, const std::string& path) {
  return absl::UnknownError(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// "/var/log/a.log" gives "/var/log", "/a.log" gives "/", and a bare "a.log" gives ".", so there is
// a directory to watch in each case.
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

FileFollower::FileFollower(std::string path) : path_(std::move(path)), dir_(dirOf(path_)) {}

FileFollower::~FileFollower() {
  // Goes first because removing the file watch needs inotify_ still open.
  closeFile();
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
}

absl::Status FileFollower::Start() {
  // Each step is skipped when its descriptor exists, so a call after a failure resumes at the step
  // that failed.
  if (inotify_ < 0) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return sysError("inotify_init", path_);
  }
  if (wake_ < 0) {
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return sysError("eventfd", path_);
  }
  if (dirWatch_ < 0) {
    dirWatch_ = ::inotify_add_watch(
        inotify_, dir_.c_str(), IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR);
    if (dirWatch_ < 0) return sysError("watch", dir_);
  }
  return absl::OkStatus();
}

bool FileFollower::openPath() {
  closeFile();
  pending_.clear();
  offset_ = 0;
  lineNo_ = 0;
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    closeFile();
    return false;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // Watch the inode that is open, not whatever the path names by now.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  // IN_ATTRIB matters for removal: unlinking a file that is still open changes its link count,
  // while IN_DELETE_SELF waits until the last reference is gone.
  const uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
  fileWatch_ = ::inotify_add_watch(inotify_, self.c_str(), mask);
  if (fileWatch_ < 0) fileWatch_ = ::inotify_add_watch(inotify_, path_.c_str(), mask);
  return true;
}

void FileFollower::closeFile() {
  if (fileWatch_ >= 0) {
    ::inotify_rm_watch(inotify_, fileWatch_);
    fileWatch_ = -1;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void FileFollower::deliver(std::string_view line, const LineFn& fn) {
  ++lineNo_;
  fn(line, lineNo_);
}

bool FileFollower::readAvailable(const LineFn& fn, bool final) {
  if (fd_ < 0) return true;
  chunk_.resize(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd_, chunk_.data(), chunk_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    // Counts every byte read, held partial line included, so check can compare it with the file
    // size.
    offset_ += n;
    std::string_view rest(chunk_.data(), static_cast<size_t>(n));
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view piece = rest.substr(0, nl);
      // A piece that would make the held line too long ends it at kMaxLine bytes.
      while (pending_.size() + piece.size() > kMaxLine) {
        // pending_ never exceeds kMaxLine, so this cannot wrap. With 4194300 bytes held and a
        // piece of 10, room is 4: a full line goes out and 6 bytes remain. A line of exactly
        // kMaxLine bytes is not cut.
        const size_t room = kMaxLine - pending_.size();
        pending_.append(piece.substr(0, room));
        deliver(pending_, fn);
        pending_.clear();
        piece.remove_prefix(room);
      }
      if (nl == std::string_view::npos) {
        pending_.append(piece);
        break;
      }
      // A line lying wholly inside the chunk is delivered from it without a copy.
      if (pending_.empty()) {
        deliver(piece, fn);
      } else {
        pending_.append(piece);
        deliver(pending_, fn);
        pending_.clear();
      }
      rest.remove_prefix(nl + 1);
    }
  }
  if (final && !pending_.empty()) {
    deliver(pending_, fn);
    pending_.clear();
  }
  return true;
}

void FileFollower::check(const LineFn& fn) {
  if (fd_ < 0) {
    if (openPath()) readAvailable(fn, false);
    return;
  }
  struct stat fst;
  // With 500 bytes read and a size of 120 the file was cut. Only regular files have a size that
  // can be compared this way.
  if (::fstat(fd_, &fst) == 0 && S_ISREG(fst.st_mode) && fst.st_size < offset_) {
    // Truncated in place: start again from its beginning.
    if (openPath()) readAvailable(fn, false);
    return;
  }
  struct stat pst;
  // Inode numbers are unique only within one device, so both are compared. A failed stat counts as
  // a different file.
  const bool same = ::stat(path_.c_str(), &pst) == 0 && pst.st_dev == dev_ && pst.st_ino == ino_;
  if (same) return;
  // Renamed away, removed or replaced: finish the old file, then take the new one if it exists.
  readAvailable(fn, true);
  // Must follow the final read, as openPath closes the old descriptor and clears pending_. When
  // the path is missing, fd_ stays -1 and later wakes enter the first branch above.
  if (openPath()) readAvailable(fn, false);
}

absl::Status FileFollower::Run(std::stop_token st, const LineFn& fn) {
  if (dirWatch_ < 0) return absl::FailedPreconditionError("follower not started");
  std::stop_callback onStop(st, [this] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  });
  // A missing path is no error here; only a failed read of an opened file ends the run.
  if (openPath() && !readAvailable(fn, false)) return sysError("read", path_);
  alignas(struct inotify_event) char events[4096];
  while (!st.stop_requested()) {
    // Runs before each sleep to catch what changed since the last look. A later change leaves an
    // event queued, so poll returns at once.
    check(fn);
    struct pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", path_);
    }
    if (fds[1].revents != 0 || st.stop_requested()) break;
    // The events only say that something changed; what changed is read from the file system.
    while (::read(inotify_, events, sizeof events) > 0) {
    }
    // The queue is emptied before this read, so data appended after it raises a fresh event.
    if (!readAvailable(fn, false)) return sysError("read", path_);
  }
  return absl::OkStatus();
}

}  // namespace agent::common
