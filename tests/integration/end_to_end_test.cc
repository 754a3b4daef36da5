// The agent's main job as a whole: the real agent process, the local back end program registered
// in a real ZooKeeper, and the agent finding the transfer service only through ZooKeeper. Samples
// of the built collectors arrive stamped; values refused during an outage are spilled and arrive
// after it; values pending at a termination signal are spilled and arrive after a restart; the
// spill directory empties.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/subprocess.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

// The whole-process checks read files the agent and the back end write; 200 ms between looks.
bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  return testing::Eventually(cond, limit, 200ms);
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zk = std::getenv("AGENT_ZK_PORT");
    if (zk == nullptr || *zk == '\0') GTEST_SKIP() << "AGENT_ZK_PORT is not set: no ZooKeeper";
    zkPort_ = zk;
    backendBin_ = fs::path(AGENT_BINARY).parent_path().parent_path() / "tools" / "local_backend" /
                  "local-backend";
    ASSERT_TRUE(fs::exists(backendBin_)) << backendBin_ << " is not built";
    tmp_ = std::make_unique<testing::TempDir>("agent-e2e");
    root_ = tmp_->dir();
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "etc");
    fs::create_symlink(AGENT_BINARY, root_ / "bin" / "agent");
    ns_ = "/e2e-" + std::to_string(::getpid());
    writeConfig();
  }

  void TearDown() override {
    agent_.reset();
    backend_.reset();
    // A failed run keeps its tree (configuration, logs, spill files, requests) for inspection.
    if (tmp_ && HasFailure()) tmp_->Keep();
    tmp_.reset();
  }

  void writeConfig() {
    nlohmann::ordered_json c = {
        {"ip", "127.0.0.1"},
        {"zk", "127.0.0.1:" + zkPort_},
        {"heartbeat",
         {{"ns", ns_ + "/heartbeat"},
          {"enabled", false},
          {"interval", 60},
          {"timeout", 2},
          {"alive_interval", 60}}},
        {"transfer",
         {{"addr", ""},
          {"ns", ns_ + "/transfer"},
          {"gray", ""},
          {"enabled", true},
          {"interval", 2},
          {"timeout", 2}}},
        {"interval",
         {{"cpu", 2}, {"net", 2}, {"mem", 2}, {"load", 2}, {"diskio", 2}, {"agent", 2}}},
        {"log",
         {{"logdir", (root_ / "log").string()},
          {"logprefix", "agent"},
          {"logsuffix", ".log"},
          {"logsize", 50},
          {"loglevel", "info"}}},
        {"limit", {{"cpu_disable", true}, {"memory_disable", true}}},
        {"http", {{"enabled", false}, {"listen_port", 0}}},
        {"package", {{"size", 1000}, {"frequency", 1}, {"queuelen", 10000}}},
        {"resend",
         {{"enabled", true},
          {"splittime", 2},
          {"retentiontime", 3600},
          {"datadir", spillDir().string()},
          {"datadirgray", (root_ / "spillgray").string()}}},
    };
    std::ofstream(root_ / "etc" / "cfg.json") << c.dump(2);
  }

  fs::path spillDir() const { return root_ / "spill"; }
  fs::path requests() const { return root_ / "requests.jsonl"; }

  void startBackend() {
    backend_ = std::make_unique<testing::Subprocess>(std::vector<std::string>{
        backendBin_.string(), "--zk", "127.0.0.1:" + zkPort_, "--register", ns_ + "/transfer",
        "--register", ns_ + "/heartbeat", "--out", requests().string()});
    ASSERT_TRUE(backend_->WaitStderr("registered " + ns_ + "/heartbeat", 20s))
        << backend_->Stderr();
  }

  void startAgent() {
    // Retry pauses of 20 ms per second keep the outage short; the retry logic is unchanged.
    agent_ = std::make_unique<testing::Subprocess>(
        std::vector<std::string>{(root_ / "bin" / "agent").string(), "-c",
                                 (root_ / "etc" / "cfg.json").string()},
        root_.string(), std::map<std::string, std::string>{{"AGENT_BUFFER_PAUSE_UNIT_MS", "20"}});
    ASSERT_TRUE(agent_->WaitStdout("[main] start agent success", 30s)) << agent_->Stdout();
  }

  void stopAgent() {
    agent_->Signal(SIGTERM);
    auto status = agent_->Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  }

  Received received() {
    Received r;
    std::ifstream in(requests());
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;  // a line being written right now
      if (j.value("method", "") != "/orbis3.Transfer/Update") continue;
      bool refused = j.value("refused", false);
      for (const auto& v : j["request"].value("MetricValues", nlohmann::json::array())) {
        (refused ? r.refused : r.accepted).insert(keyOf(v));
        if (!refused) r.acceptedValues.push_back(v);
      }
    }
    return r;
  }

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
    bool ok = waitFor(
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

  void toggleRefusal() { ::kill(backend_->pid(), SIGUSR1); }

  std::string zkPort_;
  std::string ns_;
  fs::path backendBin_;
  std::unique_ptr<testing::TempDir> tmp_;
  fs::path root_;  // tmp_'s directory
  std::unique_ptr<testing::Subprocess> backend_;
  std::unique_ptr<testing::Subprocess> agent_;
};

TEST_F(EndToEndTest, OutageAndRestartLoseNoSample) {
  startBackend();
  const int64_t t0 = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  startAgent();

  // Samples of the built collectors arrive, found through ZooKeeper, stamped by the agent.
  ASSERT_TRUE(waitFor([&] { return received().acceptedValues.size() >= 3; }, 30s))
      << "no samples arrived; agent output:\n"
      << agent_->Stdout();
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
  ASSERT_TRUE(waitFor([&] { return spillFiles() > 0; }, 30s)) << "no spill file appeared";
  ASSERT_TRUE(waitFor([&] { return received().refused.size() >= 10; }, 30s));
  std::this_thread::sleep_for(3s);
  toggleRefusal();
  // After it, every refused sample arrives (duplicates allowed) and the spill files are gone.
  expectAllDelivered(received().refused, 120s);

  // A second outage ended by a termination signal: what was pending is spilled at exit...
  toggleRefusal();
  ASSERT_TRUE(waitFor([&] { return received().refused.size() > 0 && spillFiles() > 0; }, 30s));
  std::this_thread::sleep_for(2s);
  stopAgent();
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
