// The real agent on a host without /var/log/messages reads the kernel's log device: a unique line
// written into the real /dev/kmsg (as root) that matches a rule from the local back end arrives as
// one "sys.host.kernel.log" sample of value 1, and after a restart it is not counted again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/agent_run.h"
#include "tests/support/files.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WaitFor;

class KmsgRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::TestZkPort().empty()) GTEST_SKIP() << "AGENT_ZK_PORT is not set: no ZooKeeper";
    if (::geteuid() != 0) GTEST_SKIP() << "writing into the kernel log needs root";
    if (::access("/dev/kmsg", W_OK) != 0) GTEST_SKIP() << "/dev/kmsg is not writable";
    if (fs::exists("/var/log/messages")) {
      GTEST_SKIP() << "/var/log/messages exists: the agent follows it, not the kernel log device";
    }
    run_ = std::make_unique<testing::AgentRun>(agent::testing::AgentBinary(), testing::TestZkPort(),
                                               "kmsg-run");
  }

  // The values of the samples for the rule so far, in arrival order.
  std::vector<double> values() const {
    std::vector<double> out;
    for (const auto& u : run_->Updates()) {
      if (u.refused) continue;
      for (const auto& v : u.request.value("MetricValues", nlohmann::json::array())) {
        if (v.value("Metric", "") == "sys.host.kernel.log" &&
            v.value("Tags", "") == "type=kmsgtrial") {
          out.push_back(v.value("Value", 0.0));  // a zero is left out
        }
      }
    }
    return out;
  }
  std::string log() const { return testing::ReadFilesIn((run_->root() / "log").string()); }
  // True once the agent's log holds `text` for the `n`-th time.
  bool logged(const std::string& text, size_t n) const {
    return WaitFor(
        [&] {
          const std::string l = log();
          size_t count = 0;
          for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++count;
          return count >= n;
        },
        30s);
  }

  std::unique_ptr<testing::AgentRun> run_;
};

TEST_F(KmsgRunTest, ALineWrittenToTheKernelLogIsCountedOnceAcrossARestart) {
  const std::string token =
      "agent-kmsg-trial-" + std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  std::ofstream(run_->root() / "hbs.json")
      << nlohmann::json{{"KlogConfs", {{{"Id", 1}, {"Name", token}, {"ShortName", "kmsgtrial"}}}}}
             .dump();
  run_->WriteConfig(run_->BaseConfig(1));
  ASSERT_TRUE(run_->StartBackend({"--hbs-file", (run_->root() / "hbs.json").string()}));
  ASSERT_TRUE(run_->StartAgent());
  ASSERT_TRUE(logged("records already held passed over", 1)) << log();
  EXPECT_THAT(log(),
              ::testing::HasSubstr("[INFO][sys][CollectKernelLog] kernel log source: /dev/kmsg "
                                   "(/var/log/messages is missing)"));

  // "<12>": user facility, warning level, as an administrator's script would write it.
  const std::string line = "<12>" + token + " written by the whole-process trial\n";
  const int fd = ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fd);

  ASSERT_TRUE(WaitFor(
      [&] {
        const auto v = values();
        return std::count(v.begin(), v.end(), 1.0) == 1 && v.back() == 0.0;
      },
      30s))
      << ::testing::PrintToString(values());
  const std::string record = testing::ReadFile((run_->root() / "log" / "kernel.record").string());
  EXPECT_THAT(record, ::testing::StartsWith("kmsg seq="));
  ASSERT_TRUE(run_->StopAgent());

  // Restarted: the position is taken from the record, the line is not counted again.
  const size_t before = values().size();
  ASSERT_TRUE(run_->StartAgent());
  ASSERT_TRUE(logged("resuming after sequence", 1)) << log();
  ASSERT_TRUE(WaitFor([&] { return values().size() >= before + 3; }, 30s));
  const auto after = values();
  EXPECT_THAT(std::vector<double>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
              ::testing::Each(0.0));
  ASSERT_TRUE(run_->StopAgent());
}

}  // namespace
}  // namespace agent
