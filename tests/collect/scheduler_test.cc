// The collection scheduler: one cycle with fake collectors and an injected clock, the group table
// built from a registry, the group and sampler tasks on a timer over a fake clock, and sampler
// passes run from a registry of fakes.
#include "src/collect/scheduler.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/collect/cpu.h"
#include "src/collect/registry.h"
#include "src/common/bounded_queue.h"
#include "src/common/clock.h"
#include "src/common/random.h"
#include "src/common/tasks.h"
#include "src/core/collect_stats.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace agent::collect {
namespace {

using namespace std::chrono_literals;
using agent::testing::Fixture;
using agent::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the scheduler from single cycles up to timers and worker pools, without real collectors
// setting the pace. Two clocks are in play: now_ feeds the wall clock used for timestamps and
// latency, while a FakeMonoClock decides when timer tasks are due, so moving one leaves the other
// still. Collectors move now_ to simulate slow work, and sinks or a bounded queue show what a
// cycle delivered. Stats, config and the clock and random hooks are process-wide, so the fixture
// sets them before each test and puts them back after it.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetCollectStatsForTest();
    core::GlobalConfig cfg;
    cfg.ip = "10.1.2.3";
    cfg.transfer.enabled = true;
    core::SetConfig(cfg);
    // The 900 ms fraction separates truncation from rounding: a cycle stamped from this time must
    // give 1700000000, where rounding would give 1700000001.
    now_ = common::TimePoint(1700000000s + 900ms);
    common::SetClockForTest([this] { return now_.load(); });
  }
  void TearDown() override {
    // The clock hook captures this fixture, so it has to be gone before the fixture is destroyed.
    common::SetClockForTest(nullptr);
    common::SetRandForTest(nullptr);
    core::SetConfig(core::GlobalConfig());
  }

  // A collector returning values named `names`, each already carrying stamps of its own.
  static NamedCollector values(std::string name, std::vector<std::string> names) {
    // The names are captured by copy and the list is built anew on each call, so the same
    // collector can serve several cycles even though its values are moved away.
    return {std::move(name), [names] {
              MetricValueList l;
              for (const auto& n : names) {
                // 1.25 is exact in binary, so the 1.2 expected by the cycle test shows that the
                // tie is not rounded up to 1.3. The three stamps set next differ from what any
                // cycle here would write, so one left in place is noticed.
                auto v = NewMetricValue(n, kGaugeType, {"k=v"}, 1.25);
                v->set_endpoint("collector-set");
                v->set_timestamp(5);
                v->set_frequency(7);
                l.push_back(std::move(v));
              }
              return CollectResult(std::move(l));
            }};
  }

  // Atomic because cycles can run on a pool's worker thread, away from the test thread that owns
  // the fixture.
  std::atomic<common::TimePoint> now_;
};

// A sink that keeps what it is given.
struct Recorder {
  std::vector<MetricValuePtr> got;
  // The sink points back at this recorder, which must outlive it. It accepts every value, so it
  // never ends a cycle early, and it takes no lock, so it suits cycles run on the test's own
  // thread.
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
  // A default CollectResult holds no list and is logged as an error, while an empty list is only
  // an info line. Neither stops the cycle: "second" comes after both and its value must still
  // arrive.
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
  // The start time is read before the cycle runs, at 1700000000.9. The slow collector moves the
  // clock to 1700000002.134, which gives the latency of 1234 ms and the upload second 1700000002,
  // while the values keep the start second.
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
  // Both stats start at values the cycle would not produce, so an unwanted write shows: the 20 ms
  // latency must not replace 5000, and the upload time must stay 42 when nothing was queued.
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
    // The sink changes the address after checking it, so the second value of the same list must
    // already carry the new one. An endpoint read once per cycle or per collector would fail here.
    EXPECT_EQ(v->endpoint(), calls == 0 ? "10.1.2.3" : "10.9.9.9");
    core::UpdateConfig([](core::GlobalConfig& c) { c.ip = "10.9.9.9"; });
    // True for "a" and false for "b". The refused value is not counted, hence the result 1, and
    // "c" is never offered, hence two calls.
    return ++calls < 2;
  };
  EXPECT_EQ(collectOnce(60, {values("f", {"a", "b", "c"})}, now_.load(), sink), 1);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(core::LastUploadTime.load(), 0) << "the cycle did not finish queueing";
}

TEST(BuildMappersTest, TableOrderAndPeriods) {
  core::GlobalConfig cfg;
  cfg.interval.cpu = 15;
  cfg.interval.load = 0;  // below 1: 60
  cfg.interval.mem = -3;  // below 1: 60
  cfg.interval.net = 30;
  // 61 differs from the fallback of 60, so the table shows which groups follow this setting.
  // IOStatsMetrics and AgentMetrics stay at 60 and so do not.
  cfg.transfer.interval = 61;
  Mappers m = BuildMappers(cfg);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& g : m) {
    std::string names;
    for (const auto& f : g.Fs) names += (names.empty() ? "" : ",") + f.name;
    got.emplace_back(names, g.Interval);
  }
  EXPECT_THAT(
      got, ElementsAre(
               std::pair<std::string, int64_t>{"PortMetrics,ProcessMetricsSafe,ProcessStatus", 61},
               std::pair<std::string, int64_t>{"IOStatsMetrics", 60},
               std::pair<std::string, int64_t>{"Top,SocketStatSummaryMetrics", 61},
               std::pair<std::string, int64_t>{"LoadAvgMetrics", 60},
               std::pair<std::string, int64_t>{"MemMetrics", 60},
               std::pair<std::string, int64_t>{"CpuMetrics", 15},
               std::pair<std::string, int64_t>{"NetMetrics", 30},
               std::pair<std::string, int64_t>{"DfMetrics", 61},
               std::pair<std::string, int64_t>{"AgentMetrics", 60},
               std::pair<std::string, int64_t>{"ProcessPercent", 61},
               std::pair<std::string, int64_t>{"AgentAddrResolution", 61},
               std::pair<std::string, int64_t>{"AgentRetry", 61},
               std::pair<std::string, int64_t>{"FilledDataMetrics", 61},
               std::pair<std::string, int64_t>{"KernelLog", 61},
               std::pair<std::string, int64_t>{"OpenFileNum", 61}));
  // The first and last groups had 61 above; with 0 they must fall back to 60 like the other
  // intervals below 1.
  cfg.transfer.interval = 0;
  EXPECT_EQ(BuildMappers(cfg).front().Interval, 60);
  EXPECT_EQ(BuildMappers(cfg).back().Interval, 60);
}

TEST(BuildMappersTest, CollectorsReadUnderTheGivenRoot) {
  core::GlobalConfig cfg;
  Mappers m = BuildMappers(cfg, sys::FsRoot(Fixture("mem_full")));
  // The result refers into m, which must stay alive and unchanged while it is used. For an unknown
  // name the failure is recorded and the first collector is returned, only so that there is
  // something to refer to.
  auto find = [&m](std::string_view name) -> const NamedCollector& {
    for (const auto& g : m) {
      for (const auto& f : g.Fs) {
        if (f.name == name) return f;
      }
    }
    ADD_FAILURE() << "no collector " << name;
    return m.front().Fs.front();
  };
  auto mem = find("MemMetrics").fn();
  ASSERT_TRUE(mem.has_value());
  EXPECT_EQ((*mem)[0]->value(), 11384000);
  EXPECT_FALSE(find("LoadAvgMetrics").fn().has_value()) << "no loadavg in that tree";
}

TEST_F(SchedulerTest, CollectDoesNothingWhenTransferIsDisabled) {
  LogCapture log;
  core::UpdateConfig([](core::GlobalConfig& c) { c.transfer.enabled = false; });
  Recorder rec;
  Mappers m = {{{values("f", {"a"})}, 1}};
  common::FakeMonoClock clock;
  common::Timer timer(clock);
  // The returned list and the timer are checked separately, since a task could be added to the
  // timer without being returned.
  EXPECT_TRUE(Collect(m, rec.sink(), timer, 0ms).empty());
  EXPECT_EQ(timer.Size(), 0u);
  EXPECT_THAT(log.Text(), HasSubstr("[WARN][cron][Collect] transfer is disable\n"));
}

TEST_F(SchedulerTest, GroupTasksTickAndStopEvenWhenTheQueueIsFull) {
  std::atomic<int64_t> asked{-1};
  // Records the bound it is asked for and always draws 2, which makes the time of the first cycle
  // predictable.
  common::SetRandForTest([&](int64_t n) {
    asked = n;
    return int64_t{2};
  });
  // Room for one value: "a" fits, and "b" has to wait until the test takes "a" out.
  common::BoundedQueue<MetricValuePtr> q(1);
  Mappers m = {{{values("f", {"a", "b"})}, 5}};
  common::FakeMonoClock clock;
  // Declared before the timer, as are the queue and the clock, so that they are destroyed after
  // the timer that uses them.
  common::WorkerPool pool(1);
  common::Timer timer(clock, &pool);
  auto tasks = Collect(m, QueueSink(q), timer, 1s);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(asked.load(), 5) << "the start delay is drawn from 0..interval-1";
  timer.Start();

  // The first cycle comes after the first delay, the drawn delay and one period: 1 + 2 + 5 s.
  clock.Advance(7999ms);
  EXPECT_FALSE(q.PopFor(50ms).has_value());
  clock.Advance(1ms);
  auto first = q.PopFor(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->metric(), "a");
  EXPECT_EQ((*first)->frequency(), 5);

  // The next cycle blocks on the full queue; stopping the timer still ends it.
  while (q.size() == 0) std::this_thread::yield();
  clock.Advance(5s);
  std::this_thread::sleep_for(50ms);  // let the cycle reach the full queue
  timer.Stop();
  pool.Stop();
  // Only the "b" of the first cycle is left; the second cycle's blocked value was given up and not
  // queued.
  EXPECT_EQ(q.size(), 1u);
}

TEST_F(SchedulerTest, HistoryLoopSamplesAtOnceThenEverySecond) {
  Registry reg = BuiltinRegistry();
  auto cpu = reg.State<CpuCollector>(kCpuMetricsName);
  ASSERT_NE(cpu, nullptr);
  common::FakeMonoClock clock;
  // Without a pool and never started, this timer runs tasks only inside RunDue, on the test's
  // thread, so the counts it returns are exact.
  common::Timer timer(clock);
  StartSamplers(timer, reg, sys::FsRoot(Fixture("cpu_t0")));
  // Samplers with a period of their own also run at once, then at their own (longer) period.
  size_t ownPeriod = 0;
  for (const CollectorEntry& e : reg.entries()) ownPeriod += e.sampler && e.sampler->period;
  // The history loop is one task however many samplers share it, and each sampler with its own
  // period adds one more.
  EXPECT_EQ(timer.RunDue(), 1u + ownPeriod);
  EXPECT_TRUE(cpu->GetProcStats()[0].has_value());
  // One reading fills slot 0 only; the collector counts as prepared after the second, one second
  // later.
  EXPECT_FALSE(cpu->CpuPrepared());
  clock.Advance(999ms);
  EXPECT_EQ(timer.RunDue(), 0u);
  clock.Advance(1ms);
  EXPECT_EQ(timer.RunDue(), 1u);
  EXPECT_TRUE(cpu->CpuPrepared());
  EXPECT_FALSE(DefaultRegistry().State<CpuCollector>(kCpuMetricsName)->CpuPrepared())
      << "a registry of its own shares no history with the process-wide one";
}

// A collector that returns an empty list, with the given sampler.
CollectorEntry fakeEntry(std::string name, IntervalKey key, std::optional<Sampler> s = {}) {
  return {std::move(name),
          key,
          [](const sys::FsRoot&) { return CollectResult(MetricValueList()); },
          std::move(s),
          {}};
}

TEST(SamplerTest, HistoryPassRunsOnlyTheHistoryLoopSamplersInRegistrationOrder) {
  std::vector<std::string> calls;
  auto pass = [&calls](std::string name) {
    return [&calls, name](const sys::FsRoot& root) { calls.push_back(name + "@" + root.root()); };
  };
  Registry reg;
  // The four entries cover each kind: two on the history loop, one without a sampler and one with
  // its own period. The cpu entry is added last, so the expected order can come neither from
  // sorting by name nor from putting cpu first.
  ASSERT_TRUE(reg.Add(fakeEntry("OpenFileNum", IntervalKey::kTransfer,
                                Sampler::OnHistoryLoop(pass("open"))))
                  .ok());
  ASSERT_TRUE(reg.Add(fakeEntry("MemMetrics", IntervalKey::kMem)).ok());
  ASSERT_TRUE(reg.Add(fakeEntry("NetMetrics", IntervalKey::kNet,
                                Sampler::Every([] { return 1000ms; }, pass("net"))))
                  .ok());
  ASSERT_TRUE(
      reg.Add(fakeEntry(kCpuMetricsName, IntervalKey::kCpu, Sampler::OnHistoryLoop(pass("cpu"))))
          .ok());
  historyPass(reg, sys::FsRoot("/r"));
  EXPECT_THAT(calls, ElementsAre("open@/r", "cpu@/r"));
}

TEST(SamplerTest, OwnPeriodSamplersRunOnTheWorkersAndAskTheirPeriodAfterEachPass) {
  std::atomic<int> net{0}, asked{0}, cpu{0};
  std::atomic<bool> netOnTimerThread{false};
  std::atomic<std::thread::id> timerThread;  // written by the timer thread, read by a worker
  auto cpuPass = [&](const sys::FsRoot&) {
    timerThread = std::this_thread::get_id();
    ++cpu;
  };
  auto netPass = [&](const sys::FsRoot& root) {
    EXPECT_EQ(root.root(), "/fx");
    // Until the first cpu pass, timerThread holds the default id, which matches no running thread,
    // so an early net pass cannot raise the flag by mistake.
    if (std::this_thread::get_id() == timerThread.load()) netOnTimerThread = true;
    ++net;
  };
  auto netPeriod = [&] {
    ++asked;
    return 2000ms;
  };
  Registry reg;
  ASSERT_TRUE(
      reg.Add(fakeEntry(kCpuMetricsName, IntervalKey::kCpu, Sampler::OnHistoryLoop(cpuPass))).ok());
  ASSERT_TRUE(
      reg.Add(fakeEntry("NetMetrics", IntervalKey::kNet, Sampler::Every(netPeriod, netPass))).ok());
  common::FakeMonoClock clock;
  common::WorkerPool pool(1);
  common::Timer timer(clock, &pool);
  StartSamplers(timer, reg, sys::FsRoot("/fx"));
  timer.Start();
  ASSERT_TRUE(timer.WaitIdle());
  // Waiting for idle after each step lets a pass finish and set its next due time before the clock
  // moves on. The cpu sampler thus runs at 0, 1, 2, 3 and 4 s and the net sampler at 0, 2 and 4 s,
  // with its period asked once more at the start.
  for (int i = 0; i < 4; ++i) {
    clock.Advance(1s);
    ASSERT_TRUE(timer.WaitIdle());
  }
  timer.Stop();
  pool.Stop();
  EXPECT_EQ(cpu.load(), 5);  // at once, then every second
  EXPECT_EQ(net.load(), 3);  // at once, then two seconds after each pass
  EXPECT_EQ(asked.load(), 4) << "asked when the task was added and after each pass";
  EXPECT_FALSE(netOnTimerThread.load());
}

}  // namespace
}  // namespace agent::collect
