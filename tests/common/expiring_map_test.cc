// The expiring map: per-entry lifetimes against an injected clock, refresh on store, the sweep.
#include "src/common/expiring_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/common/clock.h"
#include "tests/support/eventually.h"

namespace agent::common {
namespace {

using namespace std::chrono_literals;

// Checks the expiring map against a fake time that the tests move by hand, so lifetimes run out
// without sleeping. The fixture installs a clock callback that reads now_, and advance() moves it
// in whole seconds. The timer test adds a second, monotonic clock that decides only when the sweep
// runs.
class ExpiringMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockForTest([this] { return TimePoint(std::chrono::seconds(now_.load())); });
  }
  // The installed callback captures this, so it must be removed before the fixture is destroyed.
  void TearDown() override { SetClockForTest(nullptr); }
  void advance(int64_t s) { now_ += s; }

  std::atomic<int64_t> now_{1'700'000'000};
};

TEST_F(ExpiringMapTest, EntriesExpireByTheirOwnLifetime) {
  ExpiringMap<std::string, int> m;
  m.Set("short", 1, 10s);
  m.Set("long", 2, 100s);
  advance(9);
  EXPECT_EQ(m.Get("short"), 1);
  advance(1);  // exactly at the lifetime: gone
  EXPECT_EQ(m.Get("short"), std::nullopt);
  EXPECT_EQ(m.Get("long"), 2);
  EXPECT_EQ(m.Size(), 2u) << "expired entries stay until swept";
  EXPECT_EQ(m.Sweep(), 1u);
  EXPECT_EQ(m.Size(), 1u);
  advance(90);
  EXPECT_EQ(m.Sweep(), 1u);
  EXPECT_EQ(m.Size(), 0u);
}

TEST_F(ExpiringMapTest, StoringAgainRestartsTheLifetime) {
  ExpiringMap<std::string, int> m;
  m.Set("k", 1, 10s);
  advance(8);
  m.Set("k", 2, 10s);
  advance(8);
  // 16 s after the first store but only 8 s after the second, so a lifetime not restarted would
  // have ended at 10 s.
  EXPECT_EQ(m.Get("k"), 2);

  // GetOrCreate keeps a live value, refreshes it, and replaces an expired one.
  int made = 0;
  auto make = [&] { return 100 + ++made; };
  EXPECT_EQ(m.GetOrCreate("k", make, 10s), 2);
  advance(9);
  // Stored at 8 s, the value would end at 18 s; the GetOrCreate at 16 s moved that to 26 s, so it
  // is live at 25 s.
  EXPECT_EQ(m.Get("k"), 2);
  advance(1);
  EXPECT_EQ(m.GetOrCreate("k", make, 10s), 101);
  EXPECT_EQ(made, 1);
}

TEST_F(ExpiringMapTest, DeleteReportsOnlyLiveEntries) {
  ExpiringMap<int, int> m;
  m.Set(1, 1, 5s);
  m.Set(2, 2, 50s);
  advance(10);
  EXPECT_FALSE(m.Delete(1));
  EXPECT_TRUE(m.Delete(2));
  EXPECT_FALSE(m.Delete(3));
  // Delete(1) returned false, yet the expired entry is gone too.
  EXPECT_EQ(m.Size(), 0u);
}

TEST_F(ExpiringMapTest, SharedValuesStayUsableAcrossThreads) {
  ExpiringMap<int, std::shared_ptr<std::atomic<int>>> m;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto v = m.GetOrCreate(
            i % 7, [] { return std::make_shared<std::atomic<int>>(0); }, 60s);
        ++*v;
      }
    });
  }
  for (auto& t : ts) t.join();
  int sum = 0;
  for (int k = 0; k < 7; ++k) sum += m.Get(k).value()->load();
  // 4 threads times 1000 increments; a second counter made for the same key would lose some.
  EXPECT_EQ(sum, 4000) << "concurrent GetOrCreate must hand out one value per key";
}

TEST_F(ExpiringMapTest, PeriodicSweepPurgesOnTheTimer) {
  ExpiringMap<int, int> m;
  FakeMonoClock clock;
  Timer timer(clock);
  m.SweepEvery(timer, 10s);
  m.Set(1, 1, 1s);
  advance(5);
  EXPECT_EQ(timer.RunDue(), 0u);
  EXPECT_EQ(m.Size(), 1u) << "expired, but not swept yet";
  clock.Advance(10s);
  EXPECT_EQ(timer.RunDue(), 1u);
  EXPECT_EQ(m.Size(), 0u);
}

}  // namespace
}  // namespace agent::common
