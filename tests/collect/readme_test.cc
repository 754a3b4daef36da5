// The README's reference tables stay true: the configuration table covers every setting (and
// every key of the example etc/cfg.json), and the metric table lists exactly the metrics the
// catalogue and the collectors send, with the tags the golden run receives.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/collect/catalogue.h"
#include "src/core/config.h"
#include "tests/support/files.h"

namespace agent {
namespace {

using ::testing::IsEmpty;
namespace fs = std::filesystem;

const fs::path kRoot = fs::path(agent::testing::FixturesDir()) / ".." / "..";

// The rows of the first table under the heading "## <heading>": first cell's backticked name ->
// the row's cells.
std::map<std::string, std::vector<std::string>> tableRows(const std::string& heading) {
  std::istringstream in(testing::ReadFile((kRoot / "README.md").string()));
  std::map<std::string, std::vector<std::string>> rows;
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      if (inSection) break;
      inSection = line == "## " + heading;
      continue;
    }
    if (!inSection || line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '|' && line[i - 1] != '\\') {
        cells.push_back(cell);
        cell.clear();
      } else {
        cell += line[i];
      }
    }
    std::string name = cells.empty() ? "" : cells[0];
    name.erase(0, name.find('`') + 1);
    name.erase(name.find('`'));
    rows[name] = cells;
  }
  return rows;
}

// The backticked words of `text` before any "(".
std::set<std::string> backticked(std::string text) {
  text = text.substr(0, text.find('('));
  std::set<std::string> out;
  static const std::regex word("`([^`]+)`");
  for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it) {
    out.insert((*it)[1]);
  }
  return out;
}

// Whether `key` or one of its dotted ancestors is a row.
bool covered(const std::map<std::string, std::vector<std::string>>& rows, std::string key) {
  for (;;) {
    if (rows.count(key)) return true;
    size_t dot = key.rfind('.');
    if (dot == std::string::npos) return false;
    key.erase(dot);
  }
}

void leafKeys(const nlohmann::json& j, const std::string& prefix, std::vector<std::string>* out) {
  if (!j.is_object()) {
    out->push_back(prefix);
    return;
  }
  for (const auto& [k, v] : j.items()) leafKeys(v, prefix.empty() ? k : prefix + "." + k, out);
}

TEST(ReadmeTest, ConfigurationTableCoversEverySettingAndTheExample) {
  const auto rows = tableRows("Configuration");
  ASSERT_GT(rows.size(), 10u) << "no configuration table found in README.md";

  std::vector<std::string> exampleKeys;
  leafKeys(nlohmann::json::parse(testing::ReadFile((kRoot / "etc" / "cfg.json").string())), "",
           &exampleKeys);
  std::vector<std::string> missing;
  for (const auto& k : exampleKeys) {
    if (!covered(rows, k)) missing.push_back(k);
  }
  for (const auto& f : core::ConfigFields()) {
    if (!covered(rows, f.name())) missing.push_back(f.name());
  }
  EXPECT_THAT(missing, IsEmpty())
      << "etc/cfg.json or the settings hold keys the README table lacks";

  // And no row describes a setting that does not exist.
  std::vector<std::string> unknown;
  for (const auto& [name, cells] : rows) {
    bool real = false;
    for (const auto& f : core::ConfigFields()) {
      real = real || f.name() == name || f.name().rfind(name + ".", 0) == 0;
    }
    if (!real) unknown.push_back(name);
  }
  EXPECT_THAT(unknown, IsEmpty());
}

// Every setting with a range shows exactly that range in its row's Type column.
TEST(ReadmeTest, ConfigurationTableShowsEveryRange) {
  const auto rows = tableRows("Configuration");
  for (const auto& f : core::ConfigFields()) {
    if (!f.range().has_value()) continue;
    SCOPED_TRACE(f.name());
    auto row = rows.find(f.name());
    ASSERT_NE(row, rows.end());
    ASSERT_GE(row->second.size(), 2u);
    EXPECT_THAT(row->second[1], ::testing::HasSubstr(std::to_string(f.range()->min) + " .. " +
                                                     std::to_string(f.range()->max)));
  }
}

TEST(ReadmeTest, MetricTableListsWhatTheCatalogueAndCollectorsSend) {
  const auto rows = tableRows("Metrics it sends");
  ASSERT_GT(rows.size(), 10u) << "no metric table found in README.md";

  // What is sent: the catalogue's names and every metric name written in the collectors' and
  // plugin runner's sources.
  std::set<std::string> sent;
  for (const auto& [category, records] : collect::MetricOverview()) {
    if (records) {
      for (const auto& m : *records) sent.insert(std::string(m.Name));
    }
  }
  static const std::regex literal("\"(sys\\.host\\.[a-z0-9_.]+)\"");
  for (const char* dir : {"src/collect", "src/plugins"}) {
    if (!fs::exists(kRoot / dir)) continue;
    for (const auto& e : fs::directory_iterator(kRoot / dir)) {
      std::string text = testing::ReadFile(e.path().string());
      for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) {
        sent.insert((*it)[1]);
      }
    }
  }
  std::vector<std::string> missing, extra;
  for (const auto& m : sent) {
    if (!rows.count(m)) missing.push_back(m);
  }
  for (const auto& [m, cells] : rows) {
    if (!sent.count(m)) extra.push_back(m);
  }
  EXPECT_THAT(missing, IsEmpty()) << "metrics sent but not in the README table";
  EXPECT_THAT(extra, IsEmpty()) << "README rows for metrics nothing sends";

  // The tags of every sample of the golden run are the ones the table names.
  std::istringstream golden(
      testing::ReadFile(agent::testing::Fixture("golden_host/samples.golden")));
  std::string line;
  size_t checked = 0;
  while (std::getline(golden, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string metric, tags;
    fields >> metric >> tags;
    std::set<std::string> keys;
    std::istringstream items(tags.substr(tags.find('=') + 1));
    for (std::string item; std::getline(items, item, ',');)
      keys.insert(item.substr(0, item.find('=')));
    auto row = rows.find(metric);
    ASSERT_NE(row, rows.end()) << metric;
    ASSERT_GE(row->second.size(), 3u) << metric;
    EXPECT_EQ(backticked(row->second[2]), keys) << metric;
    ++checked;
  }
  EXPECT_GT(checked, 50u);
}

}  // namespace
}  // namespace agent
