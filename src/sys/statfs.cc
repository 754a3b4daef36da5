/*
 * Runs a file-system statistics call on helper threads, so that a call blocked in the kernel holds
 * its caller for a limited time. Stat queues a Job and waits on the condition variable; a detached
 * helper in Shared::work takes jobs one by one and runs them without the lock. A job that overruns
 * is abandoned and its helper counts as hung until the call returns, while a later Stat can start
 * a fresh helper. The queue, the counters and the jobs' fields are guarded by Shared::mu.
 */
#include "src/sys/statfs.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"

namespace agent::sys {

absl::StatusOr<FsStats> StatFs(const std::string& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) {
    // Copied at once, since building the message could change errno.
    const int e = errno;
    return absl::InternalError(absl::StrCat("statfs ", path, ": ", std::strerror(e)));
  }
  FsStats out;
  out.Blocks = s.f_blocks;
  out.Bfree = s.f_bfree;
  out.Bavail = s.f_bavail;
  out.Files = s.f_files;
  out.Ffree = s.f_ffree;
  // The block counts are in units of Frsize: 1000 blocks at 4096 are 4096000 bytes.
  out.Frsize = s.f_frsize;
  return out;
}

namespace {

struct Job {
  std::string path;
  absl::StatusOr<FsStats> result;
  bool started = false;
  bool done = false;
  bool abandoned = false;  // the caller gave up waiting: the helper running it counts as hung
};

}  // namespace

// Shared by the runner and its helper threads, which may outlive the runner while blocked.
struct TimedStatFs::Shared {
  StatFsFn fn;
  std::chrono::milliseconds limit;
  size_t maxHung;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Job>> queue ABSL_GUARDED_BY(mu);
  std::set<std::string> hungPaths ABSL_GUARDED_BY(mu);
  size_t threads ABSL_GUARDED_BY(mu) = 0;
  size_t hung ABSL_GUARDED_BY(mu) = 0;
  bool stop ABSL_GUARDED_BY(mu) = false;

  size_t activeLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return threads - hung; }

  // Holds its own reference, which keeps Shared alive after the TimedStatFs is gone.
  static void work(std::shared_ptr<Shared> self) {
    std::unique_lock lk(self->mu);
    for (;;) {
      self->cv.wait(lk, [&] { return self->stop || !self->queue.empty(); });
      // `stop` alone does not end the loop here: while jobs are queued the helper goes on to take
      // the next one.
      if (self->queue.empty()) break;  // stopped
      std::shared_ptr<Job> job = std::move(self->queue.front());
      self->queue.pop_front();
      job->started = true;
      lk.unlock();
      absl::StatusOr<FsStats> r = self->fn(job->path);
      lk.lock();
      job->result = std::move(r);
      job->done = true;
      self->cv.notify_all();
      if (job->abandoned) {
        self->hungPaths.erase(job->path);
        // With 2 threads and 1 hung this leaves 2 active, so this helper exits; if no replacement
        // was started, 1 is active and it goes back to the queue.
        --self->hung;
        // A fresh helper took over while this one was blocked: one idle helper is enough.
        if (self->stop || self->activeLocked() > 1) break;
      }
    }
    --self->threads;
    self->cv.notify_all();
  }
};

TimedStatFs::TimedStatFs(StatFsFn fn, std::chrono::milliseconds limit, size_t maxHung)
    : shared_(std::make_shared<Shared>()) {
  shared_->fn = std::move(fn);
  shared_->limit = limit;
  shared_->maxHung = maxHung;
}

TimedStatFs::~TimedStatFs() {
  std::unique_lock lk(shared_->mu);
  shared_->stop = true;
  shared_->cv.notify_all();
  // Hung helpers are not counted as active, so the destructor returns even if one of their calls
  // never does.
  shared_->cv.wait(lk, [&] { return shared_->activeLocked() == 0; });
}

absl::StatusOr<FsStats> TimedStatFs::Stat(const std::string& path) {
  Shared& s = *shared_;
  std::unique_lock lk(s.mu);
  if (s.hungPaths.count(path) != 0) {
    return absl::UnavailableError(
        absl::StrCat("statfs ", path, ": an earlier call has not returned"));
  }
  if (s.hung >= s.maxHung) {
    return absl::ResourceExhaustedError(
        absl::StrCat("statfs ", path, ": ", s.hung, " earlier calls have not returned"));
  }
  if (s.activeLocked() == 0) {
    ++s.threads;
    std::thread(&Shared::work, shared_).detach();
  }
  auto job = std::make_shared<Job>();
  job->path = path;
  s.queue.push_back(job);
  s.cv.notify_all();
  // The wait releases the lock and tests `done` once more at the deadline, so an answer that
  // arrives just then is still returned.
  if (s.cv.wait_for(lk, s.limit, [&] { return job->done; })) return std::move(job->result);
  if (!job->started) {
    // Still queued behind another caller's call: withdraw it.
    for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
      if (*it == job) {
        s.queue.erase(it);
        break;
      }
    }
    return absl::UnavailableError(absl::StrCat("statfs ", path, ": the helper is busy"));
  }
  // Raising `hung` takes the helper out of activeLocked(), so the next admitted Stat starts a
  // replacement. The entry in hungPaths turns away new calls for this path, which could block that
  // helper too, until the helper erases it.
  job->abandoned = true;
  s.hungPaths.insert(path);
  ++s.hung;
  return absl::DeadlineExceededError(
      absl::StrCat("statfs ", path, ": no answer within ", s.limit.count(), "ms"));
}

size_t TimedStatFs::Hung() const {
  std::lock_guard lk(shared_->mu);
  return shared_->hung;
}

size_t TimedStatFs::Threads() const {
  std::lock_guard lk(shared_->mu);
  return shared_->threads;
}

}  // namespace agent::sys
