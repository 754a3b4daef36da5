// The HTTP interface of the real agent process: started at its place in the start order, serving
// both addresses, and a second agent on the same port ending with status 1.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/ports.h"
#include "tests/support/subprocess.h"

namespace agent {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An install-style tree (root/bin/agent, root/etc/cfg.json) for an agent that needs no back end,
// its HTTP interface on 127.0.0.2 and 127.0.0.1 at `port`.
struct Tree {
  Tree(const std::string& tag, int port) : tmp(tag) {
    fs::path root = tmp.dir();
    fs::create_directories(root / "bin");
    fs::create_symlink(agent::testing::AgentBinary(), root / "bin" / "agent");
    tmp.Write("etc/cfg.json",
              R"({"ip":"127.0.0.2","zk":"127.0.0.1:1","log":{"logdir":")" +
                  (root / "log").string() +
                  R"(","logprefix":"agent","loglevel":"info"},"transfer":{"enabled":false},)"
                  R"("http":{"enabled":true,"listen_port":)" +
                  std::to_string(port) +
                  R"(},"limit":{"cpu_disable":true,"memory_disable":true},"resend":{"datadir":")" +
                  (root / "data").string() + R"("}})");
  }
  std::string bin() const { return tmp.dir() + "/bin/agent"; }
  testing::TempDir tmp;
};

TEST(AgentHttpProcess, ServesBothAddressesAndASecondAgentOnThePortExits1) {
  const int port = testing::ClosedLoopbackPort();
  Tree first("agent-http-a", port);
  testing::Subprocess agent({first.bin()}, first.tmp.dir());
  ASSERT_TRUE(agent.WaitStdout("[main] start agent success\n", 20s)) << agent.Stderr();

  httplib::Client lo("127.0.0.1", port), own("127.0.0.2", port);
  // The interface starts in a task of its own, so it may bind just after the announcement.
  testing::Eventually([&] { return static_cast<bool>(lo.Get("/api")); });
  auto version = lo.Get("/api/version");
  ASSERT_TRUE(version) << httplib::to_string(version.error());
  EXPECT_EQ(version->status, 200);
  EXPECT_THAT(version->body, HasSubstr(R"("version":"2.4.3")"));
  auto refused = own.Get("/api/reload");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto reload = lo.Get("/api/reload");
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->body, "ok");

  Tree second("agent-http-b", port);
  auto r = testing::Run({second.bin()}, 20s, second.tmp.dir());
  EXPECT_EQ(r.status, 1);
  // The line goes to standard error, which is the crash-capture file once start-up has ended,
  // and with its reason to the log too.
  const std::string taken =
      "listen tcp 127.0.0.2:" + std::to_string(port) + ": bind failed: Address already in use";
  EXPECT_THAT(r.err + testing::ReadFile(second.tmp.dir() + "/log/fatal.log"),
              HasSubstr("[ERROR][http][StartHttp]  " + taken));
  EXPECT_THAT(
      testing::ReadFilesIn(second.tmp.dir() + "/log"),
      HasSubstr("[ERROR][http][StartHttp] http server failed, the agent ends, err: " + taken));

  // Without the mini-host address on this host, both lines about it name that address.
  const std::string log = testing::ReadFilesIn(first.tmp.dir() + "/log");
  const std::string miniHost = "192.168.101.1:" + std::to_string(port);
  if (log.find("[http][startHttp4BareMetal] http server listen " + miniHost + " failed") !=
      std::string::npos) {
    EXPECT_THAT(log, HasSubstr("[http][StartHttp] listen address: " + miniHost +
                               " for BareMetal failed, err: listen tcp " + miniHost +
                               ": bind failed: Cannot assign requested address"));
  }

  // The first agent still serves.
  auto again = lo.Get("/api");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s).value_or(-1), 0);
}

}  // namespace
}  // namespace agent
