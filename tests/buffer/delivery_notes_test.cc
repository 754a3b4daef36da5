// The INFO lines that mark an outage of the transfer service in the log: the first spilled batch,
// the service answering again, and each replayed spill file, each once where it belongs.
#include "src/buffer/delivery_notes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/buffer/receive_data.h"
#include "src/buffer/spill.h"
#include "tests/buffer/buffer_fixture.h"

namespace agent::buffer {
namespace {

using ::testing::HasSubstr;
using namespace testing;

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class DeliveryNotesTest : public BufferTest {
 protected:
  void SetUp() override {
    BufferTest::SetUp();
    ResetDeliveryNotesForTest();
  }
  void sendOne(ReceiveData& rd, const std::string& metric) {
    rd.appendData(Value(metric));
    rd.appendData(Value(metric + "-b"));
    rd.sendData();
  }
};

TEST_F(DeliveryNotesTest, AnOutageIsAnnouncedOnceAndItsEndOnce) {
  const std::string spilling =
      "[INFO][cache][sendData] transfer service unavailable, spilling "
      "batches to " +
      dataDir().string() + " (2 values in the first one)";
  const std::string back = "[INFO][cache][sendData] transfer service answers again after ";
  ReceiveData rd(100);
  sendOne(rd, "ok");
  EXPECT_EQ(count(logText(), "transfer service"), 0u) << "nothing to say in normal operation";

  refuse();
  sendOne(rd, "a");
  sendOne(rd, "b");
  EXPECT_EQ(count(logText(), spilling), 1u) << logText();
  EXPECT_EQ(count(logText(), back), 0u);

  backend_->Clear(backend::Method::kUpdate);
  sendOne(rd, "c");
  sendOne(rd, "d");
  EXPECT_EQ(count(logText(), back + "6 failed calls\n"), 1u) << "two batches, three calls each";
  EXPECT_EQ(count(logText(), back), 1u);

  // The next outage is announced again.
  refuse();
  sendOne(rd, "e");
  EXPECT_EQ(count(logText(), spilling), 2u);
}

// While the pause window is still open the batches go to the spill files without a call; once a
// replay got through, those spills say nothing about the service and are not announced. A replay
// refused again makes the next spill announce the outage again.
TEST_F(DeliveryNotesTest, SpillsOfAnOpenWindowAreAnnouncedOnlyWhileTheServiceFails) {
  const std::string spilling = "transfer service unavailable, spilling batches to ";
  ReceiveData rd(100);
  refuse();
  for (int i = 0; i < 10; ++i) sendOne(rd, "a" + std::to_string(i));
  ASSERT_EQ(core::SleepTime.load(), 30) << "the window is open";
  EXPECT_EQ(count(logText(), spilling), 1u);

  backend_->Clear(backend::Method::kUpdate);
  MetricValueList replayed = Values("r", 2);
  ASSERT_TRUE(sendData(std::span<MetricValuePtr>(replayed), ""));
  now_ += 15;
  const int64_t calls = backend_->Calls(backend::Method::kUpdate);
  for (int i = 0; i < 3; ++i) sendOne(rd, "w" + std::to_string(i));
  EXPECT_EQ(backend_->Calls(backend::Method::kUpdate), calls) << "spilled without a call";
  EXPECT_EQ(count(logText(), spilling), 1u) << logText();

  refuse();
  EXPECT_FALSE(sendData(std::span<MetricValuePtr>(replayed), ""));
  sendOne(rd, "x");
  EXPECT_EQ(count(logText(), spilling), 2u);
}

TEST_F(DeliveryNotesTest, GrayServiceHasItsOwnLines) {
  enableGray();
  ReceiveData rd(100);
  refuse();
  sendOne(rd, "a");
  EXPECT_THAT(logText(),
              HasSubstr("transfer service unavailable, spilling batches to " + dataDir().string()));
  EXPECT_THAT(logText(), HasSubstr("transfer gray service unavailable, spilling batches to " +
                                   grayDir().string()));
  backend_->Clear(backend::Method::kUpdate);
  sendOne(rd, "b");
  EXPECT_THAT(logText(), HasSubstr("transfer service answers again after 3 failed calls"));
  EXPECT_THAT(logText(), HasSubstr("transfer gray service answers again after 3 failed calls"));
}

TEST_F(DeliveryNotesTest, EachReplayedFileIsLoggedWithItsCount) {
  fs::create_directories(dataDir());
  MetricValueList big = Values("big", 1500), small = Values("small", 3);
  ASSERT_TRUE(StoreThroughBuff((dataDir() / std::to_string(kT0)).string(), big).ok());
  ASSERT_TRUE(StoreThroughBuff((dataDir() / std::to_string(kT0 + 10)).string(), small).ok());
  now_ += 71;
  EXPECT_EQ(fillPass(dataDir().string(), ""), 2);
  const std::string log = logText();
  EXPECT_THAT(log, HasSubstr("[INFO][cache][ReadThroughBuff] spill file " +
                             (dataDir() / std::to_string(kT0)).string() +
                             " replayed: 1500 values sent; removed\n"));
  EXPECT_THAT(log, HasSubstr("[INFO][cache][ReadThroughBuff] spill file " +
                             (dataDir() / std::to_string(kT0 + 10)).string() +
                             " replayed: 3 values sent; removed\n"));
}

}  // namespace
}  // namespace agent::buffer
