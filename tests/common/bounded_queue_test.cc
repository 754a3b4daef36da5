/*
 * Checks a blocking queue shared between threads: order, waiting when full or empty, direct
 * hand-over at capacity zero, and the ways a blocked call ends. Blocking is shown by running the
 * call through std::async and seeing its future still unready after 50 ms. The calls are then
 * released by a consumer, a stop token or Close, and the future's result tells which outcome the
 * caller saw.
 */
#include "src/common/bounded_queue.h"

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

namespace agent::common {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, KeepsOrderAndRefusesWhenFull) {
  BoundedQueue<std::unique_ptr<int>> q(2);
  auto a = std::make_unique<int>(1);
  auto b = std::make_unique<int>(2);
  auto c = std::make_unique<int>(3);
  EXPECT_TRUE(q.TryPush(a));
  EXPECT_TRUE(q.TryPush(b));
  EXPECT_FALSE(q.TryPush(c));
  ASSERT_NE(c, nullptr) << "a refused value stays with the caller";
  EXPECT_EQ(q.size(), 2u);
  // The first star opens the optional, the second the unique_ptr inside it.
  EXPECT_EQ(**q.TryPop(), 1);
  EXPECT_EQ(**q.Pop(), 2);
  EXPECT_FALSE(q.TryPop().has_value());
  EXPECT_FALSE(q.PopFor(10ms).has_value());
}

TEST(BoundedQueueTest, PushWaitsWhileFullUntilAConsumerTakesOne) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  auto pushed = std::async(std::launch::async, [&] { return q.Push(2); });
  EXPECT_EQ(pushed.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_TRUE(pushed.get());
  EXPECT_EQ(q.Pop(), 2);
}

TEST(BoundedQueueTest, CapacityZeroHandsOverOnlyToAWaitingConsumer) {
  BoundedQueue<int> q(0);
  int v = 7;
  EXPECT_FALSE(q.TryPush(v)) << "nobody is waiting";
  auto pushed = std::async(std::launch::async, [&] { return q.Push(8); });
  EXPECT_EQ(pushed.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.Pop(), 8);
  EXPECT_TRUE(pushed.get());
  EXPECT_EQ(q.size(), 0u);

  // Either side may arrive first: a push that finds no consumer waits for one, so no sleep is
  // needed.
  auto popped = std::async(std::launch::async, [&] { return q.Pop(); });
  EXPECT_TRUE(q.Push(9));
  EXPECT_EQ(popped.get(), 9);
}

TEST(BoundedQueueTest, CloseAndStopWakeBlockedCallers) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return q.Push(2, stop.get_token()); });
  auto closed = std::async(std::launch::async, [&] { return q.Push(3); });
  // Gives both pushes time to block on the full queue. The stop request must then end only the
  // push holding its token; the other waits for Close.
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  q.Close();
  EXPECT_FALSE(closed.get());
  EXPECT_EQ(q.Pop(), 1) << "values queued before Close are still delivered";
  EXPECT_FALSE(q.Pop().has_value());
  EXPECT_FALSE(q.Push(4));

  BoundedQueue<int> empty(1);
  std::stop_source stop2;
  auto pop = std::async(std::launch::async, [&] { return empty.Pop(stop2.get_token()); });
  stop2.request_stop();
  EXPECT_FALSE(pop.get().has_value());
}

TEST(BoundedQueueTest, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  for (size_t capacity : {0u, 1u, 8u}) {
    BoundedQueue<int> q(capacity);
    constexpr int kProducers = 4, kPerProducer = 5000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        // Each producer has its own range, 0 to 4999 for the first and 15000 to 19999 for the
        // last, so a repeated number can only be a value delivered twice.
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Push(p * kPerProducer + i));
      });
    }
    std::mutex mu;
    std::set<int> seen;
    std::atomic<int> dupes{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 2; ++c) {
      consumers.emplace_back([&] {
        while (auto v = q.Pop()) {
          std::lock_guard lk(mu);
          if (!seen.insert(*v).second) ++dupes;
          EXPECT_LE(q.size(), capacity + 2) << "capacity " << capacity;
        }
      });
    }
    // Producers are joined before Close because a push on a closed queue returns false. Close then
    // ends the consumers' loops, as Pop gives nothing once the queue is closed and empty.
    for (auto& t : producers) t.join();
    EXPECT_TRUE(testing::Eventually([&] { return q.size() == 0; }, 10s, 1ms));
    q.Close();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(dupes.load(), 0);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProducers * kPerProducer)) << capacity;
  }
}

TEST(BoundedQueueTest, PopUpToTakesWhatIsThere) {
  BoundedQueue<int> q(5);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.Push(i));
  std::vector<int> out;
  EXPECT_EQ(q.PopUpTo(out, 3), 3u);
  // Asks for 3 with one value left: it returns that one without waiting for more, and appends it
  // to what out already holds.
  EXPECT_EQ(q.PopUpTo(out, 3), 1u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace agent::common
