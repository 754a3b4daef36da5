// The real agent killed with SIGKILL again and again while it replays a spill file: after each
// restart the replay goes on after the last batch the transfer service took, so every value of the
// file arrives exactly once. Each kill comes while the service refuses the next batch, that is
// after the agent recorded the batches delivered before it.
// REPLAY_KILLS and REPLAY_VALUES change the number of kills (3) and of values in the file (10,000),
// for the benchmark figures in bench/README.md.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "tests/support/agent_run.h"
#include "tests/support/files.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::WaitFor;

constexpr char kProbe[] = "replay.probe";

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

class ReplayKillRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::TestZkPort().empty()) GTEST_SKIP() << "AGENT_ZK_PORT is not set: no ZooKeeper";
    run_ = std::make_unique<testing::AgentRun>(agent::testing::AgentBinary(), testing::TestZkPort(),
                                               "replay-kill");
    run_->WriteConfig(run_->BaseConfig(10));
  }

  // Writes a spill file of `n` probe values, each told apart by its tag, old enough to be replayed
  // at once.
  fs::path writeSpillFile(int n) {
    fs::create_directories(run_->SpillDir());
    const int64_t created = static_cast<int64_t>(::time(nullptr)) - 60;
    const fs::path path = run_->SpillDir() / std::to_string(created);
    std::ofstream out(path);
    for (int i = 0; i < n; ++i) {
      out << R"({"Metric":")" << kProbe << R"(","Endpoint":"127.0.0.1","Tags":"i=)" << i
          << R"(","Value":)" << i << R"(,"Timestamp":)" << created << "}\n";
    }
    return path;
  }

  // Probe values the back end took (its answered calls only), by tag -> times received.
  std::map<std::string, int> delivered(bool* refusedProbe = nullptr) const {
    std::map<std::string, int> out;
    for (const auto& u : run_->Updates()) {
      for (const auto& v : u.request.value("MetricValues", nlohmann::json::array())) {
        if (v.value("Metric", "") != kProbe) continue;
        if (u.refused) {
          if (refusedProbe != nullptr) *refusedProbe = true;
        } else {
          ++out[v.value("Tags", "")];
        }
      }
    }
    return out;
  }

  static int64_t total(const std::map<std::string, int>& m) {
    int64_t n = 0;
    for (const auto& [tag, times] : m) n += times;
    return n;
  }

  std::unique_ptr<testing::AgentRun> run_;
};

TEST_F(ReplayKillRunTest, EveryValueArrivesOnceThroughKillsDuringTheReplay) {
  const int kills = envInt("REPLAY_KILLS", 3);
  const int values = envInt("REPLAY_VALUES", 10000);
  const fs::path file = writeSpillFile(values);
  ASSERT_TRUE(run_->StartBackend());
  const std::map<std::string, std::string> env = {{"AGENT_BUFFER_PAUSE_UNIT_MS", "50"}};
  ASSERT_TRUE(run_->StartAgent(env));

  int done = 0;
  for (; done < kills; ++done) {
    // Some more of the file arrives; then the service refuses, and once a probe batch has been
    // refused the agent is killed.
    const int64_t before = total(delivered());
    ASSERT_TRUE(WaitFor([&] { return total(delivered()) > before; }, 60s)) << "kill " << done;
    if (total(delivered()) >= values) break;  // the file was through before this kill
    ::kill(run_->backend().pid(), SIGUSR1);
    bool refused = false;
    ASSERT_TRUE(WaitFor(
        [&] {
          refused = false;
          delivered(&refused);
          return refused;
        },
        60s));
    run_->agent().Signal(SIGKILL);
    ASSERT_TRUE(run_->agent().Wait(10s).has_value());
    ::kill(run_->backend().pid(), SIGUSR1);
    ASSERT_TRUE(run_->StartAgent(env));
  }
  EXPECT_EQ(done, kills) << "the replay ended before every kill was made: more values needed";

  // The file is removed once its last batch was delivered: nothing of it comes after that.
  std::map<std::string, int> got;
  const bool complete = WaitFor(
      [&] {
        got = delivered();
        return static_cast<int>(got.size()) == values && !fs::exists(file);
      },
      300s);
  got = delivered();
  const int64_t duplicates = total(got) - static_cast<int64_t>(got.size());
  std::cout << "replay through " << done << " kills: " << values << " values in the file, "
            << total(got) << " delivered, " << got.size() << " distinct, " << duplicates
            << " duplicates\n";
  EXPECT_TRUE(complete) << got.size() << " of " << values << " values arrived";
  EXPECT_EQ(duplicates, 0);
  ASSERT_TRUE(run_->StopAgent());
}

}  // namespace
}  // namespace agent
