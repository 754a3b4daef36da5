// The whole agent reporting file-system space: the real binary reads a mount table from a fixture
// root (AGENT_FS_ROOT), asks the kernel for the statistics of each admitted mount point under that
// root, and sends the records to the local back end. The values must be those the kernel gives
// for the same directories at that moment.
#include <sys/statvfs.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/agent_run.h"
#include "tests/support/files.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(DiskRunTest, AdmittedMountsAreReportedWithTheKernelsFigures) {
  if (testing::TestZkPort().empty()) GTEST_SKIP() << "AGENT_ZK_PORT is not set: no ZooKeeper";
  testing::AgentRun run(agent::testing::AgentBinary(), testing::TestZkPort(), "disk");
  const fs::path root = run.root() / "fsroot";
  fs::create_directories(root / "data");
  fs::create_directories(root / "ro");
  testing::WriteFile((root / "proc" / "mounts").string(),
                     "/dev/vdz1 /data ext4 rw,relatime 0 0\n"
                     "/dev/vdz1 /data/again ext4 rw,relatime 0 0\n"
                     "tmpfs /ro tmpfs ro,nosuid 0 0\n"
                     "proc /proc proc rw 0 0\n"
                     "/dev/vdz2 /gone ext4 rw 0 0\n"
                     "/dev/loop0 /snap squashfs ro 0 0\n");
  auto cfg = run.BaseConfig(1);
  cfg["collector"]["filesys"]["fileSystem"]["whitelist"] = {"ext4", "tmpfs"};
  cfg["collector"]["filesys"]["fileSystem"]["blacklist"] = {"("};
  cfg["collector"]["filesys"]["mountDevice"]["blacklist"] = {"loop"};
  run.WriteConfig(cfg);
  ASSERT_TRUE(run.StartBackend());
  ASSERT_TRUE(run.StartAgent({{"AGENT_FS_ROOT", root.string()}}));

  // metric|tags -> value of the first df records that arrive.
  std::map<std::string, double> got;
  const auto collect = [&] {
    got.clear();
    for (const testing::UpdateRequest& u : run.Updates()) {
      for (const auto& v : u.request.value("MetricValues", nlohmann::json::array())) {
        const std::string m = v.value("Metric", "");
        if (m.rfind("sys.host.disk.", 0) != 0) continue;
        got.emplace(m + "|" + v.value("Tags", ""), v.value("Value", 0.0));
      }
    }
    return got.count("sys.host.disk.fs.ro|device=tmpfs,mount=/ro") != 0 &&
           got.count("sys.host.disk.fs.ro|device=/dev/vdz1,mount=/data") != 0;
  };
  ASSERT_TRUE(testing::WaitFor(collect, 30s)) << "log in " << run.root() / "log";
  struct statvfs s {};
  ASSERT_EQ(::statvfs((root / "data").c_str(), &s), 0);
  ASSERT_TRUE(run.StopAgent());

  const std::string data = "|device=/dev/vdz1,mount=/data";
  EXPECT_EQ(got["sys.host.disk.fs.ro" + data], 0);
  EXPECT_EQ(got["sys.host.disk.fs.ro|device=tmpfs,mount=/ro"], 1);
  for (const auto& [key, value] : got) {
    EXPECT_EQ(key.find("/gone"), std::string::npos) << "its statistics fail: " << key;
    EXPECT_EQ(key.find("/data/again"), std::string::npos) << "the shorter mount point wins";
    EXPECT_EQ(key.find("loop"), std::string::npos) << key;
  }
  // The space figures of the moment, within what the file system can change in a few seconds.
  const double total = static_cast<double>(s.f_blocks) * s.f_frsize;
  const double free = static_cast<double>(s.f_bavail) * s.f_frsize;
  const double used = static_cast<double>(s.f_blocks - s.f_bfree) * s.f_frsize;
  EXPECT_NEAR(got["sys.host.disk.df.free" + data], free, total * 0.01);
  EXPECT_NEAR(got["sys.host.disk.df.used" + data], used, total * 0.01);
  EXPECT_NEAR(got["sys.host.disk.df.used.percent" + data], used * 100 / (used + free), 1);
  EXPECT_NEAR(
      got["sys.host.disk.df.used.percent" + data] + got["sys.host.disk.df.free.percent" + data],
      100, 0.11);
  if (s.f_files != 0) {
    EXPECT_NEAR(got["sys.host.disk.inodes.used" + data], static_cast<double>(s.f_files - s.f_ffree),
                s.f_files * 0.01);
    EXPECT_NEAR(got["sys.host.disk.inodes.free" + data], static_cast<double>(s.f_ffree),
                s.f_files * 0.01);
  }

  const std::string log = testing::ReadFilesIn((run.root() / "log").string());
  EXPECT_NE(log.find("[funcs][DfMetrics] collect disk capacity failed: statfs " +
                     (root / "gone").string() + ": No such file or directory /dev/vdz2 /gone"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[funcs][CheckRegexpList] invalid pattern \"(\":"), std::string::npos) << log;
}

}  // namespace
}  // namespace agent
