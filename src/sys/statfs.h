// File-system statistics of a mount point (the kernel's statvfs call), and a runner that makes the
// call with a time limit: a hung network mount blocks the call for as long as the server is away,
// and that must not stop the agent reporting the other file systems.
//
// Thread-safety: StatFs is thread-safe; every member of TimedStatFs may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/statusor.h"

namespace agent::sys {

// What BuildDeviceUsage needs of the kernel's file-system statistics.
struct FsStats {
  uint64_t Blocks = 0;  // in fragments
  uint64_t Bfree = 0;
  uint64_t Bavail = 0;  // free blocks available to unprivileged users
  uint64_t Files = 0;   // inodes
  uint64_t Ffree = 0;
  uint64_t Frsize = 0;  // fragment size in bytes
};

// The call itself, replaceable in tests.
using StatFsFn = std::function<absl::StatusOr<FsStats>(const std::string& path)>;

// statvfs(path). Errors: "statfs <path>: <system text>".
absl::StatusOr<FsStats> StatFs(const std::string& path);

// Runs the call on a helper thread and waits for it at most `limit`. A call that has not returned
// by then keeps its thread (nothing can cancel it); its path is refused at once until it returns,
// and a fresh helper serves the other paths. At most `maxHung` calls may be outstanding; past that
// every call is refused until one returns. So there is one idle helper thread, plus one per path
// whose call hangs, and never more than maxHung + 1.
class TimedStatFs {
 public:
  explicit TimedStatFs(StatFsFn fn = StatFs,
                       std::chrono::milliseconds limit = std::chrono::seconds(5),
                       size_t maxHung = 8);
  // Ends the idle helper. Helpers blocked in a call are left to end when their call returns.
  ~TimedStatFs();
  TimedStatFs(const TimedStatFs&) = delete;
  TimedStatFs& operator=(const TimedStatFs&) = delete;

  // The call's result. DeadlineExceeded ("statfs <path>: no answer within <n>ms") when it did not
  // return within the limit, once for each such call; Unavailable while an earlier call for the
  // same path has not returned (the caller skips the path without a word); ResourceExhausted
  // while maxHung calls have not returned.
  absl::StatusOr<FsStats> Stat(const std::string& path);

  // Calls that passed the limit and have not returned yet.
  size_t Hung() const;
  // Helper threads alive (idle, working or hung).
  size_t Threads() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace agent::sys
