// What decoding an /api/upload body allocates: this binary counts every byte allocated through
// operator new, so the peak of one decoding can be compared with the body's size. Hostile bodies
// (long lists of elements that are no samples, or samples that fail their check) build nothing
// per element; valid samples cost a small multiple of the body.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/http/upload.h"

namespace {

std::atomic<int64_t> gInUse{0};
std::atomic<int64_t> gPeak{0};

void note(int64_t delta) {
  const int64_t now = gInUse.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = gPeak.load(std::memory_order_relaxed);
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

namespace agent::http {
namespace {

// The most bytes in use through operator new while `fn` ran, above those in use when it started.
template <typename Fn>
int64_t peakDuring(Fn fn) {
  const int64_t base = gInUse.load();
  gPeak = base;
  fn();
  return gPeak.load() - base;
}

TEST(UploadDecodingMemoryTest, PeakAllocationIsNothingPerRefusedElementAndASmallMultipleOfTheBody) {
  constexpr size_t kBody = 1 << 20;
  // A request whose list repeats `element` to about 1 MiB, then ends with `last`.
  auto listOf = [](const std::string& element, const std::string& last) {
    std::string s = R"({"SessionId":"s","MetricValues":[)";
    while (s.size() < kBody) s += element + ",";
    return s + last + "]}";
  };
  const std::string valid = R"({"Metric":"a.b.c","Endpoint":"h","Timestamp":1})";
  struct Case {
    const char* name;
    std::string body;
    bool decodes;
    int64_t code;
    int64_t maxPeak;
  };
  // The JSON library's reader keeps the text it read since the last string or number (for its
  // error messages), so a long run of literals and brackets costs up to twice its length there.
  const std::vector<Case> cases = {
      {"numbers", listOf("0", "0"), false, 0, kBody / 16},
      {"empty objects", listOf("{}", "{}"), true, kRetNullMetric, 2 * kBody},
      {"nulls", listOf("null", "null"), true, kRetNullMetric, 2 * kBody},
      {"samples with a bad metric", listOf(R"({"Metric":"x","Endpoint":"h","Timestamp":1})", "{}"),
       true, kRetBadMetric, kBody / 16},
      {"valid samples, then one that fails", listOf(valid, "{}"), true, kRetNullMetric, 5 * kBody},
      {"valid samples", listOf(valid, valid), true, kRetOk, 5 * kBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<UploadRequest> up;
    const int64_t peak = peakDuring([&] { up = DecodeUploadRequest(c.body, /*strict=*/true); });
    ASSERT_EQ(up.ok(), c.decodes) << up.status();
    if (up.ok()) {
      EXPECT_EQ(up->code, c.code);
      EXPECT_GT(up->total, 20000);
      EXPECT_EQ(up->request.metricvalues_size(), c.code == kRetOk ? up->total : 0);
    }
    EXPECT_LT(peak, c.maxPeak) << "peak " << peak << " bytes for a body of " << c.body.size();
  }
}

}  // namespace
}  // namespace agent::http
