#include "src/common/random.h"

#include <atomic>
#include <chrono>
#include <random>

#include "absl/base/attributes.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace agent::common {
namespace {

ABSL_CONST_INIT absl::Mutex gMu(absl::kConstInit);
std::function<int64_t(int64_t)> gOverride ABSL_GUARDED_BY(gMu);
// True while a replacement is set: the real generator is used without looking at gOverride.
std::atomic<bool> gOverridden{false};

std::mt19937_64& generator() ABSL_EXCLUSIVE_LOCKS_REQUIRED(gMu) {
  // Seeded once from the clock and the system entropy source.
  static std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{static_cast<uint64_t>(rd()), static_cast<uint64_t>(rd()),
                      static_cast<uint64_t>(
                          std::chrono::high_resolution_clock::now().time_since_epoch().count())};
    return std::mt19937_64(seq);
  }());
  return gen;
}

}  // namespace

int64_t RandInt(int64_t n) {
  if (n <= 0) return 0;
  if (gOverridden.load(std::memory_order_acquire)) {
    std::function<int64_t(int64_t)> fn;
    {
      absl::MutexLock lock(&gMu);
      fn = gOverride;
    }
    if (fn) return fn(n);
  }
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  absl::MutexLock lock(&gMu);
  return dist(generator());
}

void SetRandForTest(std::function<int64_t(int64_t)> fn) {
  absl::MutexLock lock(&gMu);
  gOverridden.store(static_cast<bool>(fn), std::memory_order_release);
  gOverride = std::move(fn);
}

}  // namespace agent::common
