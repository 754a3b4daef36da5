/*
 * Builds a throwaway install tree and runs two child processes for it, the back end and the agent,
 * which tests observe through their output and the request file. A test writes the configuration
 * and starts the back end before the agent, then polls Updates() for what arrived. The service
 * prefix ns_ ties the two together: the back end registers under it, and the configuration sends
 * the agent to the same paths. The process id in ns_ and root_ keeps test processes running side
 * by side apart.
 */
#include "tests/support/agent_run.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace agent::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(200ms);
  }
  // One more check after the deadline, so a condition that came true during the last sleep still
  // counts, and a zero limit still gets one check.
  return cond();
}

std::string TestZkPort() {
  const char* zk = std::getenv("AGENT_ZK_PORT");
  // An unset variable comes back as null, from which a std::string must not be built.
  return zk == nullptr ? std::string() : std::string(zk);
}

AgentRun::AgentRun(const std::string& agentBinary, std::string zkPort, const std::string& tag)
    : zkPort_(std::move(zkPort)),
      ns_("/" + tag + "-" + std::to_string(::getpid())),
      agentBin_(agentBinary) {
  // The two parent_path() calls drop the binary's name and its folder: /b/agent/agent leads to
  // /b/tools/local_backend/local-backend.
  backendBin_ = agentBin_.parent_path().parent_path() / "tools" / "local_backend" / "local-backend";
  root_ = fs::temp_directory_path() / ("agent-" + tag + "-" + std::to_string(::getpid()));
  // Process ids are reused and failed runs keep their tree, so an old one may sit at this path;
  // its request file would otherwise mix into Updates(), and the symlink below would fail on an
  // existing name.
  fs::remove_all(root_);
  fs::create_directories(root_ / "bin");
  fs::create_directories(root_ / "etc");
  fs::create_symlink(agentBin_, root_ / "bin" / "agent");
}

AgentRun::~AgentRun() {
  // Both processes must be gone before the tree they write to is removed; the agent goes first,
  // while its back end is still up.
  agent_.reset();
  backend_.reset();
  // There is no current test outside a running one, for instance in suite teardown; the tree is
  // then removed.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr || !test->result()->Failed()) fs::remove_all(root_);
}

nlohmann::ordered_json AgentRun::BaseConfig(int period) const {
  // The JSON library turns a braced list into an object when each element is a pair that starts
  // with a string, so every entry here has to keep that shape.
  return {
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
        {"interval", period},
        {"timeout", 2}}},
      {"interval",
       {{"cpu", period},
        {"net", period},
        {"mem", period},
        {"load", period},
        {"diskio", period},
        {"agent", period}}},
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
        {"datadir", SpillDir().string()},
        {"datadirgray", (root_ / "spillgray").string()}}},
  };
}

void AgentRun::WriteConfig(const nlohmann::ordered_json& cfg) const {
  // The temporary stream is flushed and closed at the end of this statement, so an agent started
  // next reads the complete file.
  std::ofstream(root_ / "etc" / "cfg.json") << cfg.dump(2);
}

::testing::AssertionResult AgentRun::StartBackend(const std::vector<std::string>& extraArgs) {
  if (!fs::exists(backendBin_)) {
    return ::testing::AssertionFailure() << backendBin_ << " is not built";
  }
  std::vector<std::string> argv{
      backendBin_.string(),   "--zk",       "127.0.0.1:" + zkPort_, "--register",
      ns_ + "/transfer",      "--register", ns_ + "/heartbeat",     "--out",
      RequestsFile().string()};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  backend_ = std::make_unique<Subprocess>(argv);
  // Heartbeat is the second --register argument, so its line stands for both paths only while the
  // back end registers them in argument order.
  if (!backend_->WaitStderr("registered " + ns_ + "/heartbeat", 20s)) {
    return ::testing::AssertionFailure() << "the back end did not register:\n"
                                         << backend_->Stderr();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult AgentRun::StartAgent(const std::map<std::string, std::string>& env) {
  agent_ = std::make_unique<Subprocess>(
      std::vector<std::string>{(root_ / "bin" / "agent").string(), "-c",
                               (root_ / "etc" / "cfg.json").string()},
      root_.string(), env);
  if (!agent_->WaitStdout("[main] start agent success", 30s)) {
    return ::testing::AssertionFailure() << "the agent did not start:\n" << agent_->Stdout();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult AgentRun::StopAgent(int sig) {
  // StartAgent must have run before, as agent_ is dereferenced without a check.
  agent_->Signal(sig);
  auto status = agent_->Wait(20s);
  if (!status.has_value()) return ::testing::AssertionFailure() << "the agent did not stop";
  if (*status != 0) return ::testing::AssertionFailure() << "the agent exited with " << *status;
  return ::testing::AssertionSuccess();
}

std::vector<UpdateRequest> AgentRun::Updates() const {
  std::vector<UpdateRequest> out;
  std::ifstream in(RequestsFile());
  std::string line;
  while (std::getline(in, line)) {
    // The false turns parse exceptions off, so a malformed line gives a discarded value instead of
    // ending the read.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;  // a line being written right now
    if (j.value("method", "") != "/orbis3.Transfer/Update") continue;
    // A line without "refused" counts as answered normally, and one without "request" yields a
    // null value.
    out.push_back({j.value("refused", false), j["request"]});
  }
  return out;
}

}  // namespace agent::testing
