// Spill files under hostile conditions: files removed by age (logged with their name and count),
// a full spill disk (batches held in memory and written once space returns), over-long and binary
// lines, links and other entries named like spill files, a read-only spill directory, and the
// modes of the files the agent creates.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "src/buffer/receive_data.h"
#include "src/buffer/spill.h"
#include "src/buffer/spill_notes.h"
#include "src/transport/wire_json.h"
#include "tests/buffer/buffer_fixture.h"

namespace agent::buffer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace testing;

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Every value line of every spill file of `dir`, in file order.
std::vector<std::string> SpilledMetrics(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& name : Files(dir)) {
    std::istringstream in(ReadAll(dir / name));
    std::string line;
    while (std::getline(in, line)) {
      MetricValue v;
      // Lines that do not decode are dropped silently, empty ones included, so the size of the
      // result is the number of readable values, not the number of lines.
      if (transport::DecodeMetricValue(line, &v).ok()) out.push_back(v.metric());
    }
  }
  return out;
}

// The notes behind the said-once log lines outlive a single test, so they are reset on both sides
// of it; otherwise a line already said in one test could be missing in the next. The base fixture
// is set up first and torn down last.
class SpillFaultTest : public BufferTest {
 protected:
  void SetUp() override {
    BufferTest::SetUp();
    ResetSpillNotesForTest();
  }
  void TearDown() override {
    ResetSpillNotesForTest();
    BufferTest::TearDown();
  }
};

// --- removal by age ---

TEST_F(SpillFaultTest, RemovalsByAgeAreLoggedWithTheFileAndItsValues) {
  // With 1000 s of retention the files below, 2000 and 3000 s old, have expired, so listing the
  // directory is enough to remove them; no refill pass runs here.
  setConfig([](core::GlobalConfig& c) { c.resend.retentiontime = 1000; });
  fs::create_directories(dataDir());
  const std::string full = (dataDir() / std::to_string(kT0 - 2000)).string();
  const std::string empty = (dataDir() / std::to_string(kT0 - 3000)).string();
  // Three values are expected from this text: a, b and the last one, c, which has no line end. The
  // empty line between a and b adds nothing.
  WriteFile(full, R"({"Metric":"a"})"
                  "\n\n"  // a value that could not be encoded is not counted
                  R"({"Metric":"b"})"
                  "\n"
                  R"({"Metric":"c"})");
  WriteFile(empty, "");
  // A name far in the past must not overflow the age.
  WriteFile(dataDir() / "-9223372036854775808", R"({"Metric":"old"})"
                                                "\n");
  // kT0 minus the smallest int64 does not fit in an int64; the age is expected to stop at
  // 9223372036854775807, which still counts as expired, so this third file goes too.
  EXPECT_THAT(getFileNameArr(kT0, dataDir().string()), IsEmpty());
  EXPECT_THAT(Files(dataDir()), IsEmpty());
  const std::string log = logText();
  EXPECT_THAT(log,
              HasSubstr("[cache][getFileNameArr] spill file " + full +
                        " removed unreplayed after 2000 s (retention 1000 s): 3 values lost\n"));
  EXPECT_THAT(log, HasSubstr("[cache][getFileNameArr] spill file " + empty +
                             " removed after 3000 s (retention 1000 s): it held no values\n"));
  EXPECT_THAT(log, HasSubstr("-9223372036854775808 removed unreplayed after 9223372036854775807 s "
                             "(retention 1000 s): 1 values lost\n"));
  EXPECT_EQ(core::LostValuesNum.load(), 3 + 1) << "counted as lost in the statistics too";
  EXPECT_EQ(backend_->Calls(backend::Method::kUpdate), 0);
}

TEST_F(SpillFaultTest, RetentionOfZeroOrLessRemovesNothingAndSaysSoOnce) {
  for (int64_t retention : {0, -1}) {
    SCOPED_TRACE(retention);
    ResetSpillNotesForTest();
    setConfig([&](core::GlobalConfig& c) { c.resend.retentiontime = retention; });
    MetricValueList batch = Values("outage", 3);
    ASSERT_TRUE(StoreBatch(dataDir().string(), batch).ok());
    now_ += 100;  // replayable: the file must stay until it is replayed
    for (int pass = 0; pass < 3; ++pass) {
      EXPECT_THAT(getFileNameArr(common::NowUnix(), dataDir().string()), Not(IsEmpty()));
    }
    EXPECT_EQ(SpilledMetrics(dataDir()).size(), 3u);
    EXPECT_EQ(Count(logText(), "[cache][getFileNameArr] resend.retentiontime is " +
                                   std::to_string(retention) + ": spill files in " +
                                   dataDir().string() + " are not removed by age\n"),
              1u);
    fs::remove_all(dataDir());
  }
}

// --- a full spill disk ---

TEST_F(SpillFaultTest, FullDiskHoldsBatchesInMemoryAndWritesThemOnceSpaceReturns) {
  const fs::path mnt = root_ / "small";
  SmallFs small(mnt, "64k");
  FaultFs faults;  // where mounting is not allowed: writes fail as on a full disk
  if (!small.ok()) SetSpillFsForTest(&faults);
  const fs::path dir = mnt / "resend";
  setConfig([&](core::GlobalConfig& c) { c.resend.datadir = dir.string(); });
  refuse();
  ReceiveData rd(100000);
  auto sendBatch = [&](const std::string& prefix) {
    for (int i = 0; i < 100; ++i) rd.appendData(Value(prefix + "-" + std::to_string(i)));
    rd.sendData();
  };
  int batches = 0;
  // Ends at the first held value; the bound of 40 keeps the loop finite if the disk does not fill,
  // and the assertion after it reports that case. In the fallback b0 and b1 are written and b2
  // fails, which leaves batches at 3, with 200 values on disk and 100 held.
  while (core::HeldValuesNum.load() == 0 && batches < 40) {
    if (!small.ok() && batches == 2) faults.failAppends = -1;
    sendBatch("b" + std::to_string(batches++));
  }
  ASSERT_GT(core::HeldValuesNum.load(), 0) << "the disk never filled";
  const std::vector<std::string> written = SpilledMetrics(dir);
  sendBatch("full");  // held as well, without a write attempt
  EXPECT_EQ(core::HeldValuesNum.load(),
            static_cast<int64_t>(static_cast<size_t>(batches) * 100 + 100 - written.size()));
  EXPECT_EQ(static_cast<int64_t>(rd.heldSize(dir.string())), core::HeldValuesNum.load());
  EXPECT_EQ(core::LostValuesNum.load(), 0);
  EXPECT_EQ(SpilledMetrics(dir), written);
  // One line per failed batch, not one per value.
  const std::string log = logText();
  // Two failed batches: the one that found the disk full and the one sent after it. Just the first
  // of them tried to write, so the write error may appear at most once.
  EXPECT_EQ(Count(log, "[cache][sendData] spill failed, "), 2u);
  EXPECT_LE(Count(log, "[cache][storeThroughBuff] Write data: "), 1u);
  EXPECT_THAT(log, HasSubstr(" values held in memory until they can be written ("));

  // The refill delivered the files and removed them: the next send writes what was held first.
  if (small.ok()) {
    for (const auto& name : Files(dir)) fs::remove(dir / name);
  } else {
    faults.failAppends = 0;
    for (const auto& name : Files(dir)) fs::remove(dir / name);
  }
  sendBatch("after");
  EXPECT_EQ(core::HeldValuesNum.load(), 0);
  EXPECT_EQ(rd.heldSize(dir.string()), 0u);
  std::vector<std::string> got = SpilledMetrics(dir);
  // What was sent and is not in the removed files: in the fallback 3 * 100 + 200 - 200 = 300
  // values. The first is b2-0, index 300 - 101 = 199 is full-99, the last one held, and after-99
  // ends the list. Dividing written.size() by 100 gives the first held batch, provided a batch is
  // written whole or not at all.
  ASSERT_EQ(got.size(), static_cast<size_t>(batches) * 100 + 200 - written.size());
  EXPECT_EQ(got.front(), "b" + std::to_string(written.size() / 100) + "-0");
  EXPECT_EQ(got[got.size() - 101], "full-99");
  EXPECT_EQ(got.back(), "after-99");
  EXPECT_THAT(logText(), HasSubstr(" held values written to the spill files of " + dir.string()));
  EXPECT_EQ(core::LostValuesNum.load(), 0);
}

// --- hostile spill files ---

TEST_F(SpillFaultTest, OverLongAndBinaryLinesAreSkippedAndQuotedShortly) {
  fs::create_directories(dataDir());
  const fs::path path = dataDir() / std::to_string(kT0);
  // The opening {"Metric":" is 11 bytes, so this line has 4194304 + 11 = 4194315 bytes and is over
  // the limit.
  std::string huge = R"({"Metric":")" + std::string(kMaxSpillLine, 'h');
  // There is no closing quote, so decoding fails. The control bytes, the invalid UTF-8 byte and
  // the terminal colour sequence test the escaping in the log, and the 5000 further characters
  // test that the quoted content is cut.
  std::string binary = std::string("{\"Metric\":\"\x01\x02\xff\x1b[31m") + std::string(5000, 'b');
  WriteFile(path, R"({"Metric":"before"})"
                  "\n" +
                      huge + "\n" + binary + "\n" +
                      R"({"Metric":"after"})"
                      "\n" +
                      huge);  // the last line, without a line end
  now_ += 61;
  ASSERT_EQ(fillPass(dataDir().string(), ""), 1);
  EXPECT_THAT(Received(*backend_), ElementsAre("before", "after"));
  EXPECT_EQ(core::UnmarshalFailedNum.load(), 3);
  const std::string log = logText();
  EXPECT_EQ(Count(log, "err=line of " + std::to_string(huge.size()) +
                           " bytes is longer than the limit of 4194304 bytes (file " +
                           path.string() + ", line "),
            2u);
  EXPECT_THAT(log, HasSubstr("(file " + path.string() + ", line 3)"));
  // No log line is long, and no raw control byte or invalid UTF-8 reaches the log.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LT(line.size(), 1200u) << line.substr(0, 300);
    EXPECT_EQ(line.find_first_of(std::string("\x01\x02\x1b\xff", 4)), std::string::npos) << line;
  }
}

TEST_F(SpillFaultTest, ALongValueIsNeverWrittenAsALineTheRefillWouldSkip) {
  MetricValueList batch;
  batch.push_back(Value("fits"));
  batch.push_back(Value(std::string(kMaxSpillLine, 'x')));
  batch.push_back(Value("fits too"));
  fs::create_directories(dataDir());
  const fs::path path = dataDir() / std::to_string(kT0);
  // The store reports success although one value is not kept: an empty line takes its place and
  // the log is where the loss shows.
  ASSERT_TRUE(StoreThroughBuff(path.string(), batch).ok());
  EXPECT_EQ(SpilledMetrics(dataDir()), (std::vector<std::string>{"fits", "fits too"}));
  EXPECT_LT(fs::file_size(path), 1000u);
  EXPECT_THAT(logText(), HasSubstr("[cache][storeThroughBuff] 1 values longer than 4194304 bytes "
                                   "written to " +
                                   path.string() + " as empty lines, the first: \"Metric:"));
}

TEST_F(SpillFaultTest, LinksAndOtherEntriesNamedLikeSpillFilesAreNeverOpened) {
  const std::string secret = "root:x:0:0:root:/root:/bin/bash\n";
  const fs::path target = root_ / "passwd";
  WriteFile(target, secret);
  fs::create_directories(dataDir());
  fs::create_symlink(target, dataDir() / std::to_string(kT0 - 100));
  // Opening a FIFO for reading normally blocks until a writer comes, so a refill that opened this
  // entry could hang. The four entries are 70 to 100 s old, past the 60 s of splittime, so their
  // age does not keep them out of the listing.
  ASSERT_EQ(::mkfifo((dataDir() / std::to_string(kT0 - 90)).c_str(), 0644), 0);
  fs::create_directories(dataDir() / std::to_string(kT0 - 80));
  WriteFile(dataDir() / std::to_string(kT0 - 70), R"({"Metric":"real"})"
                                                  "\n");
  for (int pass = 0; pass < 3; ++pass) fillPass(dataDir().string(), "");
  EXPECT_THAT(Received(*backend_), ElementsAre("real"));
  // Had the link been followed, the text of its target would have been counted here as a line that
  // does not decode.
  EXPECT_EQ(core::UnmarshalFailedNum.load(), 0);

  // A store into a link named like the current spill file writes nothing through it.
  core::storeTimeStamp.store(kT0 - 100);
  // The clock is put back to the name in storeTimeStamp, so that name has age 0 and StoreBatch
  // picks it for its file, which leads it to the link.
  now_ = kT0 - 100;
  MetricValueList batch = Values("leak", 1);
  size_t unwritten = 0;
  EXPECT_FALSE(StoreBatch(dataDir().string(), batch, &unwritten).ok());
  EXPECT_EQ(unwritten, 1u);
  EXPECT_EQ(ReadAll(target), secret);
  EXPECT_TRUE(fs::is_symlink(dataDir() / std::to_string(kT0 - 100)));

  const std::string log = logText();
  EXPECT_THAT(log, Not(HasSubstr("root:x")));
  for (int64_t age : {100, 90, 80}) {
    EXPECT_EQ(Count(log, "[cache][getFileNameArr] \"" + std::to_string(kT0 - age) + "\" in " +
                             dataDir().string() + " is not a regular file: skipped\n"),
              1u)
        << age;
  }
  EXPECT_THAT(log, HasSubstr("open " + dataDir().string() + "/" + std::to_string(kT0 - 100) +
                             ": not a regular file"));
}

// --- a read-only spill directory ---

TEST_F(SpillFaultTest, ReadOnlyDirectoryIsReplayedOnceAndTheFailedRemovalSaidOnce) {
  const fs::path mnt = root_ / "ro";
  SmallFs small(mnt, "1m");
  FaultFs faults;  // without a real read-only mount: removals fail as they would there
  const fs::path dir = small.ok() ? mnt / "resend" : dataDir();
  setConfig([&](core::GlobalConfig& c) { c.resend.datadir = dir.string(); });
  fs::create_directories(dir);
  const fs::path path = dir / std::to_string(kT0);
  WriteFile(path, R"({"Metric":"once"})"
                  "\n");
  if (small.ok()) {
    ASSERT_TRUE(small.MakeReadOnly());
  } else {
    faults.failRemove = true;
    SetSpillFsForTest(&faults);
  }
  now_ += 61;
  // The first pass sends the value and fails to remove the file. The two after it must recall that
  // it was replayed, since it is still there with the same content.
  for (int pass = 0; pass < 3; ++pass) fillPass(dir.string(), "");
  EXPECT_THAT(Received(*backend_), ElementsAre("once"));
  EXPECT_TRUE(fs::exists(path));
  const std::string log = logText();
  EXPECT_EQ(Count(log, "[cache][ReadThroughBuff]  remove file err: "), 1u);
  EXPECT_THAT(log, Not(HasSubstr("br err")));
  EXPECT_THAT(log,
              HasSubstr("spill file " + path.string() + " replayed: 1 values sent; not removed"));
  // Past retention its removal fails the same way: said once, not every second.
  now_ += 86400;
  for (int pass = 0; pass < 3; ++pass) fillPass(dir.string(), "");
  EXPECT_EQ(Count(logText(), "[cache][getFileNameArr]  remove file err: "), 1u);
  EXPECT_EQ(backend_->Calls(backend::Method::kUpdate), 1);
}

// A file that was replayed but could not be removed is passed over while it stays the same. Passes
// one and two give a single "first"; after the rewrite, pass three sends "first" and "second" from
// the start of the file and pass four sends nothing.
TEST_F(SpillFaultTest, AFileChangedAfterItsReplayIsReplayedAgain) {
  FaultFs faults;
  faults.failRemove = true;
  SetSpillFsForTest(&faults);
  fs::create_directories(dataDir());
  const fs::path path = dataDir() / std::to_string(kT0);
  WriteFile(path, R"({"Metric":"first"})"
                  "\n");
  now_ += 61;
  fillPass(dataDir().string(), "");
  fillPass(dataDir().string(), "");
  WriteFile(path, R"({"Metric":"first"})"
                  "\n"
                  R"({"Metric":"second"})"
                  "\n");
  fillPass(dataDir().string(), "");
  fillPass(dataDir().string(), "");
  EXPECT_THAT(Received(*backend_), ElementsAre("first", "first", "second"));
  // Once removable again it goes, and its notes with it.
  faults.failRemove = false;
  WriteFile(path, R"({"Metric":"third"})"
                  "\n");
  fillPass(dataDir().string(), "");
  EXPECT_THAT(Files(dataDir()), IsEmpty());
}

// --- modes ---

TEST_F(SpillFaultTest, FilesAreCreatedWithMode0644AtMost) {
  // A umask of 0 lets the requested mode through unchanged; under the usual 022 a file created
  // with 0666 would also show 0644 and the check would prove nothing.
  const mode_t old = ::umask(0);
  MetricValueList batch = Values("m", 1);
  // Results are kept and asserted after the umask is restored: a failing ASSERT returns at once
  // and would leave the process with umask 0.
  const bool stored = StoreBatch(dataDir().string(), batch).ok();
  const std::string logDir = root_ / "log";
  absl::Status logged = core::TryInitLogger(logDir, "agent", ".log", 64, "info");
  ::umask(old);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(logged.ok()) << logged;
  core::INFOF("mode check\n");
  core::FlushLog();
  std::vector<std::string> made{(dataDir() / Files(dataDir()).at(0)).string()};
  for (const auto& name : Files(logDir)) made.push_back(logDir + "/" + name);
  ASSERT_GE(made.size(), 2u);
  for (const std::string& p : made) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so
    // none of the last three may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << p;
  }
}

}  // namespace
}  // namespace agent::buffer
