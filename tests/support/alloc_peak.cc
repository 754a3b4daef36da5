/*
 * Replaces the global operator new and delete with versions over malloc that keep the bytes in use
 * and their highest value. AllocPeakDuring lowers that high mark to the present level, runs the
 * work and returns the rise.
 */
#include "tests/support/alloc_peak.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> gInUse{0};
std::atomic<int64_t> gPeak{0};

void note(int64_t delta) {
  const int64_t now = gInUse.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = gPeak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this value is stored or another thread
  // has stored one at least as high.
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note(static_cast<int64_t>(::malloc_usable_size(p)));
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  // The size has to be read before the block is freed.
  note(-static_cast<int64_t>(::malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace agent::testing {

int64_t AllocPeakDuring(const std::function<void()>& fn) {
  const int64_t base = gInUse.load();
  // The mark is shared by the process, so nested or overlapping measurements would disturb each
  // other.
  gPeak = base;
  fn();
  return gPeak.load() - base;
}

}  // namespace agent::testing
