// Plain and rotating loggers: the writer task of a plain logger, the rotation task of a
// RotateLogger and the unbuffered hand-off of line counts between callers and that task.
// Thread-safety: see log_logger.h.
#include "src/core/log_logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "src/core/log.h"

namespace agent::core {
namespace {

constexpr int64_t kMiB = 1048576;

// Writes all of `iov` (retrying short writes and interruptions); errors end the write silently,
// a log that cannot be written must not stop the caller.
void writeAll(int fd, struct iovec* iov, int cnt) {
  while (cnt > 0) {
    ssize_t n = ::writev(fd, iov, cnt);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    size_t left = static_cast<size_t>(n);
    while (cnt > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --cnt;
    }
    if (cnt > 0 && left > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Logger

std::shared_ptr<Logger> Logger::New(int fd, std::string prefix, int flag) {
  std::shared_ptr<Logger> l(new Logger());
  l->out_ = fd;
  l->prefix_ = std::move(prefix);
  l->flag_ = flag;
  // The task uses the raw pointer: the owner joins it before the object goes away.
  l->writer_ = std::jthread([p = l.get()] { p->realWrite(); });
  return l;
}

absl::StatusOr<std::shared_ptr<Logger>> Logger::NewRotate(std::string dir, std::string prefix,
                                                          std::string suffix, int64_t size_mib) {
  int64_t bytes = size_mib > std::numeric_limits<int64_t>::max() / kMiB
                      ? std::numeric_limits<int64_t>::max()
                      : size_mib * kMiB;
  auto rl = RotateLogger::NewRotateLogger(std::move(dir), prefix, std::move(suffix), bytes);
  if (!rl.ok()) return rl.status();
  std::shared_ptr<Logger> l(new Logger());
  l->prefix_ = std::move(prefix);
  l->flag_ = kFlagAgent;
  l->rotate_logger_ = std::move(*rl);
  return l;
}

Logger::~Logger() { Stop(); }

std::string Logger::Prefix() const { return prefix_; }

void Logger::SetOutputLevelString(std::string_view name) { SetOutputLevel(LevelFromName(name)); }

void Logger::SetOutputLevel(int level) {
  level_.store(level, std::memory_order_relaxed);
  if (rotate_logger_) rotate_logger_->SetLevel(level);
}

std::string Logger::FormatLine(int level, std::string_view message) const {
  std::string line;
  line.reserve(prefix_.size() + 40 + message.size());
  log_internal::AppendHeader(line, prefix_, flag_, level, common::Now());
  line.append(message.data(), message.size());
  if (!message.empty() && message.back() != '\n') line.push_back('\n');
  return line;
}

bool Logger::Push(std::string& line) {
  bool was_empty;
  {
    absl::MutexLock lk(&qmu_);
    // Lines being written still count against the capacity, so at most 1000 wait in memory.
    if (!is_closed_ && buf_.size() + inflight_ >= kLogQueueCapacity) {
      ++full_waiters_;
      while (!is_closed_ && buf_.size() + inflight_ >= kLogQueueCapacity) not_full_.Wait(&qmu_);
      --full_waiters_;
    }
    if (is_closed_) return false;
    was_empty = buf_.empty();
    buf_.push_back(std::move(line));
    ++pushed_;
  }
  // The writer sleeps only on an empty queue; a non-empty one already had its wake-up.
  if (was_empty) not_empty_.Signal();
  return true;
}

bool Logger::Output(int level, std::string_view message) {
  if (!rotate_logger_) {
    if (level < Level()) return true;
    std::string line = FormatLine(level, message);
    return Push(line);
  }
  if (!rotate_logger_->HandCount()) return false;
  std::string line;
  bool built = false;
  for (;;) {
    std::shared_ptr<Logger> plain = rotate_logger_->Current();
    if (!plain) return false;
    // Second filter: a line can be counted above and still be dropped here.
    if (level < plain->Level()) return true;
    if (!built) {
      line = plain->FormatLine(level, message);
      built = true;
    }
    if (plain->Push(line)) return true;
    // That writer was just retired by a file switch (or the whole log stopped).
    if (rotate_logger_->Stopped()) return false;
  }
}

void Logger::Flush() {
  if (rotate_logger_) {
    rotate_logger_->WaitIdle();
    if (auto plain = rotate_logger_->Current()) plain->Flush();
    return;
  }
  absl::MutexLock lk(&qmu_);
  const uint64_t target = pushed_;
  ++flush_waiters_;
  while (written_ < target && !finished_) flushed_.Wait(&qmu_);
  --flush_waiters_;
}

void Logger::Stop() {
  if (rotate_logger_) {
    rotate_logger_->Stop();
    return;
  }
  {
    absl::MutexLock lk(&qmu_);
    is_closed_ = true;
  }
  not_empty_.SignalAll();
  not_full_.SignalAll();
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

void Logger::realWrite() {
  std::vector<std::string> batch;
  for (;;) {
    {
      absl::MutexLock lk(&qmu_);
      while (buf_.empty() && !is_closed_) not_empty_.Wait(&qmu_);
      // Stopped with nothing left: every accepted line has been written.
      if (buf_.empty()) break;
      batch.swap(buf_);
      inflight_ = batch.size();
    }
    writeBatch(batch);
    {
      absl::MutexLock lk(&qmu_);
      written_ += batch.size();
      inflight_ = 0;
      if (full_waiters_ > 0) not_full_.SignalAll();
      if (flush_waiters_ > 0) flushed_.SignalAll();
    }
    batch.clear();
  }
  {
    absl::MutexLock lk(&mu_);
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  absl::MutexLock lk(&qmu_);
  finished_ = true;
  flushed_.SignalAll();
}

void Logger::writeBatch(std::vector<std::string>& batch) {
  // Lines go out in order, each whole; several at once when they queued up meanwhile.
  absl::MutexLock lk(&mu_);
  if (out_ < 0) return;
  struct iovec iov[64];
  size_t i = 0;
  while (i < batch.size()) {
    int cnt = 0;
    for (; i < batch.size() && cnt < 64; ++i) {
      if (batch[i].empty()) continue;
      iov[cnt].iov_base = batch[i].data();
      iov[cnt].iov_len = batch[i].size();
      ++cnt;
    }
    writeAll(out_, iov, cnt);
  }
}

// ---------------------------------------------------------------------------------------------
// RotateLogger

absl::StatusOr<std::unique_ptr<RotateLogger>> RotateLogger::NewRotateLogger(std::string dir,
                                                                            std::string prefix,
                                                                            std::string suffix,
                                                                            int64_t size) {
  if (dir.empty()) {
    dir.assign(1, '.');  // not `dir = "."`: g++ 12 warns falsely (-Wrestrict) about that form
  } else if (dir.back() == '/') {
    dir.pop_back();
  }
  std::unique_ptr<RotateLogger> r(new RotateLogger());
  r->dir_ = std::move(dir);
  r->prefix_ = std::move(prefix);
  r->suffix_ = std::move(suffix);
  r->size_ = size;

  // The newest file of today (by modification time, later name on a tie) is continued. The name
  // prefix is compared literally, so pattern characters in it have no special meaning.
  std::string today = TodayLogPrefix(r->dir_, r->prefix_, common::Now());
  size_t slash = today.rfind('/');
  std::string list_dir = today.substr(0, slash);
  std::string name_start = today.substr(slash + 1);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(list_dir.empty() ? "/" : list_dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n(e->d_name);
      if (n.starts_with(name_start)) {
        names.emplace_back(n);
      }
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string kept;
  struct stat kept_st {};
  for (const std::string& n : names) {
    std::string path = today.substr(0, slash + 1) + n;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    int rc = ::fstat(fd, &st);
    ::close(fd);
    if (rc != 0 || !S_ISREG(st.st_mode)) continue;
    if (kept.empty() || st.st_mtim.tv_sec >= kept_st.st_mtim.tv_sec) {
      kept = path;
      kept_st = st;
    }
  }
  if (!kept.empty()) {
    auto idx = ParseIdx(kept, r->dir_, r->prefix_, r->suffix_);
    int64_t i = idx.ok() ? *idx : 0;
    if (kept_st.st_size > size) ++i;
    r->idx_.store(i);
  }

  auto fd = r->OpenLogf();
  if (!fd.ok()) return fd.status();
  r->SetLogf(*fd);
  r->task_ = std::jthread([p = r.get()] { p->lorateLog(); });
  return r;
}

RotateLogger::~RotateLogger() { Stop(); }

absl::StatusOr<int> RotateLogger::OpenLogf() {
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return absl::ErrnoToStatus(ec.value(), "mkdir " + dir_);
  }
  std::string name = CurrentName();
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return absl::ErrnoToStatus(errno, "open " + name);
  return fd;
}

void RotateLogger::SetLogf(int fd) {
  logf_ = fd;
  std::shared_ptr<Logger> fresh = Logger::New(fd, "", kFlagAgent);
  std::shared_ptr<Logger> old;
  {
    absl::MutexLock lk(&mu_);
    fresh->SetOutputLevel(level_);
    old = std::move(logger_);
    logger_ = fresh;
  }
  // Retired only after the new writer is in place, so no caller finds the log without one.
  if (old) old->Stop();
}

std::string RotateLogger::CurrentName() const {
  return LogName(dir_, prefix_, suffix_, idx_.load(), common::Now());
}

std::shared_ptr<Logger> RotateLogger::Current() const {
  absl::MutexLock lk(&mu_);
  return logger_;
}

void RotateLogger::SetLevel(int level) {
  absl::MutexLock lk(&mu_);
  level_ = level;
  if (logger_) logger_->SetOutputLevel(level);
}

bool RotateLogger::HandCount() {
  for (;;) {
    int v = slot_.load(std::memory_order_acquire);
    if (v == kClosed) return false;
    if (v == kReady) {
      if (slot_.compare_exchange_weak(v, kClaimed, std::memory_order_acq_rel)) break;
      continue;
    }
    slot_.wait(v, std::memory_order_acquire);
  }
  // Counting after the claim keeps the counts in hand-off order.
  val_ = cnt_.fetch_add(1) + 1;
  int claimed = kClaimed;
  bool handed = slot_.compare_exchange_strong(claimed, kHanded, std::memory_order_acq_rel);
  slot_.notify_all();
  return handed;  // false: stopped between claim and hand-off
}

void RotateLogger::WaitIdle() {
  for (;;) {
    int v = slot_.load(std::memory_order_acquire);
    if (v == kReady || v == kClosed || exited_.load()) return;
    slot_.wait(v, std::memory_order_acquire);
  }
}

bool RotateLogger::Stopped() const { return slot_.load(std::memory_order_acquire) == kClosed; }

void RotateLogger::Stop() {
  slot_.store(kClosed, std::memory_order_release);
  slot_.notify_all();
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
  // The task stops its writer on the way out; this covers a task that never ran.
  if (auto l = Current()) l->Stop();
}

void RotateLogger::lorateLog() {
  for (;;) {
    int v = kBusy;
    if (!slot_.compare_exchange_strong(v, kReady, std::memory_order_acq_rel)) break;  // stopped
    slot_.notify_all();
    while ((v = slot_.load(std::memory_order_acquire)) == kReady || v == kClaimed) {
      slot_.wait(v, std::memory_order_acquire);
    }
    if (v == kClosed) break;
    uint64_t n = val_;
    // Nobody waits for kBusy: a waiter woken early goes back to sleep until kReady is notified.
    bool more = slot_.compare_exchange_strong(v, kBusy, std::memory_order_acq_rel);
    // A count handed before the stop signal is still dealt with.
    rotateOnce(n);
    if (!more) break;
  }
  exited_.store(true);
  slot_.notify_all();
  if (auto l = Current()) l->Stop();
}

void RotateLogger::rotateOnce(uint64_t n) {
  if (n % kRotateSizeCheckEvery != 0) {
    // A new date or a removed/moved file: (re)create today's name with the same index.
    struct stat st {};
    if (::stat(CurrentName().c_str(), &st) == 0) return;
  } else {
    struct stat st {};
    if (::fstat(logf_, &st) != 0 || st.st_size < size_) return;
    // The index stays raised even if the open below fails, so the next try uses the new name.
    idx_.fetch_add(1);
  }
  auto fd = OpenLogf();
  if (!fd.ok()) return;  // keep writing into the old file; a later line tries again
  SetLogf(*fd);
}

}  // namespace agent::core
