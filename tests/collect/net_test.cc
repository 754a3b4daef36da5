// The network collector's map of interface readings and its collector over a sequence of
// /proc/net/dev readings in a fixture root, with the wall clock pinned and the monotonic clock
// advanced for each reading.
#include "src/collect/net.h"

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/collect/registry.h"
#include "src/common/clock.h"
#include "src/common/mono_clock.h"
#include "src/core/config.h"
#include "src/core/gauges.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace agent::collect {
namespace {

using agent::testing::LogCapture;
using agent::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// One /proc/net/dev line: name, bytes/packets/errors/dropped received, the same sent.
std::string line(const std::string& name, int64_t inBytes, int64_t inPackets, int64_t inErrs,
                 int64_t inDrop, int64_t outBytes, int64_t outPackets, int64_t outErrs,
                 int64_t outDrop) {
  return name + ": " + std::to_string(inBytes) + " " + std::to_string(inPackets) + " " +
         std::to_string(inErrs) + " " + std::to_string(inDrop) + " 0 0 0 0 " +
         std::to_string(outBytes) + " " + std::to_string(outPackets) + " " +
         std::to_string(outErrs) + " " + std::to_string(outDrop) + " 0 0 0 0\n";
}

// The records of one interface as metric -> value, in order, checking type and tag.
std::vector<std::pair<std::string, double>> recordsOf(const MetricValueList& l,
                                                      const std::string& iface) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& v : l) {
    EXPECT_EQ(v->metrictype(), "gauge");
    if (v->tags() == "iface=" + iface) out.emplace_back(v->metric(), v->value());
  }
  return out;
}

// The value of gauge `name` for interface `iface` in the exposition text; NaN when absent.
double gauge(const std::string& name, const std::string& iface) {
  const std::string text = core::SerializeGauges();
  const std::string key = name + "{iface=\"" + iface + "\"} ";
  const size_t at = text.find(key);
  if (at == std::string::npos) return std::nan("");
  return std::stod(text.substr(at + key.size()));
}

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetGaugesForTest();
    core::SetConfig(core::GlobalConfig());
    root_.Write("sys/class/net/eth0/speed", "1000\n");
  }
  void TearDown() override {
    common::SetClockForTest(nullptr);
    core::SetConfig(core::GlobalConfig());
  }

  // Takes a reading of `lines` at `at` after an arbitrary start, on both clocks; the wall clock
  // reads `wallStep` more than that (a step of the system time).
  absl::Status update(const std::string& lines, std::chrono::milliseconds at,
                      std::chrono::milliseconds wallStep = 0ms) {
    root_.Write("proc/net/dev",
                "Inter-|   Receive |  Transmit\n face |bytes packets|bytes\n" + lines);
    const common::TimePoint t = common::TimePoint(1700000000s) + at + wallStep;
    common::SetClockForTest([t] { return t; });
    EXPECT_GE(at, monoAt_) << "the monotonic clock never goes back";
    mono_.Advance(at - monoAt_);
    monoAt_ = at;
    return net_.UpdateIfStats(sys::FsRoot(root_.dir()));
  }

  TempDir root_{"net-root"};
  common::FakeMonoClock mono_;
  std::chrono::milliseconds monoAt_{0};
  NetCollector net_{mono_};
};

TEST_F(NetTest, RatesCountsAndUtilisationOfTheWindow) {
  EXPECT_FALSE(net_.NetMetrics().has_value()) << "nothing read yet";
  ASSERT_TRUE(
      update(line("eth0", 1000, 100, 0, 0, 500, 200, 1, 2) + line("lo", 10, 1, 0, 0, 10, 1, 0, 0),
             0ms)
          .ok());
  EXPECT_FALSE(net_.NetMetrics().has_value()) << "one reading only";
  EXPECT_EQ(net_.NetDelta("eth0", NetInBytes), 0);

  // 60 s later: 7.5e9 bytes in (the whole 1000 Mbit/s link), 400 packets in with 3 dropped.
  ASSERT_TRUE(update(line("eth0", 7500001000, 500, 60, 3, 120500, 800, 61, 14) +
                         line("lo", 610, 61, 0, 0, 1210, 121, 0, 0),
                     60500ms)
                  .ok());
  EXPECT_EQ(net_.NetDelta("eth0", NetInBytes), 7500000000);
  EXPECT_EQ(net_.NetDelta("eth0", NetTS), 60) << "60.5 s truncated";
  EXPECT_EQ(net_.NetDelta("eth9", NetInBytes), 0) << "unknown interface";

  auto list = net_.NetMetrics();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 24u);
  using R = std::vector<std::pair<std::string, double>>;
  EXPECT_EQ(recordsOf(*list, "eth0"), (R{
                                          {"sys.host.net.in.bytes", 125000000},
                                          {"sys.host.net.out.bytes", 2000},
                                          {"sys.host.net.in.packets", 6.7},
                                          {"sys.host.net.out.packets", 10},
                                          {"sys.host.net.in.errors", 1},
                                          {"sys.host.net.out.errors", 1},
                                          {"sys.host.net.in.dropped", 3},
                                          {"sys.host.net.out.dropped", 12},
                                          {"sys.host.net.in.percent", 100},
                                          {"sys.host.net.out.percent", 0},
                                          {"sys.host.net.in.dropped.percent", 0},
                                          {"sys.host.net.out.dropped.percent", 2},
                                      }));
  // lo has no speed file: no utilisation. Map order: eth0 before lo.
  EXPECT_EQ((*list)[12]->tags(), "iface=lo");
  EXPECT_EQ(recordsOf(*list, "lo")[8],
            (std::pair<std::string, double>("sys.host.net.in.percent", 0)));

  // The gauges hold the values before rounding.
  EXPECT_EQ(gauge("sys_host_net_in_bytes", "eth0"), 125000000);
  EXPECT_EQ(gauge("sys_host_net_out_bytes", "lo"), 20);
  EXPECT_NEAR(gauge("sys_host_net_in_percent", "eth0"), 100, 1e-9);
  EXPECT_NEAR(gauge("sys_host_net_out_percent", "eth0"), 0.0016, 1e-12);
  EXPECT_EQ(gauge("sys_host_net_in_percent", "lo"), 0);
  EXPECT_THAT(core::SerializeGauges(),
              HasSubstr("# HELP sys_host_net_out_percent node net out percent"));
}

TEST_F(NetTest, VentInterfacesCarryNoPercentRecordsButTheirGauges) {
  root_.Write("sys/class/net/prevent1/speed", "10\n");
  ASSERT_TRUE(update(line("prevent1", 0, 1, 0, 0, 0, 1, 0, 0), 0ms).ok());
  ASSERT_TRUE(update(line("prevent1", 2500000, 2, 0, 0, 0, 2, 0, 0), 2000ms).ok());
  auto list = net_.NetMetrics();
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> metrics;
  for (const auto& [m, v] : recordsOf(*list, "prevent1")) metrics.push_back(m);
  EXPECT_EQ(metrics.size(), 10u);
  EXPECT_THAT(metrics, Not(::testing::Contains(HasSubstr("net.in.percent"))));
  EXPECT_THAT(metrics, Not(::testing::Contains(HasSubstr("net.out.percent"))));
  // 2.5e6 bytes in 2 s on a 10 Mbit/s link: 100 %.
  EXPECT_NEAR(gauge("sys_host_net_in_percent", "prevent1"), 100, 1e-9);
}

TEST_F(NetTest, TheWindowIsInWholeSecondsTruncated) {
  struct Case {
    std::chrono::milliseconds window;
    double inBytesRate;
  } cases[] = {{1700ms, 1000}, {2300ms, 500}, {1000ms, 1000}, {59999ms, 1000.0 / 59}};
  // A fresh interface per case, so each reads one window.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "eth" + std::to_string(i + 10);
    const std::chrono::milliseconds start = std::chrono::seconds(100 * i);
    ASSERT_TRUE(update(line(name, 0, 1, 0, 0, 0, 1, 0, 0), start).ok());
    ASSERT_TRUE(update(line(name, 1000, 2, 0, 0, 0, 2, 0, 0), start + cases[i].window).ok());
    auto list = net_.NetMetrics();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ((*list)[0]->tags(), "iface=" + name);
    EXPECT_EQ((*list)[0]->value(), RoundOneDecimal(cases[i].inBytesRate))
        << cases[i].window.count();
  }
}

// Windows are measured on the monotonic clock: a step of the system time changes no rate, and a
// window under a second gives no record at all instead of an infinite or undefined one.
TEST_F(NetTest, TheWindowIgnoresStepsOfTheWallClockAndAnEmptyWindowIsSkipped) {
  const std::string a = line("eth0", 0, 1, 0, 0, 0, 1, 0, 0);
  const std::string b = line("eth0", 6000, 61, 0, 0, 0, 1, 0, 0);
  struct Case {
    const char* name;
    std::chrono::milliseconds window;    // on the monotonic clock
    std::chrono::milliseconds wallStep;  // of the wall clock between the readings
    std::optional<double> inBytes;       // none: no record
  } cases[] = {
      {"the wall clock stepped back an hour", 60s, -1h, 100},
      {"the wall clock stepped back past the first reading", 60s, -61s, 100},
      {"the wall clock stepped forward a day", 60s, 24h, 100},
      {"no time passed", 0s, 0s, std::nullopt},
      {"under a second", 999ms, 5s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::ResetGaugesForTest();
    NetCollector net(mono_);
    root_.Write("proc/net/dev", a);
    ASSERT_TRUE(net.UpdateIfStats(sys::FsRoot(root_.dir())).ok());
    mono_.Advance(c.window);
    const common::TimePoint wall = common::Now() + c.window + c.wallStep;
    common::SetClockForTest([wall] { return wall; });
    root_.Write("proc/net/dev", b);
    ASSERT_TRUE(net.UpdateIfStats(sys::FsRoot(root_.dir())).ok());
    auto list = net.NetMetrics();
    if (!c.inBytes) {
      EXPECT_FALSE(list.has_value());
      EXPECT_TRUE(std::isnan(gauge("sys_host_net_in_bytes", "eth0"))) << "no gauge set";
      continue;
    }
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(recordsOf(*list, "eth0")[0],
              (std::pair<std::string, double>("sys.host.net.in.bytes", *c.inBytes)));
    EXPECT_EQ(recordsOf(*list, "eth0")[2],
              (std::pair<std::string, double>("sys.host.net.in.packets", 1)));
    EXPECT_EQ(gauge("sys_host_net_in_bytes", "eth0"), *c.inBytes);
  }
}

TEST_F(NetTest, InterfacesMissingFromAReadingLeaveTheMapAndTheGauges) {
  const std::string eth0a = line("eth0", 0, 1, 0, 0, 0, 1, 0, 0);
  const std::string eth0b = line("eth0", 100, 2, 0, 0, 0, 2, 0, 0);
  ASSERT_TRUE(update(eth0a + line("veth1", 0, 1, 0, 0, 0, 1, 0, 0), 0s).ok());
  ASSERT_TRUE(update(eth0b + line("veth1", 50, 2, 0, 0, 0, 2, 0, 0), 1s).ok());
  ASSERT_EQ(net_.NetMetrics()->size(), 24u);
  EXPECT_THAT(core::SerializeGauges(), HasSubstr("iface=\"veth1\""));

  // veth1 is gone; an interface with nothing sent or received is not read at all.
  ASSERT_TRUE(update(eth0b + line("veth2", 0, 0, 0, 0, 0, 0, 0, 0), 2s).ok());
  auto stats = net_.IfaceStats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats.begin()->first, "eth0");
  EXPECT_EQ(net_.NetMetrics()->size(), 12u);
  EXPECT_EQ(net_.NetDelta("veth1", NetInBytes), 0);
  EXPECT_THAT(core::SerializeGauges(), Not(HasSubstr("veth1")));

  // Prefixes of the configuration current at each reading: eth0 stops matching and goes too.
  core::UpdateConfig([](core::GlobalConfig& c) { c.collector.ifaceprefix = {"bond", "veth"}; });
  ASSERT_TRUE(
      update(eth0b + line("bond0", 0, 1, 0, 0, 0, 1, 0, 0) + line("veth3", 0, 1, 0, 0, 0, 1, 0, 0),
             3s)
          .ok());
  stats = net_.IfaceStats();
  std::vector<std::string> names;
  for (const auto& [n, s] : stats) names.push_back(n);
  EXPECT_THAT(names, ElementsAre("bond0", "veth3"));
  EXPECT_FALSE(net_.NetMetrics().has_value()) << "no interface has two readings";
  EXPECT_THAT(core::SerializeGauges(), Not(HasSubstr("iface=")));
}

TEST_F(NetTest, AFailedReadingIsLoggedAndChangesNothing) {
  LogCapture log;
  ASSERT_TRUE(update(line("eth0", 0, 1, 0, 0, 0, 1, 0, 0), 0s).ok());
  ASSERT_TRUE(update(line("eth0", 10, 2, 0, 0, 0, 2, 0, 0), 1s).ok());
  const auto before = net_.IfaceStats();

  absl::Status s = net_.UpdateIfStats(sys::FsRoot(root_.Path("nowhere")));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(net_.IfaceStats(), before);
  EXPECT_TRUE(net_.NetMetrics().has_value());
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][funcs][UpdateIfStats] collect iface stats failed: " +
                                    std::string(s.message())));
}

TEST(NetRegistryTest, TheSamplerRunsAtTheNetPeriodOfTheCurrentConfiguration) {
  Registry reg = BuiltinRegistry();
  const CollectorEntry* e = reg.Find(kNetMetricsName);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->interval, IntervalKey::kNet);
  ASSERT_TRUE(e->sampler.has_value());
  ASSERT_TRUE(e->sampler->period);
  ASSERT_NE(reg.State<NetCollector>(kNetMetricsName), nullptr);
  for (auto [net, want] : {std::pair{int64_t{0}, 60s}, {-5, 60s}, {5, 5s}}) {
    core::UpdateConfig([net](core::GlobalConfig& c) { c.interval.net = net; });
    EXPECT_EQ(e->sampler->period(), want) << net;
  }
  core::SetConfig(core::GlobalConfig());

  // The pass fills the entry's own state, which the collect function reads.
  TempDir root("net-root");
  root.Write("proc/net/dev", line("eth0", 0, 1, 0, 0, 0, 1, 0, 0));
  e->sampler->pass(sys::FsRoot(root.dir()));
  EXPECT_EQ(reg.State<NetCollector>(kNetMetricsName)->IfaceStats().size(), 1u);
}

}  // namespace
}  // namespace agent::collect
