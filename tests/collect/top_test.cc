// The busiest processes: recorded `top` output from a stand-in first on PATH, with real child
// processes for the descriptor counts and the full name of a cut command.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/collect/process.h"
#include "src/sys/top.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/subprocess.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr char kHeader[] =
    "top - 10:00:00 up 1 day,  1 user,  load average: 0.00, 0.00, 0.00\n"
    "Tasks: 100 total,   1 running,  99 sleeping,   0 stopped,   0 zombie\n"
    "\n"
    "  PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n";

// A stand-in `top` first on PATH that prints what the test last wrote with Output.
class TopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string script = dir_.Write("top", "#!/bin/sh\ncat '" + dir_.Path("output") + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    old_ = old ? old : "/usr/bin:/bin";
    ::setenv("PATH", (dir_.dir() + ":" + old_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_.c_str(), 1); }
  void Output(const std::string& text) { dir_.Write("output", text); }

  // One process line of top for `pid` and `name`.
  static std::string line(const std::string& pid, const std::string& name, double cpu = 1.5,
                          double mem = 0.5, const std::string& user = "root") {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s %s 20 0 1000 500 100 S %.1f %.1f 0:01.00 %s\n", pid.c_str(),
                  user.c_str(), cpu, mem, name.c_str());
    return buf;
  }

  testing::TempDir dir_{"top-bin"};
  std::string old_;
};

int fdEntries(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

TEST_F(TopTest, FiveLinesAfterTheHeaderSkippingTopItselfAndShortLines) {
  testing::LogCapture log;
  testing::Subprocess child({"/usr/bin/perl", "-e", "sleep 1000"});
  ASSERT_TRUE(testing::Eventually([&] {
    return testing::ReadFile("/proc/" + std::to_string(child.pid()) + "/comm") == "perl\n";
  }));
  const std::string pid = std::to_string(child.pid());
  Output(std::string(kHeader) + line("1", "top") +  // its own line: skipped, not counted
         "  2 root 20 0 short line\n" +             // fewer than 12 fields: the same
         line(pid, "per+", 25.0, 1.2, "alice") +    // cut by top: the full name from status
         line("abc", "bad") +                       // pid not a number: counted, skipped
         line(pid, "second") + line(pid, "third") + line(pid, "fourth") + line(pid, "sixth"));

  auto top = sys::Top();
  ASSERT_TRUE(top.ok()) << top.status();
  ASSERT_EQ(top->size(), 4u);
  EXPECT_EQ((*top)[0].Process, "perl");
  EXPECT_EQ((*top)[0].User, "alice");
  EXPECT_EQ((*top)[0].Pid, static_cast<uint32_t>(child.pid()));
  EXPECT_EQ((*top)[0].Cpu, 25.0);
  EXPECT_EQ((*top)[0].Mem, 1.2);
  // `ls -f` lists "." and ".." besides the descriptors.
  EXPECT_EQ((*top)[0].File, fdEntries(child.pid()) + 2);
  EXPECT_EQ((*top)[3].Process, "fourth") << "the sixth line is past the five considered";
  EXPECT_TRUE(log.Contains("[sys][top] strconv.ParseFloat failed: parsing \"abc\""));

  auto values = collect::Top();
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 12u);
  const std::string tag = "pid=" + pid + ",process=perl,user=alice";
  EXPECT_EQ((*values)[0]->metric(), "sys.host.topprocess.cpu.usage");
  EXPECT_EQ((*values)[0]->tags(), tag);
  EXPECT_EQ((*values)[0]->value(), 25.0);
  EXPECT_EQ((*values)[1]->metric(), "sys.host.topprocess.memory.usage");
  EXPECT_EQ((*values)[2]->metric(), "sys.host.topprocess.open.file");
  EXPECT_EQ((*values)[2]->value(), fdEntries(child.pid()) + 2);
}

TEST_F(TopTest, CutNameStaysWhenTheProcessIsGoneAndFewLinesGiveFewEntries) {
  // No process 999999: grep finds no status file, awk prints nothing; the cut name stays.
  Output(std::string(kHeader) + line("999999", "postgres+") + line("999998", "bash"));
  auto top = sys::Top();
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].Process, "postgres+");
  EXPECT_EQ((*top)[0].File, 0) << "ls fails, wc counts no line";
  EXPECT_EQ(sys::postProcessName("x+", static_cast<uint32_t>(::getpid())), "collect_tests");
}

TEST_F(TopTest, NoHeaderOrNoProcessLineGivesNoList) {
  testing::LogCapture log;
  Output("nothing like top\n");
  auto top = sys::Top();
  ASSERT_TRUE(top.ok());
  EXPECT_TRUE(top->empty());
  EXPECT_FALSE(collect::Top().has_value());

  // The pipeline itself cannot run: the error is returned and the collector gives no list.
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_FALSE(sys::Top().ok());
  EXPECT_FALSE(collect::Top().has_value());
  EXPECT_TRUE(log.Contains("[sys][Top] exec cmd:top -bn1|head -20 failed, error:"));
  EXPECT_TRUE(log.Contains("[funcs][Top] get top5 info failed: "));
}

}  // namespace
}  // namespace agent
