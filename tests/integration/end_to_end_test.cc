// The agent's main job as a whole: the real agent process, the local back end program registered
// in a real ZooKeeper, and the agent finding the transfer service only through ZooKeeper. Samples
// of the built collectors arrive stamped; values refused during an outage are spilled and arrive
// after it; values pending at a termination signal are spilled and arrive after a restart; the
// spill directory empties.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_run.h"
#include "tests/support/files.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::WaitFor;

// Sample identity across resends: the same sample keeps all of these.
std::string keyOf(const nlohmann::json& v) {
  return v.value("Metric", "") + "|" + v.value("Tags", "") + "|" + v.value("Endpoint", "") + "|" +
         std::to_string(v.value("Timestamp", int64_t{0}));
}

struct Received {
  std::set<std::string> accepted;
  std::set<std::string> refused;
  std::vector<nlohmann::json> acceptedValues;
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::TestZkPort().empty()) GTEST_SKIP() << "AGENT_ZK_PORT is not set: no ZooKeeper";
    run_ = std::make_unique<testing::AgentRun>(
        agent::testing::AgentBinary(), testing::TestZkPort(),
        std::string("e2e-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    run_->WriteConfig(run_->BaseConfig(2));
  }

  void TearDown() override { run_.reset(); }

  void startBackend() { ASSERT_TRUE(run_->StartBackend()); }

  void startAgent() {
    // Retry pauses of 20 ms per second keep the outage short; the retry logic is unchanged.
    ASSERT_TRUE(run_->StartAgent({{"AGENT_BUFFER_PAUSE_UNIT_MS", "20"}}));
  }

  void stopAgent(int sig = SIGTERM) { ASSERT_TRUE(run_->StopAgent(sig)); }

  Received received() {
    Received r;
    for (const testing::UpdateRequest& u : run_->Updates()) {
      for (const auto& v : u.request.value("MetricValues", nlohmann::json::array())) {
        (u.refused ? r.refused : r.accepted).insert(keyOf(v));
        if (!u.refused) r.acceptedValues.push_back(v);
      }
    }
    return r;
  }

  fs::path spillDir() const { return run_->SpillDir(); }

  // Every sample in the spill files now.
  std::set<std::string> spilled() {
    std::set<std::string> out;
    if (!fs::exists(spillDir())) return out;
    for (auto& e : fs::directory_iterator(spillDir())) {
      std::ifstream in(e.path());
      std::string line;
      while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.is_object()) out.insert(keyOf(j));
      }
    }
    return out;
  }

  size_t spillFiles() {
    if (!fs::exists(spillDir())) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(spillDir()), {}));
  }

  // Waits until every sample of `must` was accepted by the back end and the spill directory is
  // empty; reports what is missing otherwise.
  void expectAllDelivered(const std::set<std::string>& must, std::chrono::seconds limit) {
    std::vector<std::string> missing;
    bool ok = WaitFor(
        [&] {
          Received r = received();
          missing.clear();
          for (const auto& k : must) {
            if (!r.accepted.count(k)) missing.push_back(k);
          }
          return missing.empty() && spillFiles() == 0;
        },
        limit);
    EXPECT_TRUE(ok) << missing.size() << " of " << must.size() << " samples never arrived, e.g. "
                    << (missing.empty() ? "-" : missing.front())
                    << "; spill files left: " << spillFiles();
  }

  void toggleRefusal() { ::kill(run_->backend().pid(), SIGUSR1); }

  testing::Subprocess& agent() { return run_->agent(); }

  std::unique_ptr<testing::AgentRun> run_;
};

TEST_F(EndToEndTest, OutageAndRestartLoseNoSample) {
  startBackend();
  const int64_t t0 = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  startAgent();

  // Samples of the built collectors arrive, found through ZooKeeper, stamped by the agent.
  ASSERT_TRUE(WaitFor([&] { return received().acceptedValues.size() >= 3; }, 30s))
      << "no samples arrived; agent output:\n"
      << agent().Stdout();
  {
    Received r = received();
    for (const auto& v : r.acceptedValues) {
      SCOPED_TRACE(v.dump());
      EXPECT_EQ(v.value("Metric", "").rfind("sys.host.", 0), 0u);
      EXPECT_EQ(v.value("Endpoint", ""), "127.0.0.1");
      EXPECT_GE(v.value("Timestamp", int64_t{0}), t0 - 1);
      EXPECT_LE(v.value("Timestamp", int64_t{0}), t0 + 120);
      EXPECT_EQ(v.value("Frequency", int64_t{0}), 2);
    }
  }

  // An outage: refused batches are spilled.
  toggleRefusal();
  ASSERT_TRUE(WaitFor([&] { return spillFiles() > 0; }, 30s)) << "no spill file appeared";
  ASSERT_TRUE(WaitFor([&] { return received().refused.size() >= 10; }, 30s));
  std::this_thread::sleep_for(3s);
  toggleRefusal();
  // After it, every refused sample arrives (duplicates allowed) and the spill files are gone.
  expectAllDelivered(received().refused, 120s);

  // A second outage ended by an interrupt: what was pending is spilled at exit...
  toggleRefusal();
  ASSERT_TRUE(WaitFor([&] { return received().refused.size() > 0 && spillFiles() > 0; }, 30s));
  std::this_thread::sleep_for(2s);
  stopAgent(SIGINT);
  std::set<std::string> must = spilled();
  for (const auto& k : received().refused) must.insert(k);
  ASSERT_FALSE(spilled().empty());

  // ...and replayed by the next run once the back end is back.
  toggleRefusal();
  startAgent();
  expectAllDelivered(must, 120s);
  stopAgent();
}

}  // namespace
}  // namespace agent
