// The collection scheduler: one cycle with fake collectors and an injected clock, the ticker rule,
// the group table, and the group and history tasks run for real with a one-second period.
#include "src/collect/scheduler.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/collect/cpu.h"
#include "src/common/bounded_queue.h"
#include "src/common/clock.h"
#include "src/common/random.h"
#include "src/core/collect_stats.h"
#include "tests/support/log_capture.h"

namespace agent::collect {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using agent::testing::Fixture;
using agent::testing::LogCapture;

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetCollectStatsForTest();
    core::GlobalConfig cfg;
    cfg.ip = "10.1.2.3";
    cfg.transfer.enabled = true;
    core::SetConfig(cfg);
    now_ = common::TimePoint(1700000000s + 900ms);
    common::SetClockForTest([this] { return now_.load(); });
  }
  void TearDown() override {
    common::SetClockForTest(nullptr);
    common::SetRandForTest(nullptr);
    core::SetConfig(core::GlobalConfig());
  }

  // A collector returning values named `names`, each already carrying stamps of its own.
  static NamedCollector values(std::string name, std::vector<std::string> names) {
    return {std::move(name), [names] {
              MetricValueList l;
              for (const auto& n : names) {
                auto v = NewMetricValue(n, kGaugeType, {"k=v"}, 1.25);
                v->set_endpoint("collector-set");
                v->set_timestamp(5);
                v->set_frequency(7);
                l.push_back(std::move(v));
              }
              return CollectResult(std::move(l));
            }};
  }

  std::atomic<common::TimePoint> now_;
};

// A sink that keeps what it is given.
struct Recorder {
  std::vector<MetricValuePtr> got;
  MetricSink sink() {
    return [this](MetricValuePtr v, std::stop_token) {
      got.push_back(std::move(v));
      return true;
    };
  }
};

TEST_F(SchedulerTest, OneCycleStampsCountsAndQueuesInOrder) {
  LogCapture log;
  Recorder rec;
  std::vector<NamedCollector> fs = {
      values("first", {"a", "b"}),
      {"failing", [] { return CollectResult(); }},
      {"empty", [] { return CollectResult(MetricValueList()); }},
      {"slow",
       [this] {
         now_ = now_.load() + 1234ms;  // the collector takes 1.234 s of clock time
         return CollectResult(MetricValueList());
       }},
      values("second", {"c"}),
  };
  EXPECT_EQ(collectOnce(30, fs, now_.load(), rec.sink()), 3);

  ASSERT_EQ(rec.got.size(), 3u);
  std::vector<std::string> names;
  for (const auto& v : rec.got) {
    names.push_back(v->metric());
    EXPECT_EQ(v->endpoint(), "10.1.2.3");
    EXPECT_EQ(v->timestamp(), 1700000000) << "the cycle's second, truncated";
    EXPECT_EQ(v->frequency(), 30);
    EXPECT_EQ(v->tags(), "k=v");
    EXPECT_EQ(v->value(), 1.2);
  }
  EXPECT_THAT(names, ElementsAre("a", "b", "c"));
  EXPECT_EQ(core::BuiltInProcesNum.load(), 3);
  EXPECT_EQ(core::BuiltInCurrentLatency.load(), 1234);
  EXPECT_EQ(core::BuiltInMaxLatency.load(), 1234);
  EXPECT_EQ(core::LastUploadTime.load(), 1700000002) << "after queueing, by the clock";

  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[ERROR][cron][collect] items is nil, func name: failing\n"));
  EXPECT_THAT(text, HasSubstr("[INFO][cron][collect] items length is 0, func name: empty\n"));
  EXPECT_THAT(text, HasSubstr("[INFO][cron][collect] items length is 0, func name: slow\n"));
}

TEST_F(SchedulerTest, AnEmptyCycleCountsItsLatencyButQueuesNothing) {
  Recorder rec;
  core::BuiltInMaxLatency = 5000;
  core::LastUploadTime = 42;
  std::vector<NamedCollector> fs = {{"empty", [this] {
                                       now_ = now_.load() + 20ms;
                                       return CollectResult(MetricValueList());
                                     }}};
  EXPECT_EQ(collectOnce(60, fs, now_.load(), rec.sink()), 0);
  EXPECT_TRUE(rec.got.empty());
  EXPECT_EQ(core::BuiltInProcesNum.load(), 0);
  EXPECT_EQ(core::BuiltInCurrentLatency.load(), 20);
  EXPECT_EQ(core::BuiltInMaxLatency.load(), 5000) << "the maximum is only ever raised";
  EXPECT_EQ(core::LastUploadTime.load(), 42);
}

TEST_F(SchedulerTest, EndpointIsReadAfreshAndAClosedQueueEndsTheCycle) {
  int calls = 0;
  MetricSink sink = [&](MetricValuePtr v, std::stop_token) {
    EXPECT_EQ(v->endpoint(), calls == 0 ? "10.1.2.3" : "10.9.9.9");
    core::UpdateConfig([](core::GlobalConfig& c) { c.ip = "10.9.9.9"; });
    return ++calls < 2;
  };
  EXPECT_EQ(collectOnce(60, {values("f", {"a", "b", "c"})}, now_.load(), sink), 1);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(core::LastUploadTime.load(), 0) << "the cycle did not finish queueing";
}

TEST(NextCycleStartTest, HoldsAtMostOneMissedTick) {
  using C = std::chrono::steady_clock;
  const C::time_point o{};  // ticks at o + 10 s, o + 20 s, ...
  const auto p = 10s;
  struct Case {
    std::chrono::milliseconds start, end, want;
  };
  const Case cases[] = {
      {10000ms, 10500ms, 20000ms},  // a short cycle waits for the next tick
      {10000ms, 19999ms, 20000ms},
      {10000ms, 20000ms, 20000ms},  // the tick falls as the cycle ends: held, run at once
      {10000ms, 25000ms, 25000ms},  // one tick missed: run at once
      {10000ms, 47000ms, 47000ms},  // several missed: still only one extra cycle...
      {47000ms, 47100ms, 50000ms},  // ...and then the normal cadence resumes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextCycleStart(o, p, o + c.start, o + c.end), o + c.want)
        << c.start.count() << ".." << c.end.count();
  }
}

TEST(BuildMappersTest, TableOrderAndPeriods) {
  core::GlobalConfig cfg;
  cfg.interval.cpu = 15;
  cfg.interval.load = 0;   // below 1: 60
  cfg.interval.mem = -3;   // below 1: 60
  cfg.transfer.interval = 61;
  Mappers m = BuildMappers(cfg);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& g : m) {
    std::string names;
    for (const auto& f : g.Fs) names += (names.empty() ? "" : ",") + f.name;
    got.emplace_back(names, g.Interval);
  }
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, int64_t>{"SocketStatSummaryMetrics", 61},
                               std::pair<std::string, int64_t>{"LoadAvgMetrics", 60},
                               std::pair<std::string, int64_t>{"MemMetrics", 60},
                               std::pair<std::string, int64_t>{"CpuMetrics", 15},
                               std::pair<std::string, int64_t>{"OpenFileNum", 61}));
  cfg.transfer.interval = 0;
  EXPECT_EQ(BuildMappers(cfg).front().Interval, 60);
  EXPECT_EQ(BuildMappers(cfg).back().Interval, 60);
}

TEST(BuildMappersTest, CollectorsReadUnderTheGivenRoot) {
  core::GlobalConfig cfg;
  Mappers m = BuildMappers(cfg, sys::FsRoot(Fixture("mem_full")));
  auto mem = m[2].Fs[0].fn();
  ASSERT_TRUE(mem.has_value());
  EXPECT_EQ((*mem)[0]->value(), 11384000);
  EXPECT_FALSE(m[1].Fs[0].fn().has_value()) << "no loadavg in that tree";
}

TEST_F(SchedulerTest, CollectDoesNothingWhenTransferIsDisabled) {
  LogCapture log;
  core::UpdateConfig([](core::GlobalConfig& c) { c.transfer.enabled = false; });
  Recorder rec;
  Mappers m = {{{values("f", {"a"})}, 1}};
  EXPECT_TRUE(Collect(m, rec.sink(), 0ms).empty());
  EXPECT_THAT(log.Text(), HasSubstr("[WARN][cron][Collect] transfer is disable\n"));
}

TEST_F(SchedulerTest, GroupTasksTickAndStopEvenWhenTheQueueIsFull) {
  common::SetClockForTest(nullptr);
  std::atomic<int64_t> asked{-1};
  common::SetRandForTest([&](int64_t n) {
    asked = n;
    return int64_t{0};
  });
  common::BoundedQueue<MetricValuePtr> q(1);
  Mappers m = {{{values("f", {"a", "b"})}, 1}};
  auto t0 = std::chrono::steady_clock::now();
  auto tasks = Collect(m, QueueSink(q), 0ms);
  ASSERT_EQ(tasks.size(), 1u);

  auto first = q.PopFor(3s);
  ASSERT_TRUE(first.has_value());
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 900ms) << "the first cycle comes one period after the start delay";
  EXPECT_LT(waited, 2500ms);
  EXPECT_EQ(asked.load(), 1) << "the start delay is drawn from 0..interval-1";
  EXPECT_EQ((*first)->metric(), "a");
  EXPECT_EQ((*first)->frequency(), 1);

  // The task now blocks on the full queue; a stop request still ends it.
  std::this_thread::sleep_for(100ms);
  for (auto& t : tasks) t.request_stop();
  tasks.clear();  // joins
  EXPECT_EQ(q.size(), 1u);
}

TEST_F(SchedulerTest, HistoryTaskSamplesAtOnceAndStops) {
  ResetCpuHistoryForTest();
  {
    std::jthread history(InitDataHistory, sys::FsRoot(Fixture("cpu_t0")));
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!GetProcStats()[0].has_value() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_TRUE(GetProcStats()[0].has_value());
  historyPass(sys::FsRoot(Fixture("cpu_t1")));
  EXPECT_TRUE(CpuPrepared());
  ResetCpuHistoryForTest();
}

}  // namespace
}  // namespace agent::collect
