// A large script download against a real HTTP server on loopback: the body goes to its file as it
// arrives, so what the download allocates stays far below the script's size, and the sum is still
// checked over every byte. The served file is sparse and read in pieces, so the test holds no copy
// of it either.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "src/plugins/download.h"
#include "tests/http/server_util.h"
#include "tests/support/alloc_peak.h"
#include "tests/support/files.h"

namespace agent::plugins {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr off_t kScriptBytes = off_t{48} << 20;

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    closedir(d);
  }
  return out;
}

TEST(DownloadMemoryTest, LargeScriptIsStreamedToItsFileAndItsSumCheckedOverEveryByte) {
  ::setenv("no_proxy", "*", 1);
  agent::testing::TempDir root("download-memory");
  // A sparse file with a few bytes written far apart, so a body cut or reordered changes its sum.
  const std::string served = root.Path("served");
  const int fd = ::open(served.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kScriptBytes), 0);
  for (off_t at : {off_t{0}, kScriptBytes / 3, kScriptBytes - 1}) {
    ASSERT_EQ(::pwrite(fd, "#", 1, at), 1);
  }
  auto sum = FileMd5Hex(served);
  ASSERT_TRUE(sum.ok()) << sum.status();

  http::LoopbackServer server([fd](httplib::Server& s) {
    s.Get("/big.sh", [fd](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(static_cast<size_t>(kScriptBytes), "application/octet-stream",
                               [fd](size_t offset, size_t length, httplib::DataSink& sink) {
                                 char buf[65536];
                                 const ssize_t n = ::pread(fd, buf, std::min(length, sizeof buf),
                                                           static_cast<off_t>(offset));
                                 return n > 0 && sink.write(buf, static_cast<size_t>(n));
                               });
    });
  });
  const std::string domain = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  // A loaded machine may take a while over 48 MiB; the size cap stays the real one.
  SetDownloadLimitsForTest({120s, size_t{64} << 20});

  struct Case {
    const char* name;
    std::string md5;
    bool stored;
  };
  const Case cases[] = {
      {"matching sum", *sum, true},
      {"another sum", std::string(32, '0'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root.Path(std::string("plugins-") + (c.stored ? "ok" : "bad")) + "/";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    absl::Status st;
    const int64_t peak =
        agent::testing::AllocPeakDuring([&] { st = downloadScript(domain, dir, "big.sh", c.md5); });
    EXPECT_LT(peak, int64_t{4} << 20)
        << "peak " << peak << " bytes for a script of " << kScriptBytes;
    if (!c.stored) {
      EXPECT_EQ(st.code(), absl::StatusCode::kDataLoss) << st;
      EXPECT_THAT(entries(dir), IsEmpty()) << "no temporary file left";
      continue;
    }
    ASSERT_TRUE(st.ok()) << st;
    EXPECT_THAT(entries(dir), ElementsAre("big.sh"));
    struct stat info;
    ASSERT_EQ(::stat((dir + "big.sh").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, kScriptBytes);
    EXPECT_EQ(info.st_mode & 07777, 0755);
    auto stored = FileMd5Hex(dir + "big.sh");
    ASSERT_TRUE(stored.ok()) << stored.status();
    EXPECT_EQ(*stored, *sum);
  }
  SetDownloadLimitsForTest({});
  ::close(fd);
}

}  // namespace
}  // namespace agent::plugins
