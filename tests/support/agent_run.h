// One whole-process run of the agent for integration tests: a temporary install tree
// (root/bin/agent linked to the built binary, root/etc/cfg.json), the local back end program
// registered in the test ZooKeeper under service paths of the run's own, the agent started in
// that tree, and what the back end received read back from its request file.
// Not thread-safe: one test thread drives a run.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/subprocess.h"

namespace agent::testing {

// Polls `cond` every 200 ms until it holds or `limit` passes; the result of the last check.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);

// The port of the test ZooKeeper (AGENT_ZK_PORT), or "" when the suite runs without one.
std::string TestZkPort();

// One transfer request the back end answered, in arrival order.
struct UpdateRequest {
  bool refused = false;    // answered with an error because the back end was refusing
  nlohmann::json request;  // the request in its JSON form ("MetricValues": [...], ...)
};

class AgentRun {
 public:
  // A fresh tree under the temporary directory named after `tag` and this process. The local back
  // end program is expected beside the agent's build folder.
  AgentRun(const std::string& agentBinary, std::string zkPort, const std::string& tag);
  // Kills what still runs; removes the tree unless the current test has failed (it is kept for
  // a look at the logs).
  ~AgentRun();
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path SpillDir() const { return root_ / "spill"; }
  std::filesystem::path RequestsFile() const { return root_ / "requests.jsonl"; }

  // The configuration the whole-process tests start from: loopback host address, the test
  // ZooKeeper and the run's service paths, transfer on with every group period `period` seconds,
  // batches sent every second, log and spill folders in the tree, no HTTP, no self-limits.
  nlohmann::ordered_json BaseConfig(int period) const;
  // Writes root/etc/cfg.json.
  void WriteConfig(const nlohmann::ordered_json& cfg) const;

  // Starts the back end (with `extraArgs` after the run's own) and waits until both service paths
  // are registered.
  ::testing::AssertionResult StartBackend(const std::vector<std::string>& extraArgs = {});
  // Starts the agent in the tree with `env` added to its environment and waits for its start
  // announcement.
  ::testing::AssertionResult StartAgent(const std::map<std::string, std::string>& env = {});
  // SIGTERM, then waits for an exit with status 0.
  ::testing::AssertionResult StopAgent(int sig = SIGTERM);

  Subprocess& agent() { return *agent_; }
  Subprocess& backend() { return *backend_; }

  // Every transfer request written to the request file so far; a line being written is skipped.
  std::vector<UpdateRequest> Updates() const;

 private:
  std::string zkPort_;
  std::string ns_;
  std::filesystem::path agentBin_;
  std::filesystem::path backendBin_;
  std::filesystem::path root_;
  std::unique_ptr<Subprocess> backend_;
  std::unique_ptr<Subprocess> agent_;
};

}  // namespace agent::testing
