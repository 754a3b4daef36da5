#include "src/common/random.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>

namespace agent::common {
namespace {

std::mutex gMu;
std::function<int64_t(int64_t)> gOverride;  // guarded by gMu
std::atomic<bool> gOverridden{false};

std::mt19937_64& generator() {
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
      std::lock_guard lock(gMu);
      fn = gOverride;
    }
    if (fn) return fn(n);
  }
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  std::lock_guard lock(gMu);
  return dist(generator());
}

void SetRandForTest(std::function<int64_t(int64_t)> fn) {
  std::lock_guard lock(gMu);
  gOverridden.store(static_cast<bool>(fn), std::memory_order_release);
  gOverride = std::move(fn);
}

}  // namespace agent::common
