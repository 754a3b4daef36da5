// The two-slot history: the shift of a push, the adjust hook seeing the slots before the shift,
// and readers racing a writer.
#include "src/collect/two_slot_history.h"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace agent::collect {
namespace {

using History = TwoSlotHistory<std::vector<int>>;

TEST(TwoSlotHistoryTest, PushShiftsNewestIntoSlotZero) {
  History h;
  EXPECT_EQ(h.Copy(), (History::Slots{std::nullopt, std::nullopt}));
  h.Push({1});
  EXPECT_FALSE(h.Full());
  EXPECT_EQ(h.Copy(), (History::Slots{std::vector<int>{1}, std::nullopt}));
  h.Push({2});
  EXPECT_TRUE(h.Full());
  h.Push({3});
  EXPECT_EQ(h.Copy(), (History::Slots{std::vector<int>{3}, std::vector<int>{2}}));
  EXPECT_EQ(h.Read([](const History::Slots& s) { return (*s[0])[0] * 10 + (*s[1])[0]; }), 32);
}

TEST(TwoSlotHistoryTest, AdjustSeesTheSlotsBeforeTheShiftAndMayRewriteBoth) {
  History h;
  h.Push({1});
  h.Push({2});
  // Carry values over: the new reading takes slot 0's value, slot 0 takes slot 1's.
  h.Push({9}, [](std::vector<int>& cur, History::Slots& s) {
    EXPECT_EQ(cur, std::vector<int>{9});
    EXPECT_EQ(*s[0], std::vector<int>{2});
    EXPECT_EQ(*s[1], std::vector<int>{1});
    cur = *s[0];
    s[0] = s[1];
  });
  EXPECT_EQ(h.Copy(), (History::Slots{std::vector<int>{2}, std::vector<int>{1}}));
}

TEST(TwoSlotHistoryTest, ReadersNeverSeeAHalfDonePush) {
  // Every reading is n copies of n; a torn read would mix two readings or see a partly built one.
  History h;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        h.Read([&](const History::Slots& s) {
          for (const auto& slot : s) {
            if (!slot) continue;
            for (int x : *slot) bad += x != static_cast<int>(slot->size());
          }
          if (s[0] && s[1] && s[0]->size() != s[1]->size() + 1) ++bad;
          return 0;
        });
      }
    });
  }
  for (int n = 1; n <= 2000; ++n) h.Push(std::vector<int>(static_cast<size_t>(n), n));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace agent::collect
