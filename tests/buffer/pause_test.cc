// The random pauses: their lengths on the clock in pause units, and stop requests.
#include "src/buffer/pause.h"

#include <gtest/gtest.h>

#include <future>

#include "src/common/mono_clock.h"
#include "src/common/random.h"

namespace agent::buffer {
namespace {

using namespace std::chrono_literals;

class PausesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stub makes each draw come out as bound - 1, so the expected lengths follow from the
    // bound alone: a bound of 5 gives 4.
    common::SetRandForTest([](int64_t bound) { return bound - 1; });
  }
  void TearDown() override {
    common::SetRandForTest(nullptr);
    SetPauseUnitForTest(-1);
  }
};

TEST_F(PausesTest, DrawsAreSleptOnTheClockInPauseUnits) {
  struct Case {
    const char* name;
    int64_t unitMs;
    bool seconds;
    int64_t bound;
    common::MonoClock::duration want;
  };
  // The last two rows scale both kinds of pause: with a 20 ms unit, 29 drawn seconds last 580 ms
  // and 999 drawn milliseconds last 19.98 ms.
  const Case cases[] = {
      {"seconds", 1000, true, 5, 4s},
      {"milliseconds", 1000, false, 1000, 999ms},
      {"seconds of a 20 ms unit", 20, true, 30, 29 * 20ms},
      {"milliseconds of a 20 ms unit", 20, false, 1000, 999 * 20us},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetPauseUnitForTest(c.unitMs);
    common::FakeMonoClock clock;
    Pauses pauses({}, clock);
    auto drawn = std::async(std::launch::async, [&] {
      return c.seconds ? pauses.Seconds(c.bound) : pauses.Millis(c.bound);
    });
    // The clock may move only once the pause has begun; advancing earlier would start the pause
    // from the later time, and drawn.get() would then hang.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // Stopping 1 us short shows that the pause is not shorter than wanted, and the last
    // microsecond that it is not longer.
    clock.Advance(c.want - 1us);
    EXPECT_EQ(clock.Sleepers(), 1);
    clock.Advance(1us);
    EXPECT_EQ(drawn.get(), c.bound - 1);
  }
}

TEST_F(PausesTest, StopEndsAPauseAndLaterOnesReturnAtOnce) {
  common::FakeMonoClock clock;
  std::stop_source stop;
  Pauses pauses(stop.get_token(), clock);
  auto drawn = std::async(std::launch::async, [&] { return pauses.Seconds(30); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.request_stop();
  EXPECT_EQ(drawn.get(), 29) << "the draw is returned even when the pause was cut short";
  EXPECT_TRUE(pauses.stopped());
  EXPECT_FALSE(pauses.Sleep(1h));  // would block forever on a clock nobody advances
  EXPECT_EQ(pauses.Seconds(30), 29);

  // A draw of 0 does not wait either.
  common::SetRandForTest([](int64_t) { return 0; });
  EXPECT_TRUE(Pauses({}, clock).Sleep(0s));
  EXPECT_EQ(Pauses({}, clock).Seconds(30), 0);
}

}  // namespace
}  // namespace agent::buffer
