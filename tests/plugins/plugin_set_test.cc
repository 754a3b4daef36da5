// The plugin set against the real heartbeat client talking to the in-process back end on
// loopback: reconciliation of each answer, the watch lists, the sweep of the plugin directory, the
// two periodic tasks and the schedules of single plugins, all on an unstarted timer over a fake
// clock (RunDue runs what is due on the test's thread).
#include "src/plugins/plugin_set.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/common/random.h"
#include "src/common/tasks.h"
#include "src/core/config.h"
#include "src/core/gauges.h"
#include "src/core/watch_lists.h"
#include "src/plugins/plugin_stats.h"
#include "src/transport/grpc_pool.h"
#include "src/transport/name_service.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/transport/name_cache_util.h"
#include "tools/backend/backend.h"

namespace agent::plugins {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr char kHostIp[] = "127.0.0.9";

orbis3::MonitorItem item(const std::string& name, const std::string& md5, int64_t frequency = 30) {
  orbis3::MonitorItem it;
  it.set_scriptname(name);
  it.set_scriptmd5(md5);
  it.set_frequency(frequency);
  it.set_metricname("m." + name);
  it.set_scripttimeout(10);
  return it;
}

orbis3::MonitorItemsResponse answer(std::vector<orbis3::MonitorItem> items) {
  orbis3::MonitorItemsResponse r;
  for (auto& i : items) *r.add_monitoritems() = std::move(i);
  return r;
}

std::vector<std::string> keysOf(const PluginItems& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

// Records the runs of plugins (by ScriptName) and the stop state of the pool's passes.
struct Runs {
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<common::MonoClock::duration> at;

  PluginRunFn Fn(const common::FakeMonoClock& clock, common::MonoClock::time_point t0,
                 std::function<void()> during = nullptr) {
    return [this, &clock, t0, during](const orbis3::MonitorItem& it) {
      {
        std::lock_guard lock(mu);
        names.push_back(it.scriptname());
        at.push_back(clock.Now() - t0);
      }
      if (during) during();
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return names.size();
  }
};

class PluginSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = backend::Backend::Start();
    ASSERT_TRUE(started.ok()) << started.status();
    hbs_ = *std::move(started);
    reset();
    transport::registerNames(transport::kHeartbeatNs, {hbs_->addr()});
    configure(dir_.Path("plugins") + "/");
    // The offset is the bound's last second unless a test says otherwise.
    common::SetRandForTest([](int64_t n) { return n - 1; });
  }
  void TearDown() override {
    set_.ClearAllPlugins();
    common::SetRandForTest(nullptr);
    core::SetMonitorProcesses({});
    core::SetPorts({});
    reset();
  }
  static void reset() {
    transport::ResetNameContainerForTest();
    transport::ResetGrpcCacheForTest(transport::HbsGrpcCache());
  }

  void configure(const std::string& pluginDir, int64_t interval = 0) {
    core::GlobalConfig cfg;
    cfg.ip = kHostIp;
    cfg.heartbeat.timeout = 5;
    cfg.heartbeat.interval = interval;
    cfg.Plugin.dir = pluginDir;
    core::SetConfig(cfg);
  }
  std::string pluginDir() const { return core::Config()->Plugin.dir; }

  // One synchronisation round against `resp`; returns what it wrote to standard output.
  std::string sync(const orbis3::MonitorItemsResponse& resp) {
    hbs_->SetMonitorItems(resp);
    ::testing::internal::CaptureStdout();
    set_.syncMinePlugins();
    return ::testing::internal::GetCapturedStdout();
  }

  const PluginScheduler* scheduler(const std::string& key) const {
    auto it = set_.PluginsWithScheduler().find(key);
    return it == set_.PluginsWithScheduler().end() ? nullptr : it->second.get();
  }
  void expectSameKeys() const {
    std::vector<std::string> s;
    for (const auto& [k, v] : set_.PluginsWithScheduler()) s.push_back(k);
    EXPECT_EQ(s, keysOf(set_.Plugins())) << "both maps hold the same keys";
    for (const auto& [k, v] : set_.PluginsWithScheduler()) {
      EXPECT_EQ(v->PluginPtr(), set_.Plugins().at(k)) << "the scheduler holds the set's item";
    }
  }

  testing::TempDir dir_{"plugin-set"};
  std::unique_ptr<backend::Backend> hbs_;
  common::FakeMonoClock clock_;
  const common::MonoClock::time_point t0_ = clock_.Now();
  common::WorkerPool pool_{2, "agent-plugin"};
  common::Timer timer_{clock_};
  Runs runs_;
  PluginSet set_{timer_, pool_, runs_.Fn(clock_, t0_)};
};

TEST_F(PluginSetTest, NewPluginsStartAndListedOnesKeepTheirScheduleUntilTheirMd5Changes) {
  testing::LogCapture log;
  auto first = answer({item("a.sh", "ma", 30), item("b.sh", "mb", 40)});
  first.add_monitorports(8080);
  first.add_monitorports(22);
  auto* proc = first.add_monitorprocesses();
  proc->set_processname("nginx");
  proc->set_processtype(1);
  sync(first);
  EXPECT_THAT(keysOf(set_.Plugins()), ElementsAre("ma", "mb"));
  expectSameKeys();
  EXPECT_EQ(timer_.Size(), 2u);
  EXPECT_THAT(*core::Ports(), ElementsAre(8080, 22));
  ASSERT_EQ(core::MonitorProcesses()->size(), 1u);
  EXPECT_EQ(core::MonitorProcesses()->at(0).processname(), "nginx");
  EXPECT_THAT(log.Text(), HasSubstr("[INFO][plugins][Schedule] srcipt: a.sh , offset:29 second\n"));
  const PluginScheduler* a = scheduler("ma");
  const PluginScheduler* b = scheduler("mb");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  // A's Frequency and time limit change, B gets a new script, C is new: A keeps its schedule
  // (item, first offset, period), the old B stops, the new B and C start with new offsets.
  common::SetRandForTest([](int64_t) { return 3; });
  auto changedA = item("a.sh", "ma", 5);
  changedA.set_scripttimeout(99);
  sync(answer({changedA, item("b.sh", "mb2", 40), item("c.sh", "mc", 50)}));
  EXPECT_THAT(keysOf(set_.Plugins()), ElementsAre("ma", "mb2", "mc"));
  expectSameKeys();
  EXPECT_EQ(scheduler("ma"), a);
  EXPECT_EQ(a->Plugin().frequency(), 30);
  EXPECT_EQ(a->Plugin().scripttimeout(), 10);
  EXPECT_EQ(a->Offset(), 29);
  EXPECT_EQ(scheduler("mb2")->Offset(), 3);
  EXPECT_EQ(timer_.Size(), 3u) << "the old B's ticker left the timer";
  EXPECT_THAT(*core::Ports(), IsEmpty()) << "whole lists replaced, also by empty ones";
  EXPECT_THAT(*core::MonitorProcesses(), IsEmpty());

  // Runs follow the kept and the new schedules only: A at 29 + 30 s, the new B and C at 3 + 40 s
  // and 3 + 50 s from their start (the same instant here); the old B (due at 39 + 40 s) never.
  for (int s = 1; s <= 90; ++s) {
    clock_.Advance(1s);
    timer_.RunDue();
  }
  EXPECT_THAT(runs_.names, ElementsAre("b.sh", "c.sh", "a.sh", "b.sh", "a.sh"));
  EXPECT_THAT(runs_.at, ElementsAre(43s, 53s, 59s, 83s, 89s));
}

// Items that share a ScriptMD5 are one plugin (the later item wins); items without one are never
// run; a Frequency of 0 or less is stored as 60 in the item the set and the schedule share.
TEST_F(PluginSetTest, LaterItemWinsADuplicateKeyAndItemsWithoutMd5AreSkipped) {
  std::vector<int64_t> bounds;
  common::SetRandForTest([&](int64_t n) {
    bounds.push_back(n);
    return 0;
  });
  sync(answer({item("first.sh", "m1", 30), item("none.sh", "", 30), item("second.sh", "m1", 0),
               item("neg.sh", "m2", -5)}));
  ASSERT_THAT(keysOf(set_.Plugins()), ElementsAre("m1", "m2"));
  expectSameKeys();
  EXPECT_EQ(set_.Plugins().at("m1")->scriptname(), "second.sh");
  EXPECT_EQ(set_.Plugins().at("m1")->frequency(), 60);
  EXPECT_EQ(set_.Plugins().at("m2")->frequency(), 60);
  EXPECT_THAT(bounds, ElementsAre(60, 60));
  clock_.Advance(60s);
  timer_.RunDue();
  EXPECT_THAT(runs_.names, ElementsAre("second.sh", "neg.sh"));

  // Every item without a key: the set is empty, so all stop, without the line of an empty answer.
  testing::LogCapture log;
  sync(answer({item("none.sh", ""), item("other.sh", "")}));
  EXPECT_THAT(set_.Plugins(), IsEmpty());
  EXPECT_THAT(set_.PluginsWithScheduler(), IsEmpty());
  EXPECT_EQ(timer_.Size(), 0u);
  EXPECT_THAT(log.Text(), Not(HasSubstr("mine plugins is null")));
}

TEST_F(PluginSetTest, EmptyAnswerStopsEverythingSweepsTheDirectoryAndEmptiesTheWatchLists) {
  auto first = answer({item("a.sh", "ma"), item("b.sh", "mb")});
  first.add_monitorports(80);
  first.add_monitorprocesses()->set_processname("sshd");
  sync(first);
  testing::WriteFile(pluginDir() + "a.sh", "#!/bin/sh\n");
  testing::WriteFile(pluginDir() + "b.sh", "#!/bin/sh\n");

  testing::LogCapture log;
  std::string out = sync(answer({}));
  EXPECT_THAT(log.Text(),
              HasSubstr("[INFO][cron][syncMinePlugins] mine plugins is null,clear all plugins\n"));
  EXPECT_THAT(set_.Plugins(), IsEmpty());
  EXPECT_THAT(set_.PluginsWithScheduler(), IsEmpty());
  EXPECT_EQ(timer_.Size(), 0u);
  EXPECT_THAT(*core::Ports(), IsEmpty());
  EXPECT_THAT(*core::MonitorProcesses(), IsEmpty());
  EXPECT_TRUE(fs::is_empty(pluginDir()));
  EXPECT_THAT(out, HasSubstr("[cron][syncMinePlugins] Succeed to delete file: a.sh\n"));
  EXPECT_THAT(out, HasSubstr("[cron][syncMinePlugins] Succeed to delete file: b.sh\n"));
  clock_.Advance(10min);
  EXPECT_EQ(timer_.RunDue(), 0u);
  EXPECT_EQ(runs_.Count(), 0u);
}

TEST_F(PluginSetTest, FailedCallChangesNothing) {
  auto first = answer({item("a.sh", "ma")});
  first.add_monitorports(80);
  sync(first);
  testing::WriteFile(pluginDir() + "stale.sh", "x");
  const PluginScheduler* a = scheduler("ma");

  hbs_->FailWith(backend::Method::kMonitorItems, grpc::Status(grpc::StatusCode::UNAVAILABLE, "x"));
  std::string out = sync(answer({}));
  EXPECT_THAT(out, IsEmpty());
  EXPECT_EQ(scheduler("ma"), a);
  EXPECT_EQ(timer_.Size(), 1u);
  EXPECT_THAT(*core::Ports(), ElementsAre(80));
  EXPECT_TRUE(fs::exists(pluginDir() + "stale.sh"));
}

// An entry stays when its name occurs anywhere in a listed ScriptName text. Removal never follows
// a symlink and leaves a non-empty sub-directory.
TEST_F(PluginSetTest, SweepKeepsEntriesNamedInsideAnyScriptNameText) {
  const std::string d = pluginDir();
  for (const char* f : {"a.sh", "old.sh", "a", "sub/inner", "x.py"}) testing::WriteFile(d + f, "x");
  fs::create_directory(d + "emptydir");
  const std::string outside = dir_.Write("outside.sh", "keep me");
  fs::create_symlink(outside, d + "link");
  fs::create_symlink(dir_.dir(), d + "dirlink");

  std::string out = sync(answer({item("a.sh,b.py", "m1"), item("lib/x.py", "")}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("a", "a.sh", "sub", "x.py")) << out;
  EXPECT_EQ(testing::ReadFile(outside), "keep me");
  EXPECT_TRUE(fs::exists(dir_.dir())) << "a link to a directory goes, not the directory";
  EXPECT_THAT(out, HasSubstr("[cron][syncMinePlugins] Succeed to delete file: old.sh\n"));
  EXPECT_THAT(out, HasSubstr("[cron][syncMinePlugins] Succeed to delete file: emptydir\n"));
  EXPECT_THAT(out, HasSubstr("[cron][syncMinePlugins] Succeed to delete file: link\n"));
  EXPECT_THAT(out, HasSubstr("[cron][syncMinePlugins] Succeed to delete file: dirlink\n"));
  EXPECT_THAT(out, HasSubstr("[cron][syncMinePlugins] Fail to delete file: sub\n"));
  EXPECT_THAT(keysOf(set_.Plugins()), ElementsAre("m1")) << "the item without MD5 only names";
}

// A plugin.dir that is empty, the root directory or the working directory is never swept (logged
// once per round), while the rest of the round goes on.
TEST_F(PluginSetTest, RefusesToSweepAnEmptyRootOrWorkingDirectory) {
  fs::create_symlink("/", dir_.Path("root"));
  testing::WriteFile("plugins/old.sh", "x");  // relative to the test's working directory
  struct Case {
    std::string dir;
    const char* why;
  } cases[] = {
      {"", "is empty"},
      {"/", "is the root directory"},
      {"//", "is the root directory"},
      {"/tmp/../", "is the root directory"},
      {dir_.Path("root") + "/", "leads to the root directory"},
      {"./", "is the working directory"},
      {".", "is the working directory"},
      {"plugins/..", "is the working directory"},
      {fs::current_path().string(), "is the working directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    configure(c.dir);
    testing::LogCapture log;
    std::string out = sync(answer({item("a.sh", "m-" + c.dir)}));
    EXPECT_THAT(out, IsEmpty());
    std::string text = log.Text();
    const std::string line = "[ERROR][cron][syncMinePlugins] plugin dir \"" + c.dir + "\" " +
                             c.why + ", not removing unlisted files in it\n";
    EXPECT_THAT(text, HasSubstr(line));
    EXPECT_EQ(text.find(line), text.rfind(line)) << "once per round";
    EXPECT_THAT(keysOf(set_.Plugins()), ElementsAre("m-" + c.dir)) << "reconciled all the same";
  }
  EXPECT_TRUE(fs::exists("plugins/old.sh"));
}

// A relative plugin.dir (the shipped "./plugins/") is the folder of that name in the working
// directory, with or without the trailing "/", and is swept like any other.
TEST_F(PluginSetTest, RelativeDirectoryIsSweptInTheWorkingDirectory) {
  const std::string rel = "plugin-set-relative-" + std::to_string(::getpid());
  for (const std::string& configured : {"./" + rel + "/", rel}) {
    SCOPED_TRACE(configured);
    testing::WriteFile(rel + "/old.sh", "x");
    testing::WriteFile(rel + "/a.sh", "x");
    configure(configured);
    testing::LogCapture log;
    std::string out = sync(answer({item("a.sh", "m-" + configured)}));
    EXPECT_EQ(out, "[cron][syncMinePlugins] Succeed to delete file: old.sh\n");
    EXPECT_THAT(log.Text(), Not(HasSubstr("[ERROR]")));
    EXPECT_FALSE(fs::exists(rel + "/old.sh"));
    EXPECT_TRUE(fs::exists(rel + "/a.sh"));
  }
  fs::remove_all(rel);
}

// A missing plugin.dir is created with its parents; one that cannot be listed is reported on
// standard output, and the round stops short of the reconciliation and is tried again next time.
TEST_F(PluginSetTest, MissingDirectoryIsCreatedAndAnUnlistableOneIsRetried) {
  configure(dir_.Path("deep/er/plugins") + "/");
  sync(answer({item("a.sh", "ma")}));
  EXPECT_TRUE(fs::is_directory(dir_.Path("deep/er/plugins")));
  EXPECT_THAT(keysOf(set_.Plugins()), ElementsAre("ma"));

  const std::string blocked = dir_.Write("file", "not a directory") + "/plugins/";
  configure(blocked);
  auto two = answer({item("a.sh", "ma"), item("b.sh", "mb")});
  two.add_monitorports(9000);
  std::string out = sync(two);
  EXPECT_EQ(out, "[cron][syncMinePlugins] Read dir error: " + blocked + "\n");
  EXPECT_THAT(keysOf(set_.Plugins()), ElementsAre("ma")) << "no reconciliation this round";
  EXPECT_THAT(*core::Ports(), ElementsAre(9000)) << "the watch lists came before the listing";

  fs::remove(dir_.Path("file"));
  out = sync(two);
  EXPECT_THAT(out, Not(HasSubstr("Read dir error")));
  EXPECT_THAT(keysOf(set_.Plugins()), ElementsAre("ma", "mb"));
}

// A large answer is handled in one round without trouble, and the next round with the same answer
// changes nothing.
TEST_F(PluginSetTest, TenThousandItems) {
  std::vector<orbis3::MonitorItem> items;
  for (int i = 0; i < 10000; ++i) {
    items.push_back(item("p" + std::to_string(i) + ".sh", "md5-" + std::to_string(i)));
  }
  const auto big = answer(items);
  for (int i = 0; i < 50; ++i) testing::WriteFile(pluginDir() + "s" + std::to_string(i), "x");
  testing::WriteFile(pluginDir() + "p9999.sh", "x");

  std::string out = sync(big);
  EXPECT_EQ(set_.Plugins().size(), 10000u);
  EXPECT_EQ(timer_.Size(), 10000u);
  EXPECT_THAT(out, HasSubstr("Succeed to delete file: s49\n"));
  EXPECT_TRUE(fs::exists(pluginDir() + "p9999.sh"));
  const PluginScheduler* last = scheduler("md5-9999");

  sync(big);
  EXPECT_EQ(scheduler("md5-9999"), last);
  EXPECT_EQ(timer_.Size(), 10000u);
  sync(answer({}));
  EXPECT_EQ(timer_.Size(), 0u);
}

// The two tasks: with heartbeat.interval unset both repeat every 60 seconds, the synchronisation
// first one interval after start, the gauge export at once.
TEST_F(PluginSetTest, SyncAndGaugeTasksRunEachIntervalAndTheGaugesCarryThePluginLabel) {
  core::ResetGaugesForTest();
  ResetPluginStatsForTest();
  const auto t = std::chrono::steady_clock::now();
  orbis3::MonitorItem ab = item("a.sh,b.py", "m1");
  updateLatency(t, ab, t + 1500ms);
  updateLatency(t, ab, t + 700ms);
  updateFailedNum(ab);
  updateFailedNum(ab);
  updateLatency(t, item("c.sh", "m2"), t + 3ms);
  hbs_->SetMonitorItems(answer({item("a.sh,b.py", "m1")}));

  auto tasks = SyncMinePlugins(timer_, pool_, runs_.Fn(clock_, t0_));
  EXPECT_EQ(timer_.RunDue(), 1u) << "the gauge export at once";
  std::string text = core::SerializeGauges();
  for (const char* line : {
           "# HELP sys_host_plugin_current_latency node plugin current latency\n",
           "sys_host_plugin_current_latency{plugin=\"plugin=a.sh,b.py\"} 700\n",
           "sys_host_plugin_current_latency{plugin=\"plugin=c.sh\"} 3\n",
           "# HELP sys_host_plugin_max_latency node plugin max latency\n",
           "sys_host_plugin_max_latency{plugin=\"plugin=a.sh,b.py\"} 1500\n",
           "sys_host_plugin_max_latency{plugin=\"plugin=c.sh\"} 3\n",
           "# HELP sys_host_plugin_fail_num node plugin fail number\n",
           "sys_host_plugin_fail_num{plugin=\"plugin=a.sh,b.py\"} 2\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_THAT(text, Not(HasSubstr("sys_host_plugin_fail_num{plugin=\"plugin=c.sh\"}")));

  updateFailedNum(ab);
  clock_.Advance(59s);
  EXPECT_EQ(timer_.RunDue(), 0u);
  EXPECT_TRUE(hbs_->MonitorItemsRequests().empty());
  clock_.Advance(1s);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(timer_.RunDue(), 2u) << "a synchronisation and an export";
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(hbs_->MonitorItemsRequests().size(), 1u);
  EXPECT_EQ(hbs_->MonitorItemsRequests()[0].ip(), kHostIp);
  EXPECT_THAT(core::SerializeGauges(),
              HasSubstr("sys_host_plugin_fail_num{plugin=\"plugin=a.sh,b.py\"} 3\n"));

  // The synchronisation task's own set started the plugin on the plugin pool's schedule.
  clock_.Advance(29s + 30s);
  ::testing::internal::CaptureStdout();
  timer_.RunDue();
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(runs_.names, ElementsAre("a.sh,b.py"));
  timer_.Cancel(tasks.sync);  // the task's set goes with its task; its schedule stays
  core::ResetGaugesForTest();
  ResetPluginStatsForTest();
}

// --- The schedule of one plugin ---

class PluginSchedulerTest : public ::testing::Test {
 protected:
  void TearDown() override { common::SetRandForTest(nullptr); }

  std::unique_ptr<PluginScheduler> make(int64_t frequency, PluginRunFn run) {
    auto it = std::make_shared<orbis3::MonitorItem>(item("s.sh", "ms", frequency));
    return std::make_unique<PluginScheduler>(it, timer_, pool_, std::move(run));
  }
  void advance(common::MonoClock::duration d) {
    clock_.Advance(d);
    timer_.RunDue();
  }

  common::FakeMonoClock clock_;
  const common::MonoClock::time_point t0_ = clock_.Now();
  common::WorkerPool pool_{1, "agent-plugin"};
  common::Timer timer_{clock_};
  Runs runs_;
};

TEST_F(PluginSchedulerTest, FirstRunComesOffsetPlusOnePeriodAfterScheduleThenEachPeriod) {
  testing::LogCapture log;
  std::vector<int64_t> bounds;
  common::SetRandForTest([&](int64_t n) {
    bounds.push_back(n);
    return 7;
  });
  auto s = make(30, runs_.Fn(clock_, t0_));
  EXPECT_EQ(s->Offset(), -1);
  s->Schedule();
  EXPECT_THAT(bounds, ElementsAre(30));
  EXPECT_EQ(s->Offset(), 7);
  EXPECT_TRUE(log.Contains("[INFO][plugins][Schedule] srcipt: s.sh , offset:7 second\n"));
  for (int i = 0; i < 100; ++i) advance(1s);
  EXPECT_THAT(runs_.at, ElementsAre(37s, 67s, 97s));
}

TEST_F(PluginSchedulerTest, RunThatOverrunsItsPeriodIsFollowedByOneHeldTick) {
  common::SetRandForTest([](int64_t) { return 0; });
  int n = 0;
  auto s = make(10, runs_.Fn(clock_, t0_, [&] {
    if (++n == 1) clock_.Advance(35s);  // three ticks fall during the first run
  }));
  s->Schedule();
  advance(10s);
  EXPECT_THAT(runs_.at, ElementsAre(10s, 45s)) << "one held tick at once, the others dropped";
  advance(4s);
  advance(1s);
  EXPECT_THAT(runs_.at, ElementsAre(10s, 45s, 50s));
}

TEST_F(PluginSchedulerTest, StopDuringARunLetsItFinishAndNothingRunsAfter) {
  common::SetRandForTest([](int64_t) { return 0; });
  std::unique_ptr<PluginScheduler> s;
  bool finished = false;
  s = make(10, [&](const orbis3::MonitorItem&) {
    s->Stop();
    s->Stop();  // a second Stop does nothing
    finished = true;
  });
  s->Schedule();
  advance(10s);
  EXPECT_TRUE(finished);
  EXPECT_EQ(timer_.Size(), 0u);
  advance(1h);
  EXPECT_EQ(timer_.RunDue(), 0u);
}

// On a running timer with a one-thread plugin pool: Stop returns while a run is under way, the
// run finishes, and a run of a stopped plugin still waiting in the pool's queue never starts.
TEST_F(PluginSchedulerTest, StoppedPluginsRunNoMoreOnARunningTimer) {
  common::SetRandForTest([](int64_t) { return 0; });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocking{0}, queued{0};
  auto a = make(10, [&](const orbis3::MonitorItem&) {
    ++blocking;
    released.wait();
  });
  auto b = make(10, [&](const orbis3::MonitorItem&) { ++queued; });
  a->Schedule();
  b->Schedule();
  timer_.Start();
  clock_.Advance(10s);
  ASSERT_TRUE(testing::Eventually([&] { return blocking.load() == 1; }));
  ASSERT_TRUE(testing::Eventually([&] { return timer_.Size() == 2; }));
  a->Stop();
  b->Stop();
  EXPECT_EQ(timer_.Size(), 0u);
  release.set_value();
  clock_.Advance(30s);
  EXPECT_TRUE(timer_.WaitIdle());
  timer_.Stop();
  pool_.Stop();
  EXPECT_EQ(blocking.load(), 1);
  EXPECT_EQ(queued.load(), 0);
}

// A Frequency too large for the clock is cut to a year: no overflow, and the plugin still runs.
TEST_F(PluginSchedulerTest, HugeFrequencyIsCutToTheLongestPeriod) {
  std::vector<int64_t> bounds;
  common::SetRandForTest([&](int64_t n) {
    bounds.push_back(n);
    return n - 1;
  });
  auto s = make(1'000'000'000'000, runs_.Fn(clock_, t0_));
  s->Schedule();
  EXPECT_THAT(bounds, ElementsAre(kLongestPluginPeriod.count()));
  EXPECT_EQ(s->Plugin().frequency(), 1'000'000'000'000) << "the item keeps its value";
  advance(2 * kLongestPluginPeriod - 2s);
  EXPECT_EQ(runs_.Count(), 0u);
  advance(1s);
  EXPECT_THAT(runs_.at, ElementsAre(2 * kLongestPluginPeriod - 1s));
}

}  // namespace
}  // namespace agent::plugins
