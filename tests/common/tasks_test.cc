#include "src/common/tasks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <gtest/gtest.h>

namespace agent::common {
namespace {

using namespace std::chrono_literals;

// Waits (real time, bounded) for a condition that another thread makes true.
template <typename Pred>
bool eventually(Pred pred) {
  auto limit = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(FakeMonoClockTest, SleeperWakesWhenTimeReachesDeadlineOrOnStop) {
  FakeMonoClock clock;
  auto deadline = clock.Now() + 10s;
  auto woke = std::async(std::launch::async, [&] { return clock.SleepUntil(deadline, {}); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(9s);
  EXPECT_EQ(woke.wait_for(20ms), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_TRUE(woke.get());

  std::stop_source stop;
  auto stopped =
      std::async(std::launch::async, [&] { return clock.SleepFor(1h, stop.get_token()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST(NextTickAfterRunTest, HoldsOneTickThatFellDuringTheRunAndDropsTheRest) {
  const MonoClock::time_point o{};
  const auto p = 10s;
  struct Case {
    MonoClock::duration start, end, want;
  } cases[] = {
      {10s, 11s, 20s},  // short run: the next tick
      {10s, 20s, 20s},  // ends on the tick: it is held
      {10s, 25s, 25s},  // overran one tick: held, runs at once
      {10s, 47s, 47s},  // overran several: one held, the others dropped
      {12s, 13s, 20s},  // started late: the tick after the start
      {-5s, -4s, 10s},  // before the origin: the first tick
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextTickAfterRun(o, p, o + c.start, o + c.end), o + c.want)
        << "start " << c.start.count() << " end " << c.end.count();
  }
}

TEST(TimerTest, TickerRunsAtFixedTimesAndDropsMissedTicks) {
  FakeMonoClock clock;
  Timer timer(clock);
  int runs = 0;
  timer.Every(
      "t", 5s, 10s, [&](std::stop_token) { ++runs; }, Timer::kInline);
  clock.Advance(4s);
  EXPECT_EQ(timer.RunDue(), 0u);
  clock.Advance(1s);
  EXPECT_EQ(timer.RunDue(), 1u);
  clock.Advance(9s);
  EXPECT_EQ(timer.RunDue(), 0u);
  clock.Advance(1s);
  EXPECT_EQ(timer.RunDue(), 1u);
  // Three periods without a run: one pass, not three.
  clock.Advance(30s);
  EXPECT_EQ(timer.RunDue(), 1u);
  EXPECT_EQ(runs, 3);
}

TEST(TimerTest, OverrunningPassIsFollowedByTheHeldTickAtOnce) {
  FakeMonoClock clock;
  Timer timer(clock);
  int runs = 0;
  timer.Every(
      "slow", 10s, 10s,
      [&](std::stop_token) {
        if (++runs == 1) clock.Advance(25s);  // the first pass takes two and a half periods
      },
      Timer::kInline);
  clock.Advance(10s);
  EXPECT_EQ(timer.RunDue(), 2u);  // the held tick ran right after the slow pass
  clock.Advance(4s);              // now = 45 s after the start: the next tick is at 50 s
  EXPECT_EQ(timer.RunDue(), 0u);
  clock.Advance(1s);
  EXPECT_EQ(timer.RunDue(), 1u);
}

TEST(TimerTest, EachAfterCountsTheGapFromTheEndOfThePass) {
  FakeMonoClock clock;
  Timer timer(clock);
  int runs = 0;
  timer.EachAfter(
      "gap", 0s, 1s,
      [&](std::stop_token) {
        ++runs;
        clock.Advance(5s);  // each pass takes five seconds
      },
      Timer::kInline);
  EXPECT_EQ(timer.RunDue(), 1u);
  EXPECT_EQ(timer.RunDue(), 0u);
  clock.Advance(1s);
  EXPECT_EQ(timer.RunDue(), 1u);
  EXPECT_EQ(runs, 2);
}

TEST(TimerTest, TasksOfASecondOrMoreShareTheWholeSecondsOfTheGrid) {
  FakeMonoClock clock;
  Timer timer(clock);  // the grid counts whole seconds from here
  clock.Advance(300ms);
  std::vector<std::string> ran;
  auto note = [&](std::string what) {
    return [&ran, what](std::stop_token) { ran.push_back(what); };
  };
  timer.Every("ticker", 0s, 1s, note("ticker"), Timer::kInline);
  timer.EachAfter("gap", 400ms, 2s, note("gap"), Timer::kInline);
  timer.After("once", 200ms, note("once"), Timer::kInline);
  timer.Every("fast", 250ms, 250ms, note("fast"), Timer::kInline);

  // 0.5 s: only the one-shot and the sub-second ticker keep their exact times.
  clock.Advance(200ms);
  EXPECT_EQ(timer.RunDue(), 1u);
  EXPECT_EQ(ran, std::vector<std::string>{"once"});
  ran.clear();
  // 0.55 s: the fast ticker; 1 s: the ticker and the gap task, moved up to the same second.
  clock.Advance(50ms);
  EXPECT_EQ(timer.RunDue(), 1u);
  clock.Advance(450ms);
  timer.RunDue();
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "ticker"), 1);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "gap"), 1);
  ran.clear();
  // The gap task's next pass is 2 s after its end, on the grid again: at 3 s, with the ticker.
  clock.Advance(1900ms);
  timer.RunDue();
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "gap"), 0);
  clock.Advance(100ms);
  ran.clear();
  timer.RunDue();
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "gap"), 1);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "ticker"), 1);
}

TEST(TimerTest, OneShotLeavesAndCancelledTaskNeverRuns) {
  FakeMonoClock clock;
  Timer timer(clock);
  int once = 0, cancelled = 0;
  timer.After(
      "once", 600s, [&](std::stop_token) { ++once; }, Timer::kOnWorker);
  auto id = timer.Every(
      "c", 1s, 1s, [&](std::stop_token) { ++cancelled; }, Timer::kInline);
  EXPECT_EQ(timer.Size(), 2u);
  timer.Cancel(id);
  clock.Advance(600s);
  EXPECT_EQ(timer.RunDue(), 1u);
  clock.Advance(600s);
  EXPECT_EQ(timer.RunDue(), 0u);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(timer.Size(), 0u);
}

TEST(TimerTest, WorkerPassRunsOnlyWhenItsTaskIsReady) {
  FakeMonoClock clock;
  WorkerPool pool(1);
  Timer timer(clock, &pool);
  std::atomic<bool> ready{false};
  std::atomic<int> runs{0}, asked{0};
  auto id = timer.EachAfter(
      "probe", 1s, 1s, [&](std::stop_token) { ++runs; }, Timer::kOnWorker);
  timer.SetReady(id, [&] {
    ++asked;
    return ready.load();
  });
  timer.Start();
  for (int i = 0; i < 3; ++i) {
    clock.Advance(1s);
    ASSERT_TRUE(timer.WaitIdle());
  }
  EXPECT_EQ(asked.load(), 3);
  EXPECT_EQ(runs.load(), 0);
  ready = true;
  clock.Advance(1s);
  ASSERT_TRUE(timer.WaitIdle());
  EXPECT_EQ(runs.load(), 1);
  timer.Stop();
  pool.Stop();
}

TEST(TimerTest, BlockedWorkerPassDoesNotHoldUpInlinePasses) {
  FakeMonoClock clock;
  WorkerPool pool(2);
  Timer timer(clock, &pool);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocking{0}, quick{0};
  timer.Every(
      "blocking", 1s, 1s,
      [&](std::stop_token) {
        ++blocking;
        released.wait();
      },
      Timer::kOnWorker);
  timer.Every(
      "quick", 1s, 1s, [&](std::stop_token) { ++quick; }, Timer::kInline);
  timer.Start();
  for (int i = 0; i < 5; ++i) {
    clock.Advance(1s);
    ASSERT_TRUE(eventually([&] { return quick.load() == i + 1; }));
  }
  EXPECT_EQ(quick.load(), 5);
  // The worker may start its pass late on a busy machine, but never starts a second one.
  ASSERT_TRUE(eventually([&] { return blocking.load() >= 1; }));
  EXPECT_EQ(blocking.load(), 1);  // still in its first pass: no second one started
  release.set_value();
  EXPECT_TRUE(timer.WaitIdle());
  EXPECT_EQ(blocking.load(), 2);  // the held tick ran once the pass ended
  timer.Stop();
  pool.Stop();
}

std::string threadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Tickers given their own pool: their passes run there, a blocked one holds neither the shared
// workers nor more than one tick, more due passes than threads wait in that pool's queue, and
// Stop waits for them.
TEST(TimerTest, TickerOnItsOwnPoolBlocksNeitherTheSharedWorkersNorMoreThanOneTick) {
  FakeMonoClock clock;
  WorkerPool shared(1);
  WorkerPool own(1, "agent-plugin");
  Timer timer(clock, &shared);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> slow{0}, queued{0}, quick{0};
  std::vector<std::string> names(2);
  timer.Every(
      "slow", 1s, 1s,
      [&](std::stop_token) {
        if (++slow == 1) names[0] = threadName();
        released.wait();
      },
      own);
  timer.Every(
      "queued", 1s, 1s, [&](std::stop_token) { ++queued; }, own);
  timer.Every(
      "quick", 1s, 1s,
      [&](std::stop_token) {
        if (++quick == 1) names[1] = threadName();
      },
      Timer::kOnWorker);
  timer.Start();
  for (int i = 0; i < 5; ++i) {
    clock.Advance(1s);
    ASSERT_TRUE(eventually([&] { return quick.load() == i + 1; }));
  }
  ASSERT_TRUE(eventually([&] { return slow.load() == 1; }));
  EXPECT_EQ(queued.load(), 0) << "waits behind the blocked pass in the one-thread pool";

  auto stopped = std::async(std::launch::async, [&] { timer.Stop(); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout) << "Stop waits for the pass";
  release.set_value();
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(slow.load(), 1) << "no pass starts once the timer is stopped";
  EXPECT_EQ(queued.load(), 1) << "the queued pass ran with its token stopped";
  EXPECT_EQ(names[0], "agent-plugin");
  EXPECT_EQ(names[1], "agent-worker");
  own.Stop();
  shared.Stop();
}

TEST(TimerTest, TickerOnItsOwnPoolHoldsOneTickWhenItOverruns) {
  FakeMonoClock clock;
  WorkerPool own(2, "agent-plugin");
  Timer timer(clock);
  std::vector<MonoClock::duration> starts;
  const auto t0 = clock.Now();
  timer.Every(
      "overrun", 10s, 10s,
      [&](std::stop_token) {
        starts.push_back(clock.Now() - t0);
        if (starts.size() == 1) clock.Advance(35s);  // overruns three ticks
      },
      own);
  clock.Advance(10s);
  EXPECT_EQ(timer.RunDue(), 2u) << "the pass and the one held tick, both inline";
  clock.Advance(4s);
  EXPECT_EQ(timer.RunDue(), 0u);
  clock.Advance(1s);
  EXPECT_EQ(timer.RunDue(), 1u);
  EXPECT_EQ(starts, (std::vector<MonoClock::duration>{10s, 45s, 50s}));
}

TEST(TimerTest, StopEndsALongPassThroughItsStopToken) {
  WorkerPool pool(1);
  Timer timer(RealMonoClock(), &pool);
  std::promise<void> entered;
  std::atomic<bool> sawStop{false};
  timer.After(
      "long", 0s,
      [&](std::stop_token st) {
        entered.set_value();
        sawStop = !RealMonoClock().SleepFor(1h, st);
      },
      Timer::kOnWorker);
  timer.Start();
  entered.get_future().wait();
  timer.Stop();
  EXPECT_TRUE(sawStop.load());
  pool.Stop();
}

TEST(TimerTest, RealClockTickerRunsRepeatedly) {
  WorkerPool pool(1);
  Timer timer(RealMonoClock(), &pool);
  std::atomic<int> runs{0};
  std::promise<void> third;
  timer.Every(
      "fast", 0ms, 5ms,
      [&](std::stop_token) {
        if (++runs == 3) third.set_value();
      },
      Timer::kOnWorker);
  timer.Start();
  EXPECT_EQ(third.get_future().wait_for(10s), std::future_status::ready);
  timer.Stop();
  pool.Stop();
}

TEST(WorkerPoolTest, StartsNoMoreThreadsThanItsBoundAndRunsQueuedPassesOnStop) {
  WorkerPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> concurrent{0}, peak{0}, stoppedRuns{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.Submit([&](std::stop_token st) {
      if (st.stop_requested()) {
        ++stoppedRuns;
        return;
      }
      int now = ++concurrent;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      released.wait();
      --concurrent;
    }));
  }
  while (concurrent.load() < 2) std::this_thread::yield();
  release.set_value();
  pool.Stop();
  EXPECT_EQ(peak.load(), 2);
  EXPECT_FALSE(pool.Submit([](std::stop_token) {}));
}

}  // namespace
}  // namespace agent::common
