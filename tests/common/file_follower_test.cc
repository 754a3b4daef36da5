// The file follower against a real file in a temporary directory: a file missing at first, lines
// written in pieces, rename-and-recreate rotation, truncation, removal and recreation, a 1 MB line,
// and a prompt stop. Lines are collected on the follower's thread and checked with Eventually.
#include "src/common/file_follower.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace agent::common {
namespace {

using agent::testing::Eventually;
using agent::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::Pair;

using Lines = std::vector<std::pair<std::string, int64_t>>;

void append(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// A follower of dir/messages running on a thread of its own, recording every line.
class Following {
 public:
  explicit Following(const TempDir& dir) : path_(dir.Path("messages")), follower_(path_) {}
  ~Following() { Stop(); }

  void Start() {
    ASSERT_TRUE(follower_.Start().ok());
    thread_ = std::jthread([this](std::stop_token st) {
      result_ = follower_.Run(st, [this](std::string_view line, int64_t n) {
        std::lock_guard<std::mutex> l(mu_);
        lines_.emplace_back(std::string(line), n);
      });
    });
  }
  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  Lines lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // True once `n` lines arrived.
  bool Has(size_t n) {
    return Eventually([&] { return lines().size() >= n; });
  }
  const std::string& path() const { return path_; }
  absl::Status result() const { return result_; }

 private:
  std::string path_;
  FileFollower follower_;
  std::mutex mu_;
  Lines lines_;
  absl::Status result_;
  std::jthread thread_;
};

TEST(FileFollowerTest, WaitsForAMissingFileThenReadsItFromTheStartAndFollowsIt) {
  TempDir dir("follow");
  Following f(dir);
  f.Start();
  append(f.path(), "one\ntwo\nthr");
  ASSERT_TRUE(f.Has(2));
  append(f.path(), "ee\n\nfour\n");
  ASSERT_TRUE(f.Has(5));
  EXPECT_THAT(f.lines(), ElementsAre(Pair("one", 1), Pair("two", 2), Pair("three", 3), Pair("", 4),
                                     Pair("four", 5)));
  f.Stop();
  EXPECT_TRUE(f.result().ok()) << f.result();
}

TEST(FileFollowerTest, RotationFinishesTheOldFileThenNumbersTheNewOneFromOne) {
  TempDir dir("follow");
  Following f(dir);
  append(f.path(), "a\nb\n");
  f.Start();
  ASSERT_TRUE(f.Has(2));
  // The writer still holds the old file; its last line has no end yet when the file is renamed.
  const int old = ::open(f.path().c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(old, 0);
  ASSERT_EQ(::write(old, "c\nd", 3), 3);
  ASSERT_EQ(std::rename(f.path().c_str(), dir.Path("messages.1").c_str()), 0);
  ::close(old);
  append(f.path(), "x\n");
  ASSERT_TRUE(f.Has(5));
  append(f.path(), "y\n");
  ASSERT_TRUE(f.Has(6));
  EXPECT_THAT(f.lines(), ElementsAre(Pair("a", 1), Pair("b", 2), Pair("c", 3), Pair("d", 4),
                                     Pair("x", 1), Pair("y", 2)));
}

TEST(FileFollowerTest, TruncationAndRecreationReopenFromTheStart) {
  TempDir dir("follow");
  Following f(dir);
  append(f.path(), "first line\nsecond line\n");
  f.Start();
  ASSERT_TRUE(f.Has(2));
  ASSERT_EQ(::truncate(f.path().c_str(), 0), 0);
  append(f.path(), "t\n");
  ASSERT_TRUE(f.Has(3));
  ASSERT_EQ(::unlink(f.path().c_str()), 0);
  // Removed: nothing to read until the path exists again.
  append(f.path(), "r1\nr2\n");
  ASSERT_TRUE(f.Has(5));
  EXPECT_THAT(f.lines(), ElementsAre(Pair("first line", 1), Pair("second line", 2), Pair("t", 1),
                                     Pair("r1", 1), Pair("r2", 2)));
}

TEST(FileFollowerTest, AMegabyteLineArrivesWhole) {
  TempDir dir("follow");
  Following f(dir);
  f.Start();
  const std::string big(1 << 20, 'k');
  append(f.path(), big.substr(0, 300000));
  append(f.path(), big.substr(300000) + "\nnext\n");
  ASSERT_TRUE(f.Has(2));
  Lines got = f.lines();
  EXPECT_EQ(got[0].first.size(), big.size());
  EXPECT_EQ(got[0].second, 1);
  EXPECT_THAT(got[1], Pair("next", 2));
}

TEST(FileFollowerTest, StartFailsWithoutTheDirectory) {
  TempDir dir("follow");
  FileFollower f(dir.Path("no/such/messages"));
  EXPECT_FALSE(f.Start().ok());
  EXPECT_FALSE(f.Run({}, [](std::string_view, int64_t) {}).ok()) << "not started";
}

}  // namespace
}  // namespace agent::common
