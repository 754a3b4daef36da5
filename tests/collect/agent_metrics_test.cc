#include "src/collect/agent_metrics.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "src/collect/process.h"
#include "src/core/config.h"
#include "src/core/transfer_stats.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/ports.h"
#include "tests/support/subprocess.h"

namespace agent::collect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

std::vector<std::pair<std::string, double>> flat(const CollectResult& r) {
  std::vector<std::pair<std::string, double>> out;
  if (!r) return out;
  for (const auto& v : *r) out.emplace_back(v->metric(), v->value());
  return out;
}

// Updater stand-ins: copies of sleep installed as <tmp>/agent-update/bin/agent-update, so their
// command lines hold the text the agent looks for.
class Updaters {
 public:
  Updaters() : bin_(dir_.Path("agent-update/bin/agent-update")) {
    fs::create_directories(fs::path(bin_).parent_path());
    fs::copy_file("/bin/sleep", bin_);
  }
  pid_t Start() {
    procs_.push_back(std::make_unique<testing::Subprocess>(std::vector<std::string>{bin_, "60"}));
    return procs_.back()->pid();
  }
  // Waits until every started one has exec'd the copy (before that its command line is ours).
  bool Visible() {
    return testing::Eventually(
        [&] {
          for (const auto& p : procs_) {
            const std::string cmdline =
                testing::ReadFile("/proc/" + std::to_string(p->pid()) + "/cmdline");
            if (cmdline.find(kAgentUpdateCmd) == std::string::npos) return false;
          }
          return true;
        },
        5s);
  }

 private:
  testing::TempDir dir_{"agent-updater"};
  std::string bin_;
  std::vector<std::unique_ptr<testing::Subprocess>> procs_;
};

// PATH pointing at a directory of stand-in programs for the test's duration.
class PathOverride {
 public:
  PathOverride() : old_(std::getenv("PATH")) { ::setenv("PATH", dir_.dir().c_str(), 1); }
  ~PathOverride() { ::setenv("PATH", old_.c_str(), 1); }
  void Add(const std::string& name, const std::string& script) {
    const std::string p = dir_.Write(name, script);
    fs::permissions(p, fs::perms::owner_all);
  }

 private:
  std::string old_;
  testing::TempDir dir_{"agent-path"};
};

// One test for none, one and two updaters: the updater is looked up among all processes, so these
// steps must not run beside each other. A process of another test whose command line names the
// updater's path matches for the moment it runs: a step that sees such a match is taken again.
TEST(AgentMetrics, ReportsTheUpdaterOnlyWhenExactlyOneRuns) {
  constexpr double kMemSlackMiB = 8;
  testing::LogCapture log;
  const auto own = static_cast<int32_t>(::getpid());
  core::SteadyCondition updaterMissing;
  {
    std::vector<std::pair<std::string, double>> values;
    ASSERT_TRUE(testing::Eventually([&] {
      values = flat(AgentMetrics(updaterMissing));
      return values.size() == 3;
    })) << "an updater is running outside this test";
    const double mem = static_cast<double>(*GetMemUsage(own));
    // Before the sampler's first pass the table has no CPU figure for the agent. The resident size
    // moves a little between two readings (more so under a sanitizer's allocator).
    EXPECT_THAT(values,
                ElementsAre(Pair("sys.host.agent.alive", 1), Pair("sys.host.agent.cpu.usage", 0),
                            Pair("sys.host.agent.memory.used", DoubleNear(mem, kMemSlackMiB))));
    EXPECT_GT(mem, 0);
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("[funcs][AgentMetrics] get agent cpu by pid failed:"));
    EXPECT_THAT(text,
                HasSubstr("[funcs][AgentMetrics] get agent update pid failed: process not exist"));
    // A missing updater is a lasting state: a run that finds it missing again does not log it
    // (a run that met another test's pgrep logs it anew on the next run, hence the retries).
    EXPECT_TRUE(testing::Eventually([&] {
      const size_t from = log.Text().size();
      const bool missing = flat(AgentMetrics(updaterMissing)).size() == 3;
      return missing && log.Text().find("update pid failed", from) == std::string::npos;
    }));
  }

  Updaters updaters;
  const pid_t pid = updaters.Start();
  ASSERT_TRUE(updaters.Visible());
  absl::StatusOr<std::string> found;
  testing::Eventually([&] { return (found = getPid()).ok(); });
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_EQ(*found, std::to_string(pid));

  UpdateProcessStat(50ms);
  ASSERT_TRUE(getProcessStat(own).ok());
  ASSERT_TRUE(getProcessStat(pid).ok());

  GProcessCPUMap().addProcessStat(pid, 12.34);
  GProcessCPUMap().addProcessStat(own, 3.25);
  const size_t logFrom = log.Text().size();
  std::vector<std::pair<std::string, double>> values;
  testing::Eventually([&] {
    values = flat(AgentMetrics(updaterMissing));
    return values.size() == 5;
  });
  const double umem = static_cast<double>(*GetMemUsage(pid));
  const double mem = static_cast<double>(*GetMemUsage(own));
  EXPECT_THAT(values,
              ElementsAre(Pair("sys.host.agent.alive", 1), Pair("sys.host.agent.cpu.usage", 3.2),
                          Pair("sys.host.agent.memory.used", DoubleNear(mem, kMemSlackMiB)),
                          Pair("sys.host.agentupdate.cpu.usage", 12.3),
                          Pair("sys.host.agentupdate.memory.used", umem)));
  EXPECT_THAT(log.Text().substr(logFrom), Not(HasSubstr("get agent update cpu by pid failed")));

  updaters.Start();
  ASSERT_TRUE(updaters.Visible());
  EXPECT_EQ(getPid().status().message(), "multiple process");
  EXPECT_EQ(flat(AgentMetrics(updaterMissing)).size(), 3u);
  EXPECT_THAT(log.Text(),
              HasSubstr("[funcs][AgentMetrics] get agent update pid failed: multiple process"));
}

// Another lookup running at the same moment (the sampler's and the collector's, or another
// agent's) is not the updater: pgrep leaves out only itself.
TEST(GetPid, AnotherLookupIsNotTakenForTheUpdater) {
  // A stand-in for the other lookup: a command line holding pgrep's arguments.
  testing::Subprocess other(
      {"/usr/bin/python3", "-c", "import time; time.sleep(60)", "-f", kAgentUpdatePattern});
  ASSERT_TRUE(testing::Eventually([&] {
    return testing::ReadFile("/proc/" + std::to_string(other.pid()) + "/cmdline")
               .find(kAgentUpdatePattern) != std::string::npos;
  }));
  // Retried: a real updater stand-in of another test may show for a moment.
  EXPECT_TRUE(testing::Eventually([] {
    return getPid().status().message() == "process not exist";
  })) << getPid().status();
}

TEST(GetPid, MissingOrHangingPgrepFindsNothingWithinItsLimit) {
  PathOverride path;
  EXPECT_EQ(getPid().status().message(), "process not exist") << "no pgrep on PATH";

  path.Add("pgrep", "#!/bin/sh\necho 4242\nexec /bin/sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(getPid(200ms).status().message(), "process not exist");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(GetMemUsage, ShiftsTheResidentBytesDownToWholeMiB) {
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  struct Case {
    int64_t pages;
    int64_t want;
  } cases[] = {
      {1048576 / page - 1, 0},  // one page short of a MiB
      {1048576 / page, 1},
      {5 * 1048576 / page + 1, 5},
  };
  testing::TempDir root("agent-statm");
  for (const auto& c : cases) {
    root.Write("proc/77/statm", "9999 " + std::to_string(c.pages) + " 1 1 0 1 0\n");
    EXPECT_EQ(*GetMemUsage(77, sys::FsRoot(root.dir())), c.want) << c.pages;
  }
  EXPECT_FALSE(GetMemUsage(78, sys::FsRoot(root.dir())).ok());
}

// A loopback HTTP server without routes: every request is answered 404.
class NotFoundServer {
 public:
  NotFoundServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: requests wait in the backlog until the loop accepts them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~NotFoundServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/plugins/"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A loopback listener that never accepts: connections complete but are never answered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(CheckAddr, AnyAnswerCountsAndEveryFailureDoesNot) {
  NotFoundServer notFound;
  SilentListener silent;
  EXPECT_TRUE(CheckAddr(notFound.Url()));
  EXPECT_FALSE(CheckAddr(""));
  EXPECT_FALSE(CheckAddr("no scheme at all"));
  EXPECT_FALSE(CheckAddr("http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort())));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(CheckAddr(silent.Url(), 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

class ConfiguredTest : public ::testing::Test {
 protected:
  ~ConfiguredTest() override { core::SetConfig(core::GlobalConfig{}); }
  void Set(const std::function<void(core::GlobalConfig&)>& f) {
    core::GlobalConfig cfg;
    f(cfg);
    core::SetConfig(cfg);
  }
  testing::LogCapture log_;
};

TEST_F(ConfiguredTest, AddrResolutionIsOneOnlyWithoutAnswer) {
  NotFoundServer server;
  Set([&](core::GlobalConfig& c) { c.Plugin.wget = server.Url(); });
  EXPECT_THAT(flat(AgentAddrResolution()), ElementsAre(Pair("sys.host.agent.addr.resolution", 0)));
  Set([](core::GlobalConfig& c) {
    c.Plugin.wget = "http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort());
  });
  EXPECT_THAT(flat(AgentAddrResolution()), ElementsAre(Pair("sys.host.agent.addr.resolution", 1)));
  Set([](core::GlobalConfig& c) { c.Plugin.wget = ""; });
  EXPECT_THAT(flat(AgentAddrResolution()), ElementsAre(Pair("sys.host.agent.addr.resolution", 1)));
}

TEST_F(ConfiguredTest, RetryReportsBothCountersInOrder) {
  core::TransferRetryNum = 7;
  core::TransferGrayRetryNum = 3;
  EXPECT_THAT(flat(AgentRetry()),
              ElementsAre(Pair("sys.host.agent.retry", 7), Pair("sys.host.agent.gray.retry", 3)));
  core::ResetTransferStatsForTest();
}

TEST_F(ConfiguredTest, FilledDataVolumeInWholeMiB) {
  testing::TempDir spill("agent-spill");
  Set([&](core::GlobalConfig& c) { c.resend.datadir = spill.dir(); });
  std::ofstream(spill.Path("a")) << std::string(3 * 1048576, 'x');
  std::ofstream(spill.Path("b")) << std::string(2 * 1048576 + 1000, 'x');
  EXPECT_THAT(flat(FilledDataMetrics()), ElementsAre(Pair("sys.host.filled.data.volume", 5)));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("[funcs][ProcessMetrics]")));

  // Files in a sub-directory count too.
  fs::create_directories(spill.Path("sub"));
  std::ofstream(spill.Path("sub/c")) << std::string(1048576 - 1000, 'x');
  EXPECT_THAT(flat(FilledDataMetrics()), ElementsAre(Pair("sys.host.filled.data.volume", 6)));

  Set([&](core::GlobalConfig& c) { c.resend.datadir = spill.Path("absent"); });
  EXPECT_THAT(flat(FilledDataMetrics()), ElementsAre(Pair("sys.host.filled.data.volume", 0)));

  // A size that cannot be taken gives no value, not a 0.
  Set([&](core::GlobalConfig& c) { c.resend.datadir = spill.Path("a"); });
  EXPECT_FALSE(FilledDataMetrics().has_value());
  EXPECT_THAT(log_.Text(), HasSubstr("[funcs][ProcessMetrics] strconv.ParseFloat failed: open " +
                                     spill.Path("a") + ": Not a directory"));
}

// The folder's name is no command: a name that a shell would run leaves no trace and is measured.
TEST_F(ConfiguredTest, FilledDataVolumeOfAFolderNamedLikeACommand) {
  testing::TempDir tmp("agent-spill");
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.dir());  // where a relative `touch` would leave its file
  const std::string dir = tmp.Path("x$(touch marker)");
  fs::create_directories(dir);
  std::ofstream(dir + "/a") << std::string(2 * 1048576, 'x');
  Set([&](core::GlobalConfig& c) { c.resend.datadir = dir; });
  const auto values = flat(FilledDataMetrics());
  fs::current_path(cwd);
  EXPECT_THAT(values, ElementsAre(Pair("sys.host.filled.data.volume", 2)));
  EXPECT_FALSE(fs::exists(tmp.Path("marker")));
}

}  // namespace
}  // namespace agent::collect
