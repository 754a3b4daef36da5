/*
 * Exercises the process-wide plugin counters: current and maximum latency per script list,
 * failures per script list, and a running total of values. The counters outlive a single test, so
 * the fixture resets them before each one, which lets the tests assert exact contents.
 */
#include "src/plugins/plugin_stats.h"

#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent::plugins {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

orbis3::MonitorItem Item(const std::string& scriptName) {
  orbis3::MonitorItem item;
  item.set_scriptname(scriptName);
  return item;
}

class PluginStatsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetPluginStatsForTest(); }
};

TEST_F(PluginStatsTest, LatencyIsTruncatedMillisecondsAndTheMaximumOnlyRises) {
  // A default time_point serves as a fixed origin, so the differences are exact and no clock is
  // read.
  const auto t0 = std::chrono::steady_clock::time_point{};
  using std::chrono::microseconds;
  updateLatency(t0, Item("a.sh,lib.sh"), t0 + microseconds(2999));  // 2.999 ms -> 2
  updateLatency(t0, Item("a.sh,lib.sh"), t0 + microseconds(7000));
  // 400 us truncates to 0, so the current value drops to 0 while the maximum stays at the 7 set
  // just above.
  updateLatency(t0, Item("a.sh,lib.sh"), t0 + microseconds(400));
  updateLatency(t0, Item("b.sh"), t0);

  EXPECT_THAT(GetCurrentLatencyMap(), ElementsAre(Pair("a.sh,lib.sh", 0), Pair("b.sh", 0)));
  EXPECT_THAT(GetMaxLantencyMap(), ElementsAre(Pair("a.sh,lib.sh", 7), Pair("b.sh", 0)));
  EXPECT_TRUE(GetFailedNumMap().empty());
}

TEST_F(PluginStatsTest, FailuresAndDecodedValuesCountFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        updateFailedNum(Item("x.sh"));
        // 4 threads x 1000 rounds x 2 gives the 8000 expected below.
        AddPluginProcesNum(2);
        (void)GetFailedNumMap();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(GetFailedNumMap(), ElementsAre(Pair("x.sh", 4000)));
  EXPECT_EQ(PluginProcesNum(), 8000);
}

}  // namespace
}  // namespace agent::plugins
