/*
 * Checks the two things a metric record depends on: how a raw number and its tags become a record,
 * and which metrics the catalogue describes. The value tests build records and read them back
 * through their getters, comparing doubles exactly. The catalogue tests look at the same data
 * twice, as parsed JSON and as the C++ map with its named records. The tests share no fixture and
 * can run in any order.
 */
#include "src/collect/metric_value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/collect/catalogue.h"

namespace agent::collect {
namespace {

TEST(NewMetricValueTest, RoundsToOneDecimalLikePrintf) {
  struct Case {
    double in, want;
  };
  // Exact ties go to the even digit: 0.25 gives 0.2 and 0.75 gives 0.8. Other apparent ties follow
  // the stored double: 0.05 lies just above and gives 0.1, 0.15 just below and also gives 0.1.
  // Scaling by ten first would turn 0.35 into exactly 3.5 and lose that difference.
  const Case cases[] = {
      {12.34, 12.3},
      {0.25, 0.2},
      {0.75, 0.8},
      {0.35, 0.3},  // 0.35 is stored below the tie
      {0.05, 0.1},
      {0.15, 0.1},
      {2.5, 2.5},
      {-0.25, -0.2},
      {-12.36, -12.4},
      {99.95, 100.0},
      {1.25, 1.2},
      {1.35, 1.4},
      {0.0, 0.0},
      {1e20, 1e20},
      {123456789.96, 123456790.0},
      {1216.0 / 65535, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewMetricValue("m", kGaugeType, {}, c.in)->value(), c.want) << c.in;
  }
  // NaN never equals itself, so EXPECT_EQ cannot be used here.
  EXPECT_TRUE(std::isnan(NewMetricValue("m", kGaugeType, {}, std::nan(""))->value()));
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(NewMetricValue("m", kGaugeType, {}, -inf)->value(), -inf);
  // Multiplying this value by ten would overflow to infinity.
  EXPECT_EQ(RoundOneDecimal(std::numeric_limits<double>::max()),
            std::numeric_limits<double>::max());
}

TEST(NewMetricValueTest, SetsNameTypeAndJoinedTagsOnly) {
  auto v = NewMetricValue("sys.host.disk.df.used", kGaugeType, {"dev=sda", "mount=/"}, 1.04);
  EXPECT_EQ(v->metric(), "sys.host.disk.df.used");
  EXPECT_EQ(v->metrictype(), "gauge");
  EXPECT_EQ(v->tags(), "dev=sda,mount=/");
  EXPECT_EQ(v->value(), 1.0);
  // The fields the builder is not given stay at their defaults.
  EXPECT_EQ(v->endpoint(), "");
  EXPECT_EQ(v->timestamp(), 0);
  EXPECT_EQ(v->frequency(), 0);
  EXPECT_EQ(NewMetricValue("m", "gauge", {}, 1)->tags(), "");
  EXPECT_EQ(NewMetricValue("m", "gauge", std::vector<std::string>{"a=1"}, 1)->tags(), "a=1");
}

TEST(CatalogueTest, JsonFormHasTheTenCategoriesSortedWithRecordsInOrder) {
  // The ordered variant keeps the document's key order; plain nlohmann::json sorts keys itself and
  // would hide a wrong order.
  auto j = nlohmann::ordered_json::parse(MetricOverviewJson());
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "disk", "io", "kernel_log", "load", "memory",
                                            "net", "process", "self_monitor", "socket"}));
  // Indexing a missing key here inserts null, so only the key comparison above proves that these
  // categories are present.
  for (const char* empty : {"net", "memory", "socket", "kernel_log", "self_monitor"}) {
    EXPECT_TRUE(j[empty].is_null()) << empty;
  }
  EXPECT_EQ(j["cpu"].size(), 14u);
  EXPECT_EQ(j["disk"].size(), 9u);
  EXPECT_EQ(j["io"].size(), 8u);
  EXPECT_EQ(j["load"].size(), 3u);
  ASSERT_EQ(j["process"].size(), 10u);
  // Comparing the dumped text also fixes the order of the fields.
  EXPECT_EQ(j["process"][0].dump(), R"({"Name":"sys.host.process.etime","NameCHN":"进程运行时间",)"
                                    R"("Annotation":"process execute time"})");
  EXPECT_EQ(j["process"][9]["Name"], "sys.host.process.count.status.z");
  EXPECT_EQ(j["cpu"][10]["NameCHN"], "cpu软中断超过%50的核数");
  EXPECT_EQ(j["cpu"][13]["Annotation"], "cpu number(soft_irq > 90)");
  EXPECT_EQ(j["io"][3]["NameCHN"], "磁盘IO耗时占比(描述待准确)");
  EXPECT_EQ(j["io"][4]["Name"], "sys.host.disk.io.await");
  EXPECT_FALSE(j["io"][4]["Annotation"].get<std::string>().empty());
}

TEST(CatalogueTest, OverviewAndNamedRecordsAgree) {
  const auto& o = MetricOverview();
  EXPECT_EQ(o.size(), 10u);
  // A category without records is an empty optional here and null in the JSON.
  EXPECT_FALSE(o.at("memory").has_value());
  EXPECT_EQ(o.at("cpu")->front().Name, CpuUsage.Name);
  EXPECT_EQ(CpuUsage.Name, "sys.host.cpu.usage");
  EXPECT_EQ(ProcTotalCount.Name, "sys.host.process.count");
  EXPECT_EQ(ProcCountUsedPercent.NameCHN, "当前进程数使用率");
}

}  // namespace
}  // namespace agent::collect
