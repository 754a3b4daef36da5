// The real agent with its spill directory on a small file system through a back-end outage: the
// disk fills, batches are held in memory instead of lost, one log line per batch rather than per
// value, and after the outage the held values leave memory, every refused sample arrives and the
// spill directory empties.
// Needs the right to mount a tmpfs (root); skipped otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "tests/support/agent_run.h"
#include "tests/support/files.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::WaitFor;

std::string keyOf(const nlohmann::json& v) {
  return v.value("Metric", "") + "|" + v.value("Tags", "") + "|" + v.value("Endpoint", "") + "|" +
         std::to_string(v.value("Timestamp", int64_t{0}));
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class SpillDiskRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::TestZkPort().empty()) GTEST_SKIP() << "AGENT_ZK_PORT is not set: no ZooKeeper";
    run_ = std::make_unique<testing::AgentRun>(agent::testing::AgentBinary(), testing::TestZkPort(),
                                               "spill-disk");
    run_->WriteConfig(run_->BaseConfig(2));
    fs::create_directories(run_->SpillDir());
    // Room for about three batches of this configuration: the outage fills it within seconds.
    mounted_ =
        ::mount("tmpfs", run_->SpillDir().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=32k") == 0;
    if (!mounted_) GTEST_SKIP() << "mounting a small file system is not allowed here";
  }

  void TearDown() override {
    // Detached at once, even while the agent still holds a file there; the run's tree then goes.
    if (run_ && mounted_) ::umount2(run_->SpillDir().c_str(), MNT_DETACH);
    run_.reset();
  }

  std::string log() const { return testing::ReadFilesIn((run_->root() / "log").string()); }

  size_t spillFiles() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(run_->SpillDir()), {}));
  }

  std::unique_ptr<testing::AgentRun> run_;
  bool mounted_ = false;
};

TEST_F(SpillDiskRunTest, FullSpillDiskDuringAnOutageLosesNoSample) {
  ASSERT_TRUE(run_->StartBackend());
  ASSERT_TRUE(run_->StartAgent({{"AGENT_BUFFER_PAUSE_UNIT_MS", "20"}}));
  ASSERT_TRUE(WaitFor([&] { return !run_->Updates().empty(); }, 30s));

  ::kill(run_->backend().pid(), SIGUSR1);  // the outage begins
  // The outage goes on with the disk full until a second batch has been held.
  ASSERT_TRUE(WaitFor([&] { return count(log(), "values held in memory") >= 2; }, 90s))
      << "the spill disk never filled";
  ::kill(run_->backend().pid(), SIGUSR1);

  std::set<std::string> refused;
  for (const auto& u : run_->Updates()) {
    if (!u.refused) continue;
    for (const auto& v : u.request.value("MetricValues", nlohmann::json::array())) {
      refused.insert(keyOf(v));
    }
  }
  ASSERT_FALSE(refused.empty());
  size_t missing = 0;
  const bool done = WaitFor(
      [&] {
        std::set<std::string> accepted;
        for (const auto& u : run_->Updates()) {
          if (u.refused) continue;
          for (const auto& v : u.request.value("MetricValues", nlohmann::json::array())) {
            accepted.insert(keyOf(v));
          }
        }
        missing = 0;
        for (const auto& k : refused) missing += accepted.count(k) == 0 ? 1 : 0;
        return missing == 0 && spillFiles() == 0;
      },
      180s);
  EXPECT_TRUE(done) << missing << " of " << refused.size()
                    << " refused samples never arrived; spill files left: " << spillFiles();

  const std::string text = log();
  EXPECT_EQ(count(text, " values lost"), 0u);
  EXPECT_LE(count(text, "[cache][storeThroughBuff] Write data: "),
            count(text, "[cache][sendData] spill failed, "))
      << "a write error is logged once per batch, not once per value";
  // The held values left memory: written once replay freed space, or sent with the first batch
  // the service took while the disk was still full (whichever came first).
  EXPECT_GT(count(text, " held values written to the spill files of ") +
                count(text, " held values sent to the transfer service"),
            0u);
  ASSERT_TRUE(run_->StopAgent());
}

}  // namespace
}  // namespace agent
