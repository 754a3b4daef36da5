// The registry of collectors: what it refuses, the group table it yields, typed access to the
// collectors' state, and that every built-in registry owns fresh histories.
#include "src/collect/registry.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/collect/cpu.h"
#include "src/collect/scheduler.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace agent::collect {
namespace {

using agent::testing::Fixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// A collector returning one value named after `tag` and the root it was called with.
CollectorEntry entry(std::string name, IntervalKey key, std::string tag = "") {
  // The tag is captured by copy because the stored function runs long after this call has
  // returned. The entry carries no sampler, so only its collect function matters to these tests.
  return {std::move(name),
          key,
          [tag](const sys::FsRoot& root) {
            // Putting the root into the value's tags lets a test read back which FsRoot the
            // function was given.
            MetricValueList l;
            l.push_back(NewMetricValue(tag, kGaugeType, {"root=" + root.root()}, 1));
            return CollectResult(std::move(l));
          },
          std::nullopt,
          {}};
}

// The table as ("name,name", period) pairs.
std::vector<std::pair<std::string, int64_t>> shape(const Mappers& m) {
  // A vector of pairs keeps the order of the groups and of the names within a group, so both can
  // be compared.
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& g : m) {
    std::string names;
    for (const auto& f : g.Fs) names += (names.empty() ? "" : ",") + f.name;
    got.emplace_back(names, g.Interval);
  }
  return got;
}

// The first entry fixes its group's period, then each case breaks one rule and must fail with its
// own message. Top is tried twice: with the kCpu key it is refused, and with kTransfer at the end
// it is accepted, so the refused attempt must not have reserved the name.
TEST(RegistryTest, RefusesBrokenEntriesAndKeepsTheRest) {
  Registry reg;
  ASSERT_TRUE(reg.Add(entry("SocketStatSummaryMetrics", IntervalKey::kTransfer)).ok());
  CollectorEntry noFn = entry("MemMetrics", IntervalKey::kMem);
  // Only the function is cleared; name and key stay as entry() made them, so the refusal can be
  // put down to the missing function.
  noFn.collect = nullptr;
  struct Case {
    CollectorEntry e;
    const char* why;
  };
  // The array is not const because the loop moves each entry into Add(). The reason is a separate
  // member and stays readable after that move.
  Case cases[] = {
      {std::move(noFn), "has no function"},
      {entry("SocketStatSummaryMetrics", IntervalKey::kTransfer), "already registered"},
      {entry("NoSuchMetrics", IntervalKey::kTransfer), "belongs to no collection group"},
      // Top shares its group with the socket summary, which runs at transfer.interval.
      {entry("Top", IntervalKey::kCpu), "another period than SocketStatSummaryMetrics"},
  };
  for (Case& c : cases) {
    absl::Status s = reg.Add(std::move(c.e));
    EXPECT_TRUE(absl::IsInvalidArgument(s)) << c.why << ": " << s;
    EXPECT_THAT(std::string(s.message()), HasSubstr(c.why));
  }
  // Still one entry: none of the four refused ones was stored.
  ASSERT_EQ(reg.entries().size(), 1u);
  EXPECT_TRUE(reg.Add(entry("Top", IntervalKey::kTransfer)).ok());
}

TEST(RegistryTest, TableFollowsTheGroupLayoutNotTheRegistrationOrder) {
  Registry reg;
  for (const char* n : {"OpenFileNum", "SocketStatSummaryMetrics", "KernelLog", "Top", "CpuMetrics",
                        "PortMetrics", "ProcessStatus"}) {
    // Collectors that share a group need the same period, so everything in this loop except
    // CpuMetrics takes kTransfer, including the pairs Top with SocketStatSummaryMetrics and
    // PortMetrics with ProcessStatus.
    IntervalKey key = std::string(n) == "CpuMetrics" ? IntervalKey::kCpu : IntervalKey::kTransfer;
    ASSERT_TRUE(reg.Add(entry(n, key, n)).ok()) << n;
  }
  ASSERT_TRUE(reg.Add(entry("IOStatsMetrics", IntervalKey::kDiskIo)).ok());
  ASSERT_TRUE(reg.Add(entry("NetMetrics", IntervalKey::kNet)).ok());
  ASSERT_TRUE(reg.Add(entry("AgentMetrics", IntervalKey::kAgent)).ok());

  core::GlobalConfig cfg;
  cfg.transfer.interval = 30;
  cfg.interval.cpu = 5;
  cfg.interval.diskio = 0;  // below 1: 60
  cfg.interval.net = 7;
  cfg.interval.agent = -1;  // below 1: 60
  Mappers m = BuildMappers(reg, cfg, sys::FsRoot("/fixture"));
  // ElementsAre checks order and count: ten collectors fall into eight groups. Top comes before
  // SocketStatSummaryMetrics although it was registered after it, and the periods 0 and -1 both
  // come out as 60.
  EXPECT_THAT(shape(m),
              ElementsAre(Pair("PortMetrics,ProcessStatus", 30), Pair("IOStatsMetrics", 60),
                          Pair("Top,SocketStatSummaryMetrics", 30), Pair("CpuMetrics", 5),
                          Pair("NetMetrics", 7), Pair("AgentMetrics", 60), Pair("KernelLog", 30),
                          Pair("OpenFileNum", 30)));

  // Each function is the registered one, called with the table's root.
  auto v = m[2].Fs[0].fn();
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 1u);
  // The loop above passed each name as the tag too, so the metric name shows which registered
  // function ran.
  EXPECT_EQ((*v)[0]->metric(), "Top");
  EXPECT_EQ((*v)[0]->tags(), "root=/fixture");
}

TEST(RegistryTest, GroupPeriodReadsTheKeyAndFallsBackTo60) {
  core::GlobalConfig cfg;
  cfg.transfer.interval = 11;
  // Every key gets a different number, so reading the wrong field gives a wrong period. C++
  // requires these designators to follow the order in which the fields are declared.
  cfg.interval = {.cpu = 12, .net = 13, .mem = 14, .load = 15, .diskio = 16, .agent = 17};
  const std::pair<IntervalKey, int64_t> want[] = {
      {IntervalKey::kTransfer, 11}, {IntervalKey::kCpu, 12},  {IntervalKey::kNet, 13},
      {IntervalKey::kMem, 14},      {IntervalKey::kLoad, 15}, {IntervalKey::kDiskIo, 16},
      {IntervalKey::kAgent, 17}};
  for (auto [key, period] : want) EXPECT_EQ(GroupPeriod(key, cfg), period);
  EXPECT_EQ(GroupPeriod(IntervalKey::kMem, core::GlobalConfig()), 60);
  // The agent group runs every 60 s even though its sampler's period in force is then 10 s.
  EXPECT_EQ(GroupPeriod(IntervalKey::kAgent, core::GlobalConfig()), 60);
  // 1 is the smallest period used as it stands; the table test above covers 0 and -1, which become
  // 60.
  cfg.interval.load = 1;
  EXPECT_EQ(GroupPeriod(IntervalKey::kLoad, cfg), 1);
}

// A lookup that fails yields a null pointer, whether the entry holds no state, the name is unknown
// or the type differs. The second half drives the entry's own functions and watches the effect
// through the pointer obtained from State().
TEST(RegistryTest, StateIsReachedByNameAndType) {
  Registry reg = BuiltinRegistry();
  auto cpu = reg.State<CpuCollector>(kCpuMetricsName);
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(reg.State<CpuCollector>("MemMetrics"), nullptr) << "stateless";
  EXPECT_EQ(reg.State<CpuCollector>("NoSuchMetrics"), nullptr);
  EXPECT_EQ(reg.State<std::string>(kCpuMetricsName), nullptr) << "another type";

  // The collect function and the sampler of the entry share that object.
  const CollectorEntry* e = reg.Find(kCpuMetricsName);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->sampler.has_value());
  EXPECT_FALSE(e->sampler->period) << "the CPU sampler runs on the 1-second history loop";
  // The sampler is run by hand, on the t0 fixture and then on t1, so the test needs no scheduler
  // or waiting. The history builds up across passes, so their order matters.
  e->sampler->pass(sys::FsRoot(Fixture("cpu_t0")));
  e->sampler->pass(sys::FsRoot(Fixture("cpu_t1")));
  EXPECT_TRUE(cpu->CpuPrepared());
  // The root given here is not a fixture; the values come from the history that the two passes
  // filled, 3 * 10 + 4 = 34 of them.
  auto values = e->collect(sys::FsRoot());
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->size(), 3u * 10 + 4);
}

TEST(RegistryTest, EachBuiltinRegistryOwnsFreshHistoriesAndTheTableKeepsThemAlive) {
  // The table and the collector pointer are declared outside the block so that they outlive the
  // registry built inside it.
  Mappers m;
  std::shared_ptr<CpuCollector> first;
  {
    Registry reg = BuiltinRegistry();
    first = reg.State<CpuCollector>(kCpuMetricsName);
    ASSERT_TRUE(first->UpdateCpuStat(sys::FsRoot(Fixture("cpu_t0"))).ok());
    ASSERT_TRUE(first->UpdateCpuStat(sys::FsRoot(Fixture("cpu_t1"))).ok());
    m = BuildMappers(reg, core::GlobalConfig(), sys::FsRoot());
  }
  // A newly built registry reports an unprepared CPU history even though the first one has already
  // taken two samples, so the two share no state.
  EXPECT_FALSE(BuiltinRegistry().State<CpuCollector>(kCpuMetricsName)->CpuPrepared());
  EXPECT_NE(DefaultRegistry().State<CpuCollector>(kCpuMetricsName), first);
  // Repeated calls must reach the same collector, otherwise samples taken through one call would
  // be lost to the next.
  EXPECT_EQ(DefaultRegistry().State<CpuCollector>(kCpuMetricsName),
            DefaultRegistry().State<CpuCollector>(kCpuMetricsName));

  // The registry is gone; its table still computes from the history it was built with.
  for (const auto& g : m) {
    for (const auto& f : g.Fs) {
      if (f.name != kCpuMetricsName) continue;
      // The function takes no root because BuildMappers() has already bound one.
      auto values = f.fn();
      ASSERT_TRUE(values.has_value());
      EXPECT_EQ(values->size(), 3u * 10 + 4);
      // Finding the CPU collector ends the test here, so the failure below is reached only when no
      // group contains it.
      return;
    }
  }
  ADD_FAILURE() << "no CPU group";
}

}  // namespace
}  // namespace agent::collect
