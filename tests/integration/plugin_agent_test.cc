// Plugins in the real agent process: the local back end program answers the plugin list from its
// heartbeat file and serves the scripts over HTTP; the agent downloads and verifies them, runs
// them on their schedules and delivers their values and time-out samples, refuses a script whose
// MD5 does not match, kills a plugin that outlives its limit together with its children, and
// follows a changed list.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "src/common/clock.h"
#include "tests/support/agent_run.h"
#include "tests/support/files.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WaitFor;

// The lower-case hex MD5 of `path`, from md5sum (a tool every host has), so the test does not
// share the agent's own hashing code.
std::string Md5Of(const fs::path& path) {
  std::string cmd = "md5sum '" + path.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[64] = {};
  size_t n = p != nullptr ? fread(buf, 1, 32, p) : 0;
  if (p != nullptr) pclose(p);
  return std::string(buf, n);
}

void WriteScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// True when `pid` no longer runs (gone, or a zombie waiting for its reaper).
bool Ended(int pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class PluginAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::TestZkPort().empty()) GTEST_SKIP() << "AGENT_ZK_PORT is not set: no ZooKeeper";
    run_ = std::make_unique<testing::AgentRun>(agent::testing::AgentBinary(), testing::TestZkPort(),
                                               "plugins");
    served_ = run_->root() / "served";
    plugins_ = run_->root() / "plugins";
    fs::create_directories(served_);
    fs::create_directories(plugins_);
  }
  void TearDown() override {
    if (grandchild_ > 0 && !Ended(grandchild_)) kill(grandchild_, SIGKILL);
  }

  nlohmann::json Item(int64_t id, const std::string& script, const std::string& md5,
                      const std::string& metric, int64_t frequency, int64_t timeout) const {
    return {{"Id", id},
            {"Frequency", frequency},
            {"ScriptName", script},
            {"ScriptMD5", md5},
            {"MetricName", metric},
            {"ReportType", 0},
            {"ScriptTimeout", timeout},
            {"DownloadDomainName", url_}};
  }
  void WriteHbs(const nlohmann::json& items) const {
    // Written aside and renamed, so the back end never reads half a file.
    fs::path tmp = run_->root() / "hbs.json.tmp";
    std::ofstream(tmp) << nlohmann::json{{"MonitorItems", items}}.dump(2);
    fs::rename(tmp, run_->root() / "hbs.json");
  }

  // The samples delivered so far whose Metric is `metric`.
  std::vector<nlohmann::json> Samples(const std::string& metric) const {
    std::vector<nlohmann::json> out;
    for (const auto& u : run_->Updates()) {
      if (u.refused) continue;
      for (const auto& v : u.request.value("MetricValues", nlohmann::json::array())) {
        if (v.value("Metric", "") == metric) out.push_back(v);
      }
    }
    return out;
  }
  std::vector<nlohmann::json> TimeoutSamples(const std::string& metricName) const {
    std::vector<nlohmann::json> out;
    for (const auto& v : Samples("sys.host.plugin.timeout")) {
      if (v.value("Tags", "") == "plugin=" + metricName) out.push_back(v);
    }
    return out;
  }
  std::string Log() const { return testing::ReadFilesIn((run_->root() / "log").string()); }

  // Starts the back end with an empty plugin list, serving the scripts of `served_`; sets `url_`.
  void StartServing() {
    const fs::path urlFile = run_->root() / "plugins.url";
    WriteHbs(nlohmann::json::array());
    ASSERT_TRUE(
        run_->StartBackend({"--hbs-file", (run_->root() / "hbs.json").string(), "--plugin-dir",
                            served_.string(), "--plugin-url-file", urlFile.string()}));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(urlFile) && fs::file_size(urlFile) > 0; }, 10s));
    url_ = testing::ReadFile(urlFile.string());
    while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
    ASSERT_EQ(url_.back(), '/') << url_;
  }

  std::unique_ptr<testing::AgentRun> run_;
  fs::path served_;
  fs::path plugins_;
  std::string url_;
  int grandchild_ = 0;
};

TEST_F(PluginAgentTest, DownloadsVerifiesRunsDeliversKillsAndFollowsTheList) {
  // A numeric plugin (keys in any case), one that outlives its limit with a child of its own, and
  // one whose listed MD5 does not match what the server holds.
  WriteScript(served_ / "value.sh",
              "echo '[{\"metric\":\"ignored\",\"VALUE\":7.5,\"tags\":\"k=v\"},"
              "{\"Metric\":\"other\",\"Value\":2,\"Timestamp\":1}]'\n");
  const fs::path pidFile = run_->root() / "grandchild.pid";
  WriteScript(served_ / "slow.sh",
              "sleep 300 &\necho $! > '" + pidFile.string() + "'\nsleep 300\n");
  WriteScript(served_ / "bad.sh", "echo '[]'\n");
  std::ofstream(plugins_ / "old.txt") << "left by an earlier plugin\n";

  ASSERT_NO_FATAL_FAILURE(StartServing());

  WriteHbs(nlohmann::json::array(
      {Item(1, "value.sh", Md5Of(served_ / "value.sh"), "test.plugin.value", 1, 5),
       Item(2, "slow.sh", Md5Of(served_ / "slow.sh"), "test.slow", 2, 1),
       Item(3, "bad.sh", "0123456789abcdef0123456789abcdef", "test.bad", 1, 5)}));

  auto cfg = run_->BaseConfig(60);
  cfg["heartbeat"]["interval"] = 1;
  cfg["plugin"] = {{"dir", plugins_.string() + "/"}};
  run_->WriteConfig(cfg);
  ASSERT_TRUE(run_->StartAgent());

  // Downloaded, run and delivered under the item's metric name with the agent's address.
  ASSERT_TRUE(WaitFor([&] { return Samples("test.plugin.value").size() >= 2; }, 30s)) << Log();
  auto values = Samples("test.plugin.value");
  EXPECT_EQ(values[0].value("Value", 0.0), 7.5);
  EXPECT_EQ(values[0].value("Tags", ""), "k=v");
  EXPECT_EQ(values[0].value("Endpoint", ""), "127.0.0.1");
  EXPECT_EQ(values[0].value("Frequency", 0), 1);
  EXPECT_EQ(values[1].value("Value", 0.0), 2.0);
  EXPECT_GT(values[1].value("Timestamp", int64_t{0}), 1)
      << "the time of decoding, not the plugin's";
  EXPECT_TRUE(WaitFor([&] { return !TimeoutSamples("test.plugin.value").empty(); }, 10s));
  EXPECT_EQ(TimeoutSamples("test.plugin.value")[0].value("Value", 0.0), 1.0);
  EXPECT_TRUE(fs::exists(plugins_ / "value.sh"));

  // The slow plugin is killed at its limit with its child, and its time-out sample says 0.
  ASSERT_TRUE(WaitFor([&] { return !TimeoutSamples("test.slow").empty(); }, 30s)) << Log();
  EXPECT_EQ(TimeoutSamples("test.slow")[0].value("Value", 0.0), 0.0);
  ASSERT_TRUE(fs::exists(pidFile));
  grandchild_ = std::stoi(testing::ReadFile(pidFile.string()));
  EXPECT_TRUE(WaitFor([&] { return Ended(grandchild_); }, 5s))
      << "the plugin's own child outlived the kill";
  EXPECT_THAT(Log(), ::testing::HasSubstr("[plugins][PluginRun] exec plugin:" +
                                          (plugins_ / "slow.sh").string() + " timeout, killed"));

  // The mismatching script is refused and never written; the stray file was swept.
  EXPECT_TRUE(WaitFor([&] { return Log().find("bad.sh failed:") != std::string::npos; }, 10s));
  EXPECT_FALSE(fs::exists(plugins_ / "bad.sh"));
  EXPECT_TRUE(Samples("test.bad").empty());
  EXPECT_FALSE(fs::exists(plugins_ / "old.txt"));

  // A changed list is followed within a synchronisation interval: the value plugin leaves, its
  // file is swept, and its samples stop.
  WriteHbs(
      nlohmann::json::array({Item(2, "slow.sh", Md5Of(served_ / "slow.sh"), "test.slow", 2, 1)}));
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(plugins_ / "value.sh"); }, 15s));
  const int64_t removed = common::NowUnix();
  // Three of its former periods, and the batch period for what they would have made. Values made
  // before the removal may still arrive (they wait for the next batch), so runs are told by the
  // time their output was read: at most a run under way ends after the removal.
  std::this_thread::sleep_for(4s);
  std::vector<int64_t> late;
  for (const auto& v : Samples("test.plugin.value")) {
    const int64_t ts = v.value("Timestamp", int64_t{0});
    if (ts > removed + 1) late.push_back(ts);
  }
  EXPECT_TRUE(late.empty()) << "runs after the removal at " << removed << ": "
                            << ::testing::PrintToString(late);
  ASSERT_TRUE(run_->StopAgent());
}

// A plugin run under way when the agent stops ends with the agent, its own child included, also
// for an agent started by hand, where no service manager ends what the agent leaves behind.
TEST_F(PluginAgentTest, StopEndsThePluginRunsUnderWay) {
  const fs::path pidFile = run_->root() / "run.pids";
  WriteScript(served_ / "long.sh", "sleep 300 &\necho $$ $! > '" + pidFile.string() +
                                       ".tmp'\nmv '" + pidFile.string() + ".tmp' '" +
                                       pidFile.string() + "'\nsleep 300\n");
  ASSERT_NO_FATAL_FAILURE(StartServing());
  WriteHbs(
      nlohmann::json::array({Item(1, "long.sh", Md5Of(served_ / "long.sh"), "test.long", 1, 600)}));
  auto cfg = run_->BaseConfig(60);
  cfg["heartbeat"]["interval"] = 1;
  cfg["plugin"] = {{"dir", plugins_.string() + "/"}};
  run_->WriteConfig(cfg);
  ASSERT_TRUE(run_->StartAgent());

  ASSERT_TRUE(WaitFor([&] { return fs::exists(pidFile); }, 30s)) << Log();
  int script = 0;
  std::istringstream(testing::ReadFile(pidFile.string())) >> script >> grandchild_;
  ASSERT_GT(script, 0);
  ASSERT_GT(grandchild_, 0);
  ASSERT_FALSE(Ended(script));

  ASSERT_TRUE(run_->StopAgent(SIGTERM));
  EXPECT_TRUE(WaitFor([&] { return Ended(script) && Ended(grandchild_); }, 5s))
      << "the plugin's process group outlived the agent";
  if (!Ended(script)) kill(-script, SIGKILL);
  EXPECT_THAT(Log(), ::testing::HasSubstr("running child process groups"));
}

}  // namespace
}  // namespace agent
