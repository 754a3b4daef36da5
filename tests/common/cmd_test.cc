#include "src/common/cmd.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace agent::common {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Collects the runner's log lines for the duration of a test.
class CmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCmdLogger([this](int level, const std::string& m) {
      std::lock_guard lk(mu_);
      lines_.push_back(std::to_string(level) + " " + m);
    });
  }
  void TearDown() override { SetCmdLogger(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

// True while `pid` exists and is not a zombie.
bool running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  size_t p = line.rfind(')');
  return p != std::string::npos && p + 2 < line.size() && line[p + 2] != 'Z';
}

bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// True while a process of group `pgid` runs (zombies waiting for their reaper do not count).
bool groupRunning(pid_t pgid) {
  DIR* d = opendir("/proc");
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    size_t p = line.rfind(')');
    if (p == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (sscanf(line.c_str() + p + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z') found = true;
  }
  closedir(d);
  return found;
}

TEST_F(CmdTest, CapturesOutputOfASuccessfulCommand) {
  auto out = getCmdOutBytes("echo hello; echo world");
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ(*out, "hello\nworld\n");
  EXPECT_TRUE(lines().empty());
}

TEST_F(CmdTest, NonZeroExitIsAFailureAndDropsTheOutput) {
  auto out = getCmdOutBytes("echo partial; exit 1");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.status().message(), "[sys][getCmdOutBytes] exec cmd failed, error.");
  EXPECT_THAT(lines(), ::testing::ElementsAre(
                           "4 [sys][getCmdOutBytes] exec cmd:echo partial; exit 1 failed, "
                           "error:exit status 1"));
}

TEST_F(CmdTest, TimeOutKillsTheWholeProcessGroup) {
  // The shell starts a grandchild and reports its pid, then both sleep past the limit.
  Cmd cmd("sh", {"-c", "sleep 30 & echo $!; sleep 30"});
  ASSERT_TRUE(cmd.Start().ok());
  auto t0 = std::chrono::steady_clock::now();
  // A limit long enough that the shell has printed the pid even on a loaded machine.
  CmdRunResult r = CmdRunWithTimeout(cmd, 1000ms, 42);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.killed);
  EXPECT_TRUE(r.error.ok()) << r.error;
  EXPECT_LT(took, 3s);
  EXPECT_GE(took, 1000ms);

  ASSERT_FALSE(cmd.Stdout().empty()) << "the shell printed no pid before the limit";
  pid_t grandchild = std::stoi(cmd.Stdout());
  EXPECT_TRUE(goneWithin(cmd.Pid(), 2s)) << "child";
  EXPECT_TRUE(goneWithin(grandchild, 2s)) << "grandchild";
  EXPECT_FALSE(groupRunning(cmd.Pid()));
  EXPECT_THAT(lines(), ::testing::ElementsAre("3 [plugins][CmdRunWithTimeout] timeout, process:" +
                                              cmd.Path() + " will be killed,jobid:42"));
}

TEST_F(CmdTest, GetCmdOutBytesReportsTheTimeOut) {
  auto t0 = std::chrono::steady_clock::now();
  auto out = getCmdOutBytes("echo early; sleep 10", 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.status().message(), "[sys][getCmdOutBytes] exec cmd timeout, killed.");
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_THAT(l[0], HasSubstr("[plugins][CmdRunWithTimeout] timeout, process:"));
  EXPECT_EQ(l[1], "4 [sys][getCmdOutBytes] exec cmd:echo early; sleep 10 timeout, killed");
}

TEST_F(CmdTest, ReportsStartFailuresSignalsAndStderr) {
  Cmd missing("/nonexistent/program", {});
  EXPECT_FALSE(missing.Start().ok());
  CmdRunResult r = CmdRunWithTimeout(missing, 1s, 1);
  EXPECT_FALSE(r.error.ok());
  EXPECT_FALSE(r.killed);

  Cmd notOnPath("no-such-program-here", {});
  EXPECT_THAT(std::string(notOnPath.Start().message()), HasSubstr("not found in $PATH"));
  EXPECT_FALSE(CmdRunWithTimeout(notOnPath, 1s, 1).error.ok());

  Cmd signalled("sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(signalled.Start().ok());
  EXPECT_EQ(CmdRunWithTimeout(signalled, 2s, 1).error.message(), "signal: terminated");

  Cmd both("sh", {"-c", "echo out; echo err >&2; exit 3"});
  both.capture_stderr = true;
  ASSERT_TRUE(both.Start().ok());
  EXPECT_EQ(CmdRunWithTimeout(both, 2s, 1).error.message(), "exit status 3");
  EXPECT_EQ(both.Stdout(), "out\n");
  EXPECT_EQ(both.Stderr(), "err\n");
}

TEST_F(CmdTest, LargeOutputIsReadWhileWaiting) {
  // Far more than a pipe holds: a runner that only reads after the exit would stall here.
  auto out = getCmdOutBytes("head -c 3000000 /dev/zero");
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ(out->size(), 3000000u);
}

// A stream that passes the cap fails the wait at once, keeps exactly the first bytes and leaves
// no process of the group behind; output up to the cap is no failure.
TEST_F(CmdTest, OutputPastTheCapKillsTheGroupAndKeepsTheFirstBytes) {
  struct Case {
    const char* script;
    const char* error;  // empty: success
    size_t out_size;
    size_t err_size;
  };
  const Case cases[] = {
      {"head -c 1000 /dev/zero", "", 1000, 0},
      {"head -c 1001 /dev/zero", "stdout over 1000 bytes", 1000, 0},
      {"sleep 30 & yes", "stdout over 1000 bytes", 1000, 0},
      {"echo x; yes >&2", "stderr over 1000 bytes", 2, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Cmd cmd("sh", {"-c", c.script});
    cmd.capture_stderr = true;
    cmd.max_output = 1000;
    ASSERT_TRUE(cmd.Start().ok());
    auto t0 = std::chrono::steady_clock::now();
    CmdRunResult r = CmdRunWithTimeout(cmd, 20s, 7);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "ended by the cap, not the limit";
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.error.message(), c.error);
    EXPECT_EQ(cmd.OutputOverflowed(), *c.error != '\0');
    EXPECT_EQ(cmd.Stdout().size(), c.out_size);
    EXPECT_EQ(cmd.Stderr().size(), c.err_size);
    EXPECT_TRUE(goneWithin(cmd.Pid(), 2s));
    // SIGKILLed members take a moment to be gone.
    EXPECT_TRUE(testing::Eventually([&] { return !groupRunning(cmd.Pid()); }, 2s))
        << "the background sleep went with the group";
  }
}

TEST_F(CmdTest, ABackgroundDescendantHoldingThePipeDoesNotHoldTheCaller) {
  auto t0 = std::chrono::steady_clock::now();
  auto out = getCmdOutBytes("echo done; sleep 5 &");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ(*out, "done\n");
}

TEST_F(CmdTest, NoDescriptorLeaksIntoTheChildOrTheAgent) {
  int inheritable = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(inheritable, 0);
  auto seen = getCmdOutBytes("test -e /proc/$$/fd/" + std::to_string(inheritable) +
                             " && echo leaked || echo closed");
  ::close(inheritable);
  ASSERT_TRUE(seen.ok()) << seen.status();
  EXPECT_EQ(*seen, "closed\n");

  int before = testing::OpenFdCount();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(getCmdOutBytes("true").ok());
    ASSERT_FALSE(getCmdOutBytes("sleep 5", 20ms).ok());
  }
  EXPECT_EQ(testing::OpenFdCount(), before);
}

TEST_F(CmdTest, DestroyingAStartedCmdKillsAndReapsIt) {
  pid_t pid;
  {
    Cmd cmd("sleep", {"30"});
    ASSERT_TRUE(cmd.Start().ok());
    pid = cmd.Pid();
  }
  EXPECT_FALSE(running(pid));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
}

}  // namespace
}  // namespace agent::common
