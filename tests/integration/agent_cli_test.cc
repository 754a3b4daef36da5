// The agent binary's command line, start-up and stop, run as a real process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/ports.h"
#include "tests/support/subprocess.h"

namespace agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readFile(const fs::path& p) { return testing::ReadFile(p.string()); }

// An install-style tree: root/bin/agent (a link to the built binary) and root/etc/cfg.json.
class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.dir();
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "etc");
    fs::create_symlink(agent::testing::AgentBinary(), root_ / "bin" / "agent");
    bin_ = (root_ / "bin" / "agent").string();
  }

  // A configuration that starts without any back end: fixed ip, no collection.
  void writeConfig(const std::string& extra = "", const std::string& prefix = "agent",
                   const std::string& ip = "127.0.0.2") {
    std::ofstream(root_ / "etc" / "cfg.json")
        << R"({"ip":")" << ip << R"(","zk":"127.0.0.1:1",)"
        << R"("log":{"logdir":")" << (root_ / "log").string() << R"(","logprefix":")" << prefix
        << R"(","loglevel":"debug"},"transfer":{"enabled":false},"http":{"enabled":false},)"
        << R"("limit":{"cpu_disable":true,"memory_disable":true},)"
        << R"("resend":{"datadir":")" << (root_ / "data").string() << R"("})" << extra << "}";
  }

  testing::TempDir tmp_{"agent-it"};
  fs::path root_;  // tmp_'s directory
  std::string bin_;
};

TEST_F(AgentProcessTest, VersionNeedsNoConfiguration) {
  auto r = testing::Run({bin_, "-v", "-c", "/nonexistent.json"}, 10s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "2.4.3\n");
}

TEST_F(AgentProcessTest, BadOptionsPrintUsageAndExit2) {
  for (auto args : std::vector<std::vector<std::string>>{{"-x"}, {"-c"}, {"-v=maybe"}}) {
    args.insert(args.begin(), bin_);
    auto r = testing::Run(args, 10s);
    EXPECT_EQ(r.status, 2) << args[1];
    for (const char* usage :
         {"configuration file, json format", "show version", "upload data", "post data"}) {
      EXPECT_THAT(r.err, HasSubstr(usage));
    }
  }
}

TEST_F(AgentProcessTest, DefaultConfigPathIsBesideTheBinDirectory) {
  // No file at root/etc/cfg.json yet: the message names the default path.
  auto r = testing::Run({bin_}, 10s, "/");
  EXPECT_EQ(r.status, 1);
  std::string want = (root_ / "etc" / "cfg.json").string();
  EXPECT_THAT(r.err, HasSubstr("[ERROR][config][LoadConfig] config file: " + want +
                               " is not existent. maybe you need a copy of the example "
                               "configuration: /opt/agent/etc/cfg.json as the package installs "
                               "it, etc/cfg.json in the source tree"));
  // The standard-error logger's prefix: date, time, source file and line.
  EXPECT_TRUE(
      std::regex_search(r.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \w+\.cc:\d+: )")))
      << r.err;

  // A relative program path is made absolute against the working directory.
  auto rel = testing::Run({"bin/agent"}, 10s, root_.string());
  EXPECT_THAT(rel.err, HasSubstr("config file: " + want + " is not existent"));
}

TEST_F(AgentProcessTest, UndecodableConfigurationExits1) {
  std::ofstream(root_ / "etc" / "cfg.json") << R"({"transfer":{"interval":30.5}})";
  auto r = testing::Run({bin_}, 10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("[ERROR][config][LoadConfig] parse config file: " +
                               (root_ / "etc" / "cfg.json").string() + " fail: "));
}

TEST_F(AgentProcessTest, UnbuildableLogExits255) {
  writeConfig();
  // A file where the log directory should be.
  std::ofstream(root_ / "log") << "x";
  auto r = testing::Run({bin_}, 10s);
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, HasSubstr("Init Logger fail:"));
}

TEST_F(AgentProcessTest, StartsCapturesStandardErrorAndStopsOnSignal) {
  writeConfig();
  // The stop signals end the agent with status 0; the user and alarm signals stop it as orderly,
  // but as a failure (128 + the signal), so that a service manager starts it again.
  struct Case {
    int sig;
    const char* name;
    int status;
  };
  const Case cases[] = {{SIGTERM, "terminated", 0},
                        {SIGINT, "interrupt", 0},
                        {SIGQUIT, "quit", 0},
                        {SIGUSR1, "user defined signal 1", 128 + SIGUSR1},
                        {SIGUSR2, "user defined signal 2", 128 + SIGUSR2},
                        {SIGALRM, "alarm clock", 128 + SIGALRM}};
  for (auto [sig, name, status] : cases) {
    SCOPED_TRACE(name);
    testing::Subprocess p({bin_}, root_.string(), {{"http_proxy", "http://127.0.0.1:3128"}});
    ASSERT_TRUE(p.WaitStdout("[main] start agent success\n", 20s)) << p.Stdout() << p.Stderr();
    EXPECT_THAT(p.Stdout(), HasSubstr("http://127.0.0.1:3128\n\n[main] start agent success\n"));
    EXPECT_TRUE(p.WaitStderr("[INFO][config][LoadConfig] read config file:", 20s)) << p.Stderr();
    // fatal.log appears once standard error points at it.
    fs::path fatal = root_ / "log" / "fatal.log";
    testing::Eventually(
        [&] { return readFile(fatal).find("agent start time: ") != std::string::npos; }, 4s, 20ms);
    EXPECT_TRUE(std::regex_search(
        readFile(fatal),
        std::regex(
            R"(agent start time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+ m=\+\d+\.\d{9}\n)")))
        << readFile(fatal);
    // Readable and writable by the agent's user and group only, whatever the file mask.
    EXPECT_EQ(fs::status(fatal).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::group_write);
    p.Signal(sig);
    auto st = p.Wait(20s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, status);
    // A kill by the signal itself gives the same status: this run's stop lines tell the two apart.
    std::string f = readFile(fatal);
    f = f.substr(f.rfind("agent start time: "));
    EXPECT_THAT(f, HasSubstr(std::string("[main] stop begin.Signal: ") + name));
    EXPECT_THAT(f, HasSubstr("[main] stopping agent ok"));
    // The log holds the start and stop lines.
    std::string logs;
    for (auto& e : fs::directory_iterator(root_ / "log"))
      if (e.path().filename().string().rfind("agent", 0) == 0) logs += readFile(e.path());
    EXPECT_THAT(logs, HasSubstr("[INFO][main] logger init succeed"));
    EXPECT_THAT(logs, HasSubstr("[INFO][main] start agent success"));
    EXPECT_THAT(logs, HasSubstr(std::string("[main] stop agent.Signal: ") + name));
  }
}

TEST_F(AgentProcessTest, LogPrefixOtherThanAgentRetriesForever) {
  writeConfig("", "agentx");
  testing::Subprocess p({bin_}, root_.string());
  // The retry line says which key is wrong and what it must be.
  ASSERT_TRUE(
      p.WaitStdout("[main] logger init from config failed, retry ... (log.logprefix is "
                   "\"agentx\"; the agent starts only with \"agent\")\n",
                   10s));
  EXPECT_THAT(p.Stdout(), Not(HasSubstr("start agent success")));
  // A hang-up does not end it (it is kept for the signal wait): the next retry line still comes.
  const std::string retry = "[main] logger init from config failed, retry";
  auto retries = [&] {
    const std::string out = p.Stdout();
    int n = 0;
    for (size_t at = out.find(retry); at != std::string::npos; at = out.find(retry, at + 1)) ++n;
    return n;
  };
  const int before = retries();
  p.Signal(SIGHUP);
  EXPECT_TRUE(testing::Eventually([&] { return retries() > before; }, 10s, 50ms)) << p.Stdout();
  EXPECT_FALSE(p.Wait(0ms).has_value());
  // A start-up stuck in this loop still ends on a termination signal.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s).value_or(-1), 128 + SIGTERM);
}

TEST_F(AgentProcessTest, DiscoversItsAddressWhenNoneIsConfigured) {
  // A loopback listener stands in for ZooKeeper. It hangs up at once, so the name service gives
  // up quickly instead of waiting for a handshake answer.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 8);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::jthread acceptor([fd] {
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      ::close(c);
    }
  });
  std::ofstream(root_ / "etc" / "cfg.json")
      << R"({"ip":"localhost","zk":"127.0.0.1:)" << ntohs(a.sin_port) << R"(",)"
      << R"("log":{"logdir":")" << (root_ / "log").string()
      << R"(","logprefix":"agent"},"transfer":{"enabled":false}})";
  testing::Subprocess p({bin_}, root_.string());
  ASSERT_TRUE(p.WaitStdout("[main] start agent success", 20s)) << p.Stderr();
  // Standard error is its own pipe, read on its own: lines written before the start notice on
  // standard output may still be on their way.
  EXPECT_TRUE(p.WaitStderr("[INFO][main][main] ip is not configured,resolve it", 20s))
      << p.Stderr();
  EXPECT_TRUE(p.WaitStderr("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1", 20s))
      << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s).value_or(-1), 0);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// How many samples the built-in collection has taken, from the agent's statistics on `port` (-1
// while they cannot be read).
int64_t collectedSamples(int port) {
  auto r = testing::Run({"/usr/bin/curl", "-s", "--max-time", "5",
                         "http://127.0.0.1:" + std::to_string(port) + "/api/stats"},
                        10s);
  if (r.status != 0) return -1;
  auto doc = nlohmann::json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("buildin")) return -1;
  for (const auto& [key, value] : doc["buildin"].items()) {
    if (key.rfind("orbis3.collect.build.in.data", 0) == 0 && value.is_number_integer()) {
      return value.get<int64_t>();
    }
  }
  return -1;
}

TEST_F(AgentProcessTest, UnwritableSpillDirectoryIsReportedAsLossAtTermination) {
  // The spill directory would have to be made under a regular file: nothing can be stored. The
  // batch is never sent (huge size and period), so what was collected is pending at the signal.
  const int port = testing::ClosedLoopbackPort();
  std::ofstream(root_ / "blocker") << "a file, not a directory";
  std::ofstream(root_ / "etc" / "cfg.json")
      << R"({"ip":"127.0.0.2","zk":"127.0.0.1:1",)"
      << R"("log":{"logdir":")" << (root_ / "log").string()
      << R"(","logprefix":"agent","loglevel":"info"},)"
      << R"("transfer":{"enabled":true,"interval":1,"addr":"127.0.0.1:)"
      << testing::ClosedLoopbackPort() << R"("},)"
      << R"("interval":{"cpu":1,"mem":1,"load":1},)"
      << R"("package":{"size":1000000,"frequency":3600},)"
      << R"("http":{"enabled":true,"listen_port":)" << port << "},"
      << R"("limit":{"cpu_disable":true,"memory_disable":true},)"
      << R"("resend":{"enabled":true,"datadir":")" << (root_ / "blocker" / "resend").string()
      << R"("}})";
  testing::Subprocess p({bin_}, root_.string(), {{"AGENT_BUFFER_PAUSE_UNIT_MS", "20"}});
  ASSERT_TRUE(p.WaitStdout("[main] start agent success", 20s)) << p.Stderr();
  // The first collection cycles come about 2 s after the start: wait for one, not for a time.
  ASSERT_TRUE(testing::Eventually([&] { return collectedSamples(port) > 0; }, 30s, 100ms))
      << p.Stdout();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s).value_or(-1), 0);
  std::string logs;
  for (auto& e : fs::directory_iterator(root_ / "log"))
    if (e.path().filename().string().rfind("agent", 0) == 0) logs += readFile(e.path());
  EXPECT_TRUE(std::regex_search(
      logs, std::regex(R"(\[ERROR\]\[cache\]\[SpillOnExit\] [1-9]\d* pending values could not )"
                       R"(be written to spill files: )")))
      << logs;
  EXPECT_THAT(logs, HasSubstr("[cache][SpillOnExit] 0 pending values written to spill files"));
}

// A hang-up (as log-rotation scripts send) reloads the configuration and the agent goes on; a user
// signal then stops it after spilling what it holds, with a failing status.
TEST_F(AgentProcessTest, HangUpReloadsAndUserSignalSpillsThenFails) {
  const int port = testing::ClosedLoopbackPort();
  // Collection on, the batch never sent (huge size and period): what was collected is pending.
  auto config = [&](const std::string& level) {
    std::ofstream(root_ / "etc" / "cfg.json")
        << R"({"ip":"127.0.0.2","zk":"127.0.0.1:1",)"
        << R"("log":{"logdir":")" << (root_ / "log").string()
        << R"(","logprefix":"agent","loglevel":")" << level << R"("},)"
        << R"("transfer":{"enabled":true,"interval":1,"addr":"127.0.0.1:)"
        << testing::ClosedLoopbackPort() << R"("},)"
        << R"("interval":{"cpu":1,"mem":1,"load":1},)"
        << R"("package":{"size":1000000,"frequency":3600},)"
        << R"("http":{"enabled":true,"listen_port":)" << port << "},"
        << R"("limit":{"cpu_disable":true,"memory_disable":true},)"
        << R"("resend":{"enabled":true,"datadir":")" << (root_ / "data").string() << R"("}})";
  };
  auto loglevel = [&]() -> std::string {
    auto r = testing::Run({"/usr/bin/curl", "-s", "--max-time", "5",
                           "http://127.0.0.1:" + std::to_string(port) + "/api/config"},
                          10s);
    auto doc = nlohmann::json::parse(r.out, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object() || !doc["log"].is_object()) return "?";
    return doc["log"].value("loglevel", "?");
  };
  config("info");
  testing::Subprocess p({bin_}, root_.string(), {{"AGENT_BUFFER_PAUSE_UNIT_MS", "20"}});
  ASSERT_TRUE(p.WaitStdout("[main] start agent success", 20s)) << p.Stderr();
  ASSERT_TRUE(testing::Eventually([&] { return loglevel() == "info"; }, 20s, 100ms));

  config("debug");
  p.Signal(SIGHUP);
  EXPECT_TRUE(testing::Eventually([&] { return loglevel() == "debug"; }, 20s, 100ms)) << loglevel();
  EXPECT_FALSE(p.Wait(0ms).has_value()) << "the hang-up ended the agent";

  ASSERT_TRUE(testing::Eventually([&] { return collectedSamples(port) > 0; }, 30s, 100ms))
      << p.Stdout();
  p.Signal(SIGUSR1);
  EXPECT_EQ(p.Wait(20s).value_or(-1), 128 + SIGUSR1);
  std::string logs;
  for (auto& e : fs::directory_iterator(root_ / "log"))
    if (e.path().filename().string().rfind("agent", 0) == 0) logs += readFile(e.path());
  EXPECT_THAT(logs, HasSubstr("[INFO][main] reload config.Signal: hangup"));
  EXPECT_THAT(logs, HasSubstr("[http][router] reload config,set the loglevel to \"debug\""));
  EXPECT_THAT(logs, Not(HasSubstr("stop agent.Signal: hangup")));
  EXPECT_THAT(logs, HasSubstr("[main] stop agent.Signal: user defined signal 1"));
  EXPECT_TRUE(std::regex_search(
      logs,
      std::regex(R"(\[cache\]\[SpillOnExit\] [1-9]\d* pending values written to spill files)")))
      << logs;
  EXPECT_FALSE(fs::is_empty(root_ / "data"));
}

}  // namespace
}  // namespace agent
