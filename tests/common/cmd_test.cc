#include "src/common/cmd.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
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

// 100 MiB on standard output with 10 MB kept: the kept part is the first 10 MB exactly, the
// bytes read past it are counted as discarded, and the kept stream never took more room than
// the cap (a string grown by doubling from the read size would hold 16 MiB here).
TEST_F(CmdTest, LargeOutputKeepsItsFirstBytesInNoMoreRoomThanTheCap) {
  constexpr size_t kCap = 10'000'000;
  Cmd cmd("sh", {"-c", "yes 0123456789abcde | head -c 104857600"});
  cmd.max_output = kCap;
  ASSERT_TRUE(cmd.Start().ok());
  CmdRunResult r = CmdRunWithTimeout(cmd, 60s, 1);
  EXPECT_EQ(r.error.message(), "stdout over 10000000 bytes");
  ASSERT_EQ(cmd.Stdout().size(), kCap);
  EXPECT_LE(cmd.Stdout().capacity(), kCap);
  EXPECT_GT(cmd.Discarded(), 0u);
  size_t wrong = 0;
  for (size_t i = 0; i < kCap; ++i) wrong += cmd.Stdout()[i] != "0123456789abcde\n"[i % 16];
  EXPECT_EQ(wrong, 0u);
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

// The ulimit text of a limit value (`unit` bytes per reported unit).
std::string ulimitText(rlim_t v, rlim_t unit = 1) {
  return v == RLIM_INFINITY ? "unlimited" : std::to_string(v / unit);
}

// The limits reach the child as asked (a hard CPU limit a little above the soft one); 0 leaves
// the agent's own limit.
TEST_F(CmdTest, LimitsAreSetInTheChild) {
  struct rlimit cpu {
  }, as{}, files{};
  ::getrlimit(RLIMIT_CPU, &cpu);
  ::getrlimit(RLIMIT_AS, &as);
  ::getrlimit(RLIMIT_NOFILE, &files);
  struct Case {
    ChildLimits limits;
    std::string want;  // soft CPU, hard CPU, address space (KiB), open files
  };
  const Case cases[] = {
      {{5, 256 << 20, 100}, "5 7 262144 100\n"},
      {{0, 0, 0},
       ulimitText(cpu.rlim_cur) + " " + ulimitText(cpu.rlim_max) + " " +
           ulimitText(as.rlim_cur, 1024) + " " + ulimitText(files.rlim_cur) + "\n"},
      {{0, 0, 64},
       ulimitText(cpu.rlim_cur) + " " + ulimitText(cpu.rlim_max) + " " +
           ulimitText(as.rlim_cur, 1024) + " 64\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Cmd cmd("sh", {"-c", "echo $(ulimit -St) $(ulimit -Ht) $(ulimit -Sv) $(ulimit -Sn)"});
    cmd.limits = c.limits;
    ASSERT_TRUE(cmd.Start().ok());
    CmdRunResult r = CmdRunWithTimeout(cmd, 10s, 1);
    EXPECT_TRUE(r.error.ok()) << r.error;
    EXPECT_EQ(cmd.Stdout(), c.want);
  }
  // Limits stay on the child: the agent keeps its own.
  struct rlimit after {};
  ::getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(after.rlim_cur, files.rlim_cur);
}

// The result tells what ended the child: its exit status, or the signal (SIGXCPU at the CPU
// limit; SIGKILL at the hard CPU limit when SIGXCPU is ignored), with the processor time used.
TEST_F(CmdTest, ResultTellsWhatEndedTheChild) {
  struct Case {
    const char* script;
    int64_t cpu_seconds;
    int signal;
    int exit_code;
    std::string error;
    std::chrono::milliseconds min_cpu;
  };
  const Case cases[] = {
      {"exit 3", 0, 0, 3, "exit status 3", 0ms},
      {"kill -TERM $$", 0, SIGTERM, -1, "signal: terminated", 0ms},
      // The kernel checks the limit against its tick-sampled CPU time, which on a busy machine runs
      // ahead of the precise time the child's usage reports (865 ms seen): only a clear share of
      // the second is asked for.
      {"while :; do :; done", 1, SIGXCPU, -1, "signal: cpu time limit exceeded", 500ms},
      // Past the soft limit (the kernel's accounting is a little coarse at the hard one).
      {"trap '' XCPU; while :; do :; done", 1, SIGKILL, -1, "signal: killed", 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Cmd cmd("sh", {"-c", c.script});
    cmd.limits.cpu_seconds = c.cpu_seconds;
    ASSERT_TRUE(cmd.Start().ok());
    CmdRunResult r = CmdRunWithTimeout(cmd, 60s, 1);
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.error.message(), c.error);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_GE(r.cpu, c.min_cpu);
  }
  // A run ended at the time limit is SIGKILLed and says so.
  Cmd slow("sleep", {"30"});
  ASSERT_TRUE(slow.Start().ok());
  CmdRunResult r = CmdRunWithTimeout(slow, 100ms, 1);
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.signal, SIGKILL);
}

// The child writes "0" into each group file before exec; a file it cannot write fails the start
// with the reason, before the program ran, and leaves no child behind.
TEST_F(CmdTest, JoiningGroupsBeforeExec) {
  testing::TempDir dir("cmd-groups");
  const std::string a = dir.Path("a.procs"), b = dir.Path("b.procs");
  const std::string marker = dir.Path("ran");
  testing::WriteFile(a, "");
  testing::WriteFile(b, "");
  {
    Cmd cmd("sh", {"-c", "echo ran"});
    cmd.join_groups = {a, b};
    ASSERT_TRUE(cmd.Start().ok());
    CmdRunResult r = CmdRunWithTimeout(cmd, 10s, 1);
    EXPECT_TRUE(r.error.ok()) << r.error;
    EXPECT_EQ(cmd.Stdout(), "ran\n");
    EXPECT_EQ(testing::ReadFile(a), "0");
    EXPECT_EQ(testing::ReadFile(b), "0");
  }
  struct Case {
    std::vector<std::string> groups;
    ChildLimits limits;
    std::string error;
  };
  const Case cases[] = {
      {{a, dir.Path("missing/cgroup.procs")},
       {},
       "join control group " + dir.Path("missing/cgroup.procs") + ": No such file or directory"},
      {{dir.Path("")}, {}, "join control group " + dir.Path("") + ": Is a directory"},
      // A program that cannot be executed fails the same way, after the groups were joined.
      {{a}, {}, "fork/exec " + a + ": Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    int before = testing::OpenFdCount();
    Cmd cmd(c.groups == std::vector<std::string>{a} ? a : "/bin/sh", {"-c", "touch " + marker});
    cmd.join_groups = c.groups;
    cmd.limits = c.limits;
    absl::Status s = cmd.Start();
    EXPECT_THAT(std::string(s.message()), HasSubstr(c.error));
    EXPECT_EQ(CmdRunWithTimeout(cmd, 1s, 1).error, s);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the program ran";
    EXPECT_GT(cmd.Pid(), 0);
    EXPECT_EQ(::waitpid(cmd.Pid(), nullptr, WNOHANG), -1) << "the child was reaped";
    EXPECT_EQ(testing::OpenFdCount(), before);
  }
}

// Every live child's group is killed at stop, grandchildren included; children already reaped
// are not signalled, and nothing starts afterwards.
TEST_F(CmdTest, KillLiveChildrenEndsEveryRunningGroup) {
  testing::TempDir dir("cmd-kill");
  const std::string pidFile = dir.Path("grandchild");
  ASSERT_TRUE(getCmdOutBytes("true").ok());
  Cmd first("sh", {"-c", "sleep 30 & echo $! > " + pidFile + "; wait"});
  Cmd second("sleep", {"30"});
  ASSERT_TRUE(first.Start().ok());
  ASSERT_TRUE(second.Start().ok());
  ASSERT_TRUE(testing::Eventually([&] { return !testing::ReadFile(pidFile).empty(); }, 5s));
  const pid_t grandchild = std::stoi(testing::ReadFile(pidFile));
  EXPECT_EQ(KillLiveChildren(), 2);
  Cmd late("true", {});
  EXPECT_EQ(late.Start().code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(getCmdOutBytes("true").status().code(), absl::StatusCode::kUnknown);
  AllowChildrenForTest();

  for (Cmd* c : {&first, &second}) {
    auto t0 = std::chrono::steady_clock::now();
    CmdRunResult r = CmdRunWithTimeout(*c, 20s, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_TRUE(testing::Eventually([&] { return !groupRunning(c->Pid()); }, 2s));
  }
  EXPECT_TRUE(goneWithin(grandchild, 2s));
  EXPECT_EQ(KillLiveChildren(), 0) << "reaped children left the list";
  AllowChildrenForTest();
  EXPECT_TRUE(getCmdOutBytes("true").ok());
}

// The pid written to `file` by the child, once there.
pid_t pidFrom(const std::string& file) {
  EXPECT_TRUE(testing::Eventually([&] { return !testing::ReadFile(file).empty(); }, 10s));
  const std::string text = testing::ReadFile(file);
  return text.empty() ? -1 : std::stoi(text);
}

// True once `pid` is gone and reaped (no /proc entry, not even a zombie's).
bool reapedWithin(pid_t pid, std::chrono::milliseconds limit) {
  return testing::Eventually(
      [&] { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }, limit);
}

// With the agent adopting orphans, a `setsid` descendant (a session and group of its own) is
// ended and reaped once the child it came from has ended, while an orphan of a child still
// running (its group is live) is left alone until that child ends too.
TEST_F(CmdTest, OrphansAreEndedWhenTheirChildEnds) {
  ASSERT_TRUE(AdoptOrphans().ok());
  testing::TempDir dir("cmd-orphans");
  const std::string escaped = dir.Path("escaped");
  const std::string kept = dir.Path("kept");
  // The subshell leaves its sleep behind as an orphan in the long child's group.
  Cmd longer("sh", {"-c", "(sleep 300 & echo $! > " + kept + ") ; exec sleep 300"});
  ASSERT_TRUE(longer.Start().ok());
  const pid_t inLiveGroup = pidFrom(kept);

  auto out = getCmdOutBytes("setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > " + escaped);
  ASSERT_TRUE(out.ok()) << out.status();
  const pid_t setsidChild = pidFrom(escaped);
  EXPECT_TRUE(reapedWithin(setsidChild, 10s)) << "the setsid child outlived its child";
  EXPECT_TRUE(running(inLiveGroup)) << "an orphan of a running child was ended";

  CmdRunResult r = CmdRunWithTimeout(longer, 1ms, 1);  // ends it at its time limit
  EXPECT_TRUE(r.killed);
  EXPECT_TRUE(reapedWithin(inLiveGroup, 10s));
}

// At stop, a child still running is killed with its group and what it left outside the group
// (a `setsid` descendant) is ended too.
TEST_F(CmdTest, AtStopOrphansEndWithTheirChildren) {
  ASSERT_TRUE(AdoptOrphans().ok());
  testing::TempDir dir("cmd-stop");
  const std::string escaped = dir.Path("escaped");
  Cmd cmd("sh", {"-c", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > " + escaped +
                           "; exec sleep 300"});
  ASSERT_TRUE(cmd.Start().ok());
  std::promise<CmdRunResult> result;
  WatchChild(cmd, 600s, 1, [&](CmdRunResult r) { result.set_value(std::move(r)); });
  const pid_t setsidChild = pidFrom(escaped);

  EXPECT_EQ(KillLiveChildren(), 1);
  EXPECT_TRUE(EndOrphansWithin(10s));
  EXPECT_TRUE(reapedWithin(setsidChild, 1s)) << "the setsid child outlived the stop";
  EXPECT_EQ(result.get_future().get().signal, SIGKILL);
  AllowChildrenForTest();
}

}  // namespace
}  // namespace agent::common
