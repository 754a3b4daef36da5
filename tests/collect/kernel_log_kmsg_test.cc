// The kernel-log watcher on a host without the system log file: it reads the kernel's log device,
// here a FIFO under a temporary root fed by the test. Records held at start, continuation lines,
// escapes and user-space records; restarts from a recorded position (same boot, another boot, a
// position overwritten meanwhile, a system log line left by the file source); an overwrite gap
// reported by the device; and the source chosen once at start.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/collect/kernel_log.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace agent::collect {
namespace {

using agent::testing::Eventually;
using agent::testing::LogCapture;
using agent::testing::ReadFile;
using agent::testing::TempDir;
using agent::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// "priority,seq,usec,-;message" and a line end.
std::string rec(int priority, uint64_t seq, std::string_view message) {
  return std::to_string(priority) + "," + std::to_string(seq) + "," + std::to_string(seq * 1000) +
         ",-;" + std::string(message) + "\n";
}
std::string kern(uint64_t seq, std::string_view message) { return rec(3, seq, message); }

class KmsgWatcherTest : public ::testing::Test {
 protected:
  KmsgWatcherTest()
      : root_("kmsg-root"),
        kmsg_(root_.Path("dev/kmsg")),
        messages_(root_.Path("var/log/messages")),
        logdir_(root_.Path("log")) {
    root_.Write("proc/sys/kernel/random/boot_id", "B\n");
    ::mkdir(logdir_.c_str(), 0755);
    ::mkdir(root_.Path("var").c_str(), 0755);
    ::mkdir(root_.Path("var/log").c_str(), 0755);
    ::mkdir(root_.Path("dev").c_str(), 0755);
    EXPECT_EQ(::mkfifo(kmsg_.c_str(), 0600), 0);
    // Held open for reading and writing: the watcher's open never waits and never sees the
    // writers gone.
    fifo_ = ::open(kmsg_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fifo_, 0);
    rules_.Store({{1, "EXT4-fs error", "", "ext4"},
                  {2, R"(line \d+$)", "", "numbered"},
                  {3, "\tcrc", "", "tab"}});
  }
  ~KmsgWatcherTest() override {
    watcher_.reset();
    ::close(fifo_);
  }

  void start(sys::KmsgReader::ReadFn read = nullptr) {
    KlogWatcher::Options o;
    o.logdir = logdir_;
    o.watchedPath = messages_;
    o.kmsgPath = kmsg_;
    o.bootIdPath = root_.Path("proc/sys/kernel/random/boot_id");
    o.kmsgRead = std::move(read);
    o.rules = &rules_;
    o.inited = &inited_;
    o.alarm = &alarm_;
    watcher_ = std::make_unique<KlogWatcher>(std::move(o));
    watcher_->Start();
    inited_.Set(true);
  }
  void feed(std::string_view text) {
    ASSERT_EQ(::write(fifo_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string record() const { return ReadFile(logdir_ + "/kernel.record"); }
  // True once the record file holds the position `seq` of boot "B".
  bool recorded(uint64_t seq) const {
    return Eventually([&] { return record() == KmsgPositionText(seq, "B"); });
  }
  std::vector<std::pair<std::string, double>> collect() {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& v : alarm_.Drain(*rules_.Load())) out.emplace_back(v->tags(), v->value());
    return out;
  }

  LogCapture log_;
  TempDir root_;
  std::string kmsg_;
  std::string messages_;
  std::string logdir_;
  int fifo_ = -1;
  core::KlogConfHolder rules_;
  core::InitFlag inited_;
  kernelLogAlarm alarm_;
  std::unique_ptr<KlogWatcher> watcher_;
};

TEST_F(KmsgWatcherTest, NewKernelRecordsAreMatchedOnTheirMessageAlone) {
  feed(kern(1, "EXT4-fs error held at start") + kern(2, "line 2") + rec(14, 3, "line 3"));
  start();
  ASSERT_TRUE(recorded(3)) << "the records held at start are passed over, the last one recorded";
  EXPECT_TRUE(log_.Contains("[INFO][sys][CollectKernelLog] kernel log source: " + kmsg_ + " (" +
                            messages_ + " is missing)"));
  // The position is saved just before the line saying so is logged.
  EXPECT_TRUE(Eventually([&] {
    return log_.Contains("no position recorded, 3 records already held passed over");
  })) << log_.Text();

  feed(kern(4, "EXT4-fs error (device sda1): bad block") +
       " SUBSYSTEM=block\n DEVICE=line 4\n");  // the dictionary is not the message
  feed(rec(30, 5, "systemd[1]: EXT4-fs error in a daemon's own line"));
  feed(rec(12, 6, "written by root, line 6"));  // user space, no tag of its own: counted
  feed(kern(7, "link\\x09crc error"));
  feed(kern(8, "nothing matches"));
  ASSERT_TRUE(recorded(8));
  EXPECT_THAT(collect(),
              ElementsAre(Pair("type=ext4", 1), Pair("type=numbered", 1), Pair("type=tab", 1)));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("[WARN]")));
  EXPECT_FALSE(watcher_->Ended());
}

TEST_F(KmsgWatcherTest, RestartFromTheRecordFileNeitherRepeatsNorSkips) {
  struct Case {
    std::string name;
    std::string record;          // the record file at start ("" none)
    std::vector<uint64_t> held;  // sequence numbers held by the device ("line N" each)
    int handled;                 // "line N" records counted
    std::string logged;
  };
  const Case cases[] = {
      {"same boot", "kmsg seq=5 boot=B", {3, 4, 5, 6, 7, 8}, 3, "resuming after sequence 5"},
      {"another boot", "kmsg seq=5 boot=A", {0, 1, 2}, 3, "the record is of boot \"A\""},
      {"overwritten meanwhile",
       "kmsg seq=5 boot=B",
       {9, 10},
       2,
       "[WARN][sys][CollectKernelLog] kernel log records overwritten before they were read: 3 "
       "lost"},
      {"system log line",
       "Mar 13 01:02:03 host kernel: [1.5] line 4",
       {4, 5},
       0,
       "no position recorded, 2 records already held passed over"},
      {"unusable position", "kmsg seq= boot=B", {4, 5}, 0, "no position recorded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logFrom = log_.Text().size();
    WriteFile(logdir_ + "/kernel.record", c.record);
    for (uint64_t s : c.held) feed(kern(s, "line " + std::to_string(s)));
    start();
    const uint64_t last = c.held.back();
    ASSERT_TRUE(recorded(last));
    // The position may be saved just before the line saying so is logged.
    EXPECT_TRUE(Eventually([&] {
      return log_.Text().find(c.logged, logFrom) != std::string::npos;
    })) << log_.Text();
    // A record after the catch-up is handled as well.
    feed(kern(last + 1, "line after"));
    ASSERT_TRUE(recorded(last + 1));
    watcher_.reset();
    std::vector<std::pair<std::string, double>> want = {{"type=ext4", 0}};
    for (int i = 0; i < c.handled; ++i) want.emplace_back("type=numbered", 1);
    if (c.handled == 0) want.emplace_back("type=numbered", 0);
    want.emplace_back("type=tab", 0);
    EXPECT_EQ(collect(), want);
  }
}

TEST_F(KmsgWatcherTest, AnOverwriteReportedByTheDeviceIsLoggedOnceWithTheCountLost) {
  std::atomic<bool> overwrite{false};
  start([&](int fd, char* buf, size_t size) -> ssize_t {
    if (overwrite.exchange(false)) {
      errno = EPIPE;
      return -1;
    }
    return ::read(fd, buf, size);
  });
  ASSERT_TRUE(Eventually([&] { return log_.Contains("0 records already held passed over"); }));
  feed(kern(1, "line 1"));
  ASSERT_TRUE(recorded(1));
  overwrite = true;
  feed(kern(6, "line 6") + kern(7, "line 7"));
  ASSERT_TRUE(recorded(7));
  EXPECT_FALSE(overwrite.load());
  const std::string warn =
      "[WARN][sys][CollectKernelLog] kernel log records overwritten before they were read: 4 lost";
  const std::string text = log_.Text();
  EXPECT_THAT(text, HasSubstr(warn));
  EXPECT_EQ(text.find("[WARN]"), text.rfind("[WARN]")) << "logged once";
  EXPECT_THAT(collect(),
              ElementsAre(Pair("type=ext4", 0), Pair("type=numbered", 1), Pair("type=numbered", 1),
                          Pair("type=numbered", 1), Pair("type=tab", 0)));
}

TEST_F(KmsgWatcherTest, TheSourceIsChosenOnceAtStart) {
  start();
  ASSERT_TRUE(Eventually([&] { return log_.Contains("0 records already held passed over"); }));
  // The system log file appears later: left alone until the next start.
  WriteFile(messages_, "Mar 13 01:02:03 host kernel: [1.5] EXT4-fs error in the file\n");
  feed(kern(1, "line 1"));
  ASSERT_TRUE(recorded(1));
  EXPECT_THAT(collect(),
              ElementsAre(Pair("type=ext4", 0), Pair("type=numbered", 1), Pair("type=tab", 0)));

  // Next start: the file is there, so it is followed and the device is not read.
  watcher_.reset();
  start();
  ASSERT_TRUE(Eventually([&] { return log_.Contains("kernel log source: " + messages_ + "\n"); }));
  feed(kern(2, "link\\x09crc on the device"));
  // The first line read decides where the file starts (lines present at that moment are passed
  // over), so the next line is written once that has happened.
  ASSERT_TRUE(
      Eventually([&] { return log_.Contains("Tail file, firstopen or reopen, not found"); }));
  const std::string fileLine = "Mar 13 01:02:04 host kernel: [2.5] line 9";
  {
    const int fd = ::open(messages_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string l = fileLine + "\n";
    ASSERT_EQ(::write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    ::close(fd);
  }
  ASSERT_TRUE(Eventually([&] { return record() == fileLine; }));
  // The file's first line is handled too: a one-line file the record does not know.
  EXPECT_THAT(collect(),
              ElementsAre(Pair("type=ext4", 1), Pair("type=numbered", 1), Pair("type=tab", 0)));
}

TEST_F(KmsgWatcherTest, ADeviceThatCannotBeOpenedLeavesTheWatcherWaitingForTheFile) {
  ASSERT_EQ(::unlink(kmsg_.c_str()), 0);
  WriteFile(logdir_ + "/kernel.record", "an older line");
  start();
  ASSERT_TRUE(Eventually([&] {
    return log_.Contains("[ERROR][sys][CollectKernelLog] " + messages_ +
                         " is missing and the kernel log device cannot be read, error: open " +
                         kmsg_);
  }));
  // Logged just after the error line.
  EXPECT_TRUE(Eventually([&] { return log_.Contains("kernel log source: " + messages_ + "\n"); }));
  const std::string line = "Mar 13 01:02:03 host kernel: [1.5] EXT4-fs error late";
  WriteFile(messages_, line + "\n");
  ASSERT_TRUE(Eventually([&] { return record() == line; }));
  EXPECT_THAT(collect(),
              ElementsAre(Pair("type=ext4", 1), Pair("type=numbered", 0), Pair("type=tab", 0)));
}

TEST(KmsgPositionTest, TextRoundTripAndOtherTexts) {
  const std::optional<KmsgPosition> p = ParseKmsgPosition(KmsgPositionText(42, "b-1 2"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->seq, 42u);
  EXPECT_EQ(p->bootId, "b-1 2");
  for (std::string_view text : {"", "kmsg seq=42", "kmsg seq=x boot=b", "kmsg seq=-1 boot=b",
                                "Mar 13 01:02:03 host kernel: [1.5] kmsg seq=1 boot=b"}) {
    EXPECT_FALSE(ParseKmsgPosition(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace agent::collect
