// The file-system statistics call and the runner that gives it a time limit.
#include "src/sys/statfs.h"

#include <chrono>
#include <future>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

namespace agent::sys {
namespace {

using namespace std::chrono_literals;

TEST(StatFsTest, AnswersForAMountPointAndNamesTheFailure) {
  auto root = StatFs("/");
  ASSERT_TRUE(root.ok()) << root.status();
  EXPECT_GT(root->Blocks, 0u);
  EXPECT_GT(root->Frsize, 0u);
  EXPECT_LE(root->Bavail, root->Bfree);
  EXPECT_LE(root->Bfree, root->Blocks);

  auto missing = StatFs("/no/such/mount");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "statfs /no/such/mount: No such file or directory");
}

// A stand-in for the kernel call: "/hung*" paths block until released; others answer at once.
class Gate {
 public:
  StatFsFn fn() {
    return [this](const std::string& path) -> absl::StatusOr<FsStats> {
      if (path.rfind("/hung", 0) == 0) released_.wait();
      FsStats s;
      s.Blocks = path.size();
      return s;
    };
  }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST(TimedStatFsTest, AHungMountIsSkippedUntilItsCallReturnsWhileOthersAreServed) {
  Gate gate;
  {
    TimedStatFs runner(gate.fn(), 50ms);
    auto ok = runner.Stat("/data");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->Blocks, 5u);
    EXPECT_EQ(runner.Threads(), 1u) << "one helper serves every call";

    auto hung = runner.Stat("/hung");
    EXPECT_TRUE(absl::IsDeadlineExceeded(hung.status())) << hung.status();
    EXPECT_EQ(hung.status().message(), "statfs /hung: no answer within 50ms");
    EXPECT_EQ(runner.Hung(), 1u);

    // Asked again while the call still hangs: refused at once, no second thread for it.
    auto again = runner.Stat("/hung");
    EXPECT_TRUE(absl::IsUnavailable(again.status())) << again.status();
    auto other = runner.Stat("/var");
    ASSERT_TRUE(other.ok()) << other.status();
    EXPECT_EQ(runner.Threads(), 2u);

    // Once the call returns the mount is served again and the extra thread ends.
    gate.Release();
    EXPECT_TRUE(testing::Eventually([&] { return runner.Hung() == 0 && runner.Threads() == 1; }));
    auto back = runner.Stat("/hung");
    ASSERT_TRUE(back.ok()) << back.status();
    EXPECT_EQ(back->Blocks, 5u);
  }
}

TEST(TimedStatFsTest, OutstandingCallsAreBoundedAndTheThreadsWithThem) {
  Gate gate;
  TimedStatFs runner(gate.fn(), 20ms, /*maxHung=*/2);
  EXPECT_TRUE(absl::IsDeadlineExceeded(runner.Stat("/hung1").status()));
  EXPECT_TRUE(absl::IsDeadlineExceeded(runner.Stat("/hung2").status()));
  auto refused = runner.Stat("/data");
  EXPECT_TRUE(absl::IsResourceExhausted(refused.status())) << refused.status();
  EXPECT_EQ(refused.status().message(), "statfs /data: 2 earlier calls have not returned");
  EXPECT_EQ(runner.Threads(), 2u) << "no thread is started while the limit is reached";
  gate.Release();
  EXPECT_TRUE(testing::Eventually([&] { return runner.Hung() == 0; }));
  EXPECT_TRUE(runner.Stat("/data").ok());
  EXPECT_TRUE(testing::Eventually([&] { return runner.Threads() == 1; }));
}

}  // namespace
}  // namespace agent::sys
