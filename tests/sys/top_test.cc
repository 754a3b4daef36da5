// Reading `top` output: which lines count, where the descriptor counts and full names come from,
// and which lines are skipped for their numbers.
#include "src/sys/top.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent::sys {
namespace {

constexpr char kHeader[] =
    "top - 10:00:00 up 1 day,  2 users,  load average: 0.10, 0.20, 0.30\n"
    "\n"
    "  PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n";

std::string Line(std::string_view pid, std::string_view user, std::string_view cpu,
                 std::string_view mem, std::string_view cmd) {
  return std::string(pid) + " " + std::string(user) + " 20 0 1000 200 100 S " + std::string(cpu) +
         " " + std::string(mem) + " 0:01.00 " + std::string(cmd) + "\n";
}

// Probes that answer from tables and note what they were asked.
struct FakeProbes {
  std::vector<std::string> fdAsked;
  std::vector<std::string> badNumbers;
  TopProbes probes() {
    TopProbes p;
    p.fdList = [this](std::string_view pid) -> absl::StatusOr<std::string> {
      fdAsked.emplace_back(pid);
      if (pid == "13") return absl::UnknownError("exit status 1");
      return std::string("  7\n");
    };
    p.fullName = [](std::string name, uint32_t pid) {
      return pid == 812 ? std::string("php-fpm7.4-long") : name;
    };
    p.badNumber = [this](const absl::Status& st) { badNumbers.emplace_back(st.message()); };
    return p;
  }
};

TEST(TopParseTest, FiveProcessLinesAfterTheHeader) {
  std::string out = std::string("  1 root 20 0 1 1 1 S 99.0 1.0 0:00.00 before-header\n") +
                    kHeader + Line("9", "root", "0.0", "0.0", "top") +  // never counted
                    "short line\n" + Line("812", "www-data", "55.5", "2.5", "php-fpm7.4+") +
                    Line("13", "root", "1.0", "0.1", "vanished") +  // counted, no fd count
                    Line("14", "root", "x", "0.1", "badcpu") +      // counted, bad number
                    Line("15", "daemon", "3.0", "0.3", "cron") +
                    Line("16", "root", "2", "0", "sh") +
                    Line("17", "root", "1", "0", "sixth");  // past the fifth counted line
  FakeProbes fake;
  const std::vector<TopUsage> top = ParseTopOutput(out, fake.probes());
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].Pid, 812u);
  EXPECT_EQ(top[0].Process, "php-fpm7.4-long") << "a name cut with + is looked up";
  EXPECT_EQ(top[0].User, "www-data");
  EXPECT_DOUBLE_EQ(top[0].Cpu, 55.5);
  EXPECT_DOUBLE_EQ(top[0].Mem, 2.5);
  EXPECT_DOUBLE_EQ(top[0].File, 7);
  EXPECT_EQ(top[1].Process, "cron");
  EXPECT_EQ(top[2].Process, "sh");
  EXPECT_THAT(fake.fdAsked, ::testing::ElementsAre("812", "13", "14", "15", "16"));
  EXPECT_THAT(fake.badNumbers, ::testing::ElementsAre("parsing \"x\": invalid syntax"));
}

// A pid field that is no pid skips its line before its descriptors are asked for: the command
// line that counts them never holds text from top's output.
TEST(TopParseTest, PidOutsideThePidRangeSkipsItsLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"-1", "value out of range"},     {"4294967296", "value out of range"},
      {"8.7e62", "value out of range"}, {"nan", "value out of range"},
      {"inf", "value out of range"},    {"$(touch${IFS}m)", "invalid syntax"},
      {"`reboot`", "invalid syntax"},
  };
  for (auto [pid, error] : cases) {
    const std::string out = std::string(kHeader) + Line(pid, "root", "1.0", "0.1", "odd") +
                            Line("20", "root", "2.0", "0.2", "good");
    FakeProbes fake;
    const std::vector<TopUsage> top = ParseTopOutput(out, fake.probes());
    ASSERT_EQ(top.size(), 1u) << pid;
    EXPECT_EQ(top[0].Pid, 20u) << pid;
    EXPECT_THAT(fake.fdAsked, ::testing::ElementsAre("20")) << pid;
    EXPECT_THAT(fake.badNumbers,
                ::testing::ElementsAre("parsing \"" + std::string(pid) + "\": " + error));
  }
}

}  // namespace
}  // namespace agent::sys
