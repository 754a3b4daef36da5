// Spill files: the exact line format, file naming and rotation, the refill against a real gRPC
// back end (batches, order, deletion, pacing on the timer's clock, persistence), retention, bad
// files and disk faults.
#include "src/buffer/spill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <stop_token>
#include <thread>

#include "src/buffer/spill_notes.h"
#include "src/common/mono_clock.h"
#include "src/common/tasks.h"
#include "src/transport/wire_json.h"
#include "tests/buffer/buffer_fixture.h"

namespace agent::buffer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace testing;
using namespace std::chrono_literals;

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class SpillTest : public BufferTest {};

// --- format ---

TEST_F(SpillTest, LinesAreByteExact) {
  MetricValueList batch;
  batch.push_back(Value("sys.host.cpu.idle", 99.5, kT0, "core=0,a<b>&c"));
  auto zeros = std::make_unique<MetricValue>();
  zeros->set_metric("only.metric");  // every zero field left out
  batch.push_back(std::move(zeros));
  auto odd = std::make_unique<MetricValue>();
  odd->set_metric("q\"b\\s\n\t\x01\xe2\x80\xa8\xe2\x80\xa9\xff\xc3\xa9");
  odd->set_value(-0.30000000000000004);
  odd->set_timestamp(-5);
  batch.push_back(std::move(odd));
  auto nan = Value("not.encodable", std::nan(""));
  batch.push_back(std::move(nan));
  auto inf = Value("not.encodable", std::numeric_limits<double>::infinity());
  batch.push_back(std::move(inf));
  // "Value" forms: plain from 1e-6 up to 1e21, exponent otherwise.
  for (double d : {1e-6, 1e-7, 1.5e-7, 1e21, 1e20, 123456789.125, 5e-324, 1.5e300, 100.0, -2.0}) {
    auto v = std::make_unique<MetricValue>();
    v->set_value(d);
    batch.push_back(std::move(v));
  }

  fs::create_directories(dataDir());
  const fs::path path = dataDir() / "1700000000";
  ASSERT_TRUE(StoreThroughBuff(path.string(), batch).ok());

  // clang-format off
  const std::string expected =
      R"({"Metric":"sys.host.cpu.idle","Endpoint":"10.0.0.5","Tags":"core=0,a\u003cb\u003e\u0026c","Value":99.5,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})"
      "\n"
      R"({"Metric":"only.metric"})"
      "\n"
      R"({"Metric":"q\"b\\s\n\t\u0001\u2028\u2029\ufffd)"
      "\xc3\xa9"
      R"(","Value":-0.30000000000000004,"Timestamp":-5})"
      "\n"
      "\n"
      "\n"
      R"({"Value":0.000001})" "\n"
      R"({"Value":1e-7})" "\n"
      R"({"Value":1.5e-7})" "\n"
      R"({"Value":1e+21})" "\n"
      R"({"Value":100000000000000000000})" "\n"
      R"({"Value":123456789.125})" "\n"
      R"({"Value":5e-324})" "\n"
      R"({"Value":1.5e+300})" "\n"
      R"({"Value":100})" "\n"
      R"({"Value":-2})" "\n";
  // clang-format on
  EXPECT_EQ(ReadAll(path), expected);

  // A second store appends after the first.
  MetricValueList more;
  more.push_back(Value("second"));
  ASSERT_TRUE(StoreThroughBuff(path.string(), more).ok());
  std::string all = ReadAll(path);
  EXPECT_EQ(all.substr(0, expected.size()), expected);
  EXPECT_EQ(
      all.substr(expected.size()),
      R"({"Metric":"second","Endpoint":"10.0.0.5","Value":1.5,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})"
      "\n");
  EXPECT_FALSE(GetFileState("1700000000")) << "the writing flag is cleared after the store";
}

TEST_F(SpillTest, LinesReadBackWithAnyKeyCase) {
  MetricValue v;
  ASSERT_TRUE(
      transport::DecodeMetricValue(
          R"({"metric":"m","ENDPOINT":"e","tags":"a=b","value":1e-7,"timestamp":5,"metrictype":"gauge","frequency":10,"extra":[1]})",
          &v)
          .ok());
  EXPECT_EQ(v.metric(), "m");
  EXPECT_EQ(v.endpoint(), "e");
  EXPECT_EQ(v.tags(), "a=b");
  EXPECT_EQ(v.value(), 1e-7);
  EXPECT_EQ(v.timestamp(), 5);
  EXPECT_EQ(v.metrictype(), "gauge");
  EXPECT_EQ(v.frequency(), 10);
}

// --- naming ---

TEST_F(SpillTest, BatchesWithinSplittimeShareAFileThenANewOneIsMade) {
  MetricValueList a = Values("a", 2), b = Values("b", 1), c = Values("c", 1);
  ASSERT_TRUE(StoreBatch(dataDir().string(), a).ok());
  EXPECT_EQ(core::storeTimeStamp.load(), kT0);
  now_ += 60;  // exactly splittime: still the same file
  ASSERT_TRUE(StoreBatch(dataDir().string(), b).ok());
  EXPECT_THAT(Files(dataDir()), ElementsAre("1700000000"));
  now_ += 1;
  ASSERT_TRUE(StoreBatch(dataDir().string(), c).ok());
  EXPECT_THAT(Files(dataDir()), ElementsAre("1700000000", "1700000061"));
  EXPECT_EQ(core::storeTimeStamp.load(), kT0 + 61);

  // After a restart (storeTimeStamp 0) a young file on disk is appended to, not replaced.
  core::storeTimeStamp.store(0);
  now_ += 10;
  MetricValueList d = Values("d", 1);
  ASSERT_TRUE(StoreBatch(dataDir().string(), d).ok());
  EXPECT_THAT(Files(dataDir()), ElementsAre("1700000000", "1700000061"));
  EXPECT_THAT(ReadAll(dataDir() / "1700000061"), HasSubstr("\"d0\""));
}

TEST_F(SpillTest, SharedNameReachesTheOtherDirectoryEvenWhenItDoesNotExistYet) {
  MetricValueList a = Values("main", 1), b = Values("gray", 1);
  ASSERT_TRUE(StoreBatch(dataDir().string(), a).ok());
  now_ += 5;
  ASSERT_FALSE(fs::exists(grayDir()));
  ASSERT_TRUE(StoreBatch(grayDir().string(), b).ok()) << "the batch must not be lost";
  EXPECT_THAT(ReadAll(grayDir() / Files(grayDir()).at(0)), HasSubstr("\"gray0\""));
  // Once it exists, the shared young name is used there as well.
  now_ += 5;
  MetricValueList c = Values("again", 1);
  ASSERT_TRUE(StoreBatch(dataDir().string(), c).ok());
  EXPECT_THAT(Files(dataDir()), ElementsAre("1700000000", "1700000005"));
}

TEST_F(SpillTest, InvalidNamesAreLoggedAndIgnored) {
  fs::create_directories(dataDir());
  WriteFile(dataDir() / "notes.txt", "hello\n");
  WriteFile(dataDir() / "0017", "");
  fs::create_directories(dataDir() / "1600000000");  // a directory is not a spill file
  MetricValueList a = Values("a", 1);
  ASSERT_TRUE(StoreBatch(dataDir().string(), a).ok());
  EXPECT_THAT(Files(dataDir()), ElementsAre("0017", "1700000000", "notes.txt"));
  now_ += 100;
  EXPECT_THAT(getFileNameArr(common::NowUnix(), dataDir().string()), ElementsAre(kT0));
  std::string log = logText();
  EXPECT_THAT(log, HasSubstr("[cache][getDataFileName] Invalid file Name: \"notes.txt\", err: "));
  EXPECT_THAT(log, HasSubstr("[cache][getFileNameArr] Invalid file Name: \"notes.txt\", err: "));
  EXPECT_THAT(log, HasSubstr("Invalid file Name: \"0017\""));

  // A foreign file stays as it is: one line for it, however many passes and stores follow, until
  // it leaves the directory.
  const std::string refill = "[cache][getFileNameArr] Invalid file Name: \"notes.txt\"";
  const std::string store = "[cache][getDataFileName] Invalid file Name: \"notes.txt\"";
  for (int i = 0; i < 5; ++i) {
    now_ += 100;
    getFileNameArr(common::NowUnix(), dataDir().string());
    ASSERT_TRUE(StoreBatch(dataDir().string(), a).ok());
  }
  log = logText();
  EXPECT_EQ(count(log, refill), 1u) << log;
  EXPECT_EQ(count(log, store), 1u) << log;
  fs::remove(dataDir() / "notes.txt");
  getFileNameArr(common::NowUnix(), dataDir().string());
  WriteFile(dataDir() / "notes.txt", "back\n");
  getFileNameArr(common::NowUnix(), dataDir().string());
  EXPECT_EQ(count(logText(), refill), 2u) << "said again once it came back";
}

TEST_F(SpillTest, ListingSkipsYoungAndWritingFilesAndRemovesExpiredOnes) {
  setConfig([](core::GlobalConfig& c) { c.resend.retentiontime = 1000; });
  fs::create_directories(dataDir());
  for (int64_t age : {1001, 1000, 61, 60, 0}) {
    WriteFile(dataDir() / std::to_string(kT0 - age), "x\n");
  }
  ModifyFileState(std::to_string(kT0 - 61), Lock);
  EXPECT_THAT(getFileNameArr(kT0, dataDir().string()), ElementsAre(kT0 - 1000));
  EXPECT_FALSE(fs::exists(dataDir() / std::to_string(kT0 - 1001))) << "past retention: removed";
  ModifyFileState(std::to_string(kT0 - 61), UnLock);
  EXPECT_THAT(getFileNameArr(kT0, dataDir().string()), ElementsAre(kT0 - 1000, kT0 - 61));
  EXPECT_EQ(backend_->Calls(backend::Method::kUpdate), 0);

  // Retention wins over the writing flag.
  ModifyFileState(std::to_string(kT0 - 61), Lock);
  EXPECT_THAT(getFileNameArr(kT0 + 1000, dataDir().string()), ElementsAre(kT0));
  EXPECT_THAT(Files(dataDir()), ElementsAre(std::to_string(kT0)));
  ModifyFileState(std::to_string(kT0 - 61), UnLock);
  EXPECT_THAT(getFileNameArr(kT0, (root_ / "absent").string()), IsEmpty());
}

// --- refill ---

TEST_F(SpillTest, RefillSendsNewestFirstInBatchesOf1000AndDeletesEachFile) {
  fs::create_directories(dataDir());
  MetricValueList big = Values("big", 2500), small = Values("small", 3);
  ASSERT_TRUE(StoreThroughBuff((dataDir() / std::to_string(kT0)).string(), big).ok());
  ASSERT_TRUE(StoreThroughBuff((dataDir() / std::to_string(kT0 + 10)).string(), small).ok());
  now_ += 71;  // both older than splittime

  EXPECT_EQ(fillPass(dataDir().string(), ""), 2);
  std::vector<int> sizes;
  for (const auto& r : backend_->Updates()) sizes.push_back(r.metricvalues_size());
  EXPECT_THAT(sizes, ElementsAre(3, 1000, 1000, 500));
  auto got = Received(*backend_);
  EXPECT_EQ(got.front(), "small0");
  EXPECT_EQ(got[3], "big0");
  EXPECT_EQ(got.back(), "big2499");
  EXPECT_THAT(Files(dataDir()), IsEmpty());
  EXPECT_EQ(core::LatestFileName.load(), kT0 + 10);
  // The replayed values are the stored ones, field for field.
  EXPECT_EQ(backend_->Updates()[1].metricvalues(7).DebugString(), big[7]->DebugString());
}

TEST_F(SpillTest, RestartReplaysWhatAnEarlierRunSpilled) {
  // An earlier run spilled two batches and ended.
  {
    MetricValueList a = Values("run1-a", 4), b = Values("run1-b", 2);
    ASSERT_TRUE(StoreBatch(dataDir().string(), a).ok());
    now_ += 30;
    ASSERT_TRUE(StoreBatch(dataDir().string(), b).ok());
  }
  // A new process: no memory of the files, a refill task over the same directory. Its first
  // pass runs a second after it was started, the next one a second after that pass ended.
  core::ResetBufferStatsForTest();
  now_ += 100;
  common::FakeMonoClock clock;
  common::WorkerPool pool(1);
  common::Timer timer(clock, &pool);
  FillPointTimmer(timer, dataDir().string(), "");
  EXPECT_EQ(timer.RunDue(), 0u);
  clock.Advance(1s);
  EXPECT_EQ(timer.RunDue(), 1u);
  EXPECT_THAT(Received(*backend_),
              ElementsAre("run1-a0", "run1-a1", "run1-a2", "run1-a3", "run1-b0", "run1-b1"));
  EXPECT_THAT(Files(dataDir()), IsEmpty());
  EXPECT_EQ(timer.RunDue(), 0u);
  clock.Advance(1s);
  EXPECT_EQ(timer.RunDue(), 1u);
  EXPECT_EQ(backend_->Calls(backend::Method::kUpdate), 1) << "nothing left to replay";
}

TEST_F(SpillTest, RefillPacingSleepsOnTheTimersClockAndEndsWithTheTimer) {
  std::atomic<int> draws{0};  // a draw comes right before its pause starts
  common::SetRandForTest([&](int64_t bound) {
    ++draws;
    return bound - 1;  // the longest pauses
  });
  fs::create_directories(dataDir());
  MetricValueList first = Values("first", 1500), second = Values("second", 2);
  ASSERT_TRUE(StoreThroughBuff((dataDir() / std::to_string(kT0)).string(), first).ok());
  ASSERT_TRUE(StoreThroughBuff((dataDir() / std::to_string(kT0 + 1)).string(), second).ok());
  now_ += 62;  // both older than splittime
  common::FakeMonoClock clock;
  common::WorkerPool pool(1);
  common::Timer timer(clock, &pool);
  FillPointTimmer(timer, dataDir().string(), "");
  timer.Start();
  clock.Advance(1s);

  // The newest file goes first; the pauses after a file are RandInt(33) pause seconds and then
  // RandInt(1000) pause milliseconds.
  ASSERT_TRUE(backend_->WaitForCalls(backend::Method::kUpdate, 1, 10s));
  ASSERT_TRUE(Eventually([&] { return draws.load() == 1; }));
  ASSERT_TRUE(clock.WaitForSleepers(2));  // the timer thread and the pass
  EXPECT_THAT(Files(dataDir()), ElementsAre(std::to_string(kT0)));
  clock.Advance(32s);
  ASSERT_TRUE(Eventually([&] { return draws.load() == 2; }));
  ASSERT_TRUE(clock.WaitForSleepers(2));
  clock.Advance(999ms - 1us);
  EXPECT_EQ(clock.Sleepers(), 2);
  EXPECT_EQ(backend_->Calls(backend::Method::kUpdate), 1);
  clock.Advance(1us);
  // The older file: its first 1000 values, then a pacing pause before the rest.
  ASSERT_TRUE(backend_->WaitForCalls(backend::Method::kUpdate, 2, 10s));
  ASSERT_TRUE(Eventually([&] { return draws.load() == 3; }));
  ASSERT_TRUE(clock.WaitForSleepers(2));
  EXPECT_EQ(Received(*backend_).size(), 1002u);

  // Stopping the timer ends the pause; the rest of the file is not sent and the file stays, with
  // its progress.
  timer.Stop();
  pool.Stop();
  EXPECT_EQ(backend_->Calls(backend::Method::kUpdate), 2);
  EXPECT_THAT(Files(dataDir()), ElementsAre(std::to_string(kT0), std::to_string(kT0) + ".offset"));
}

TEST_F(SpillTest, BadLinesAreCountedAndSkippedAndTheRestDelivered) {
  fs::create_directories(dataDir());
  std::string longTags(10000, 't');
  MetricValue longValue;
  longValue.set_metric("long");
  longValue.set_tags(longTags);
  std::string longLine = transport::EncodeMetricValue(longValue);
  ASSERT_GT(longLine.size(), 10000u);
  WriteFile(dataDir() / std::to_string(kT0),
            R"({"Metric":"good1","Value":1})"
            "\n"
            "\n"  // a value that could not be encoded
            "garbage\n" +
                longLine +
                "\n"
                R"([1,2])"
                "\n"
                R"({"Metric":"good2","Value":"text"})"
                "\n"  // wrong type
                R"({"Metric":"good3"})"
                "\n"
                R"({"Metric":"trunc)");  // truncated last line
  now_ += 61;
  ASSERT_EQ(fillPass(dataDir().string(), ""), 1);
  auto got = Received(*backend_);
  EXPECT_THAT(got, ElementsAre("good1", "long", "good3"));
  EXPECT_EQ(backend_->Updates()[0].metricvalues(1).tags(), longTags);
  EXPECT_EQ(core::UnmarshalFailedNum.load(), 5);
  EXPECT_THAT(
      logText(),
      HasSubstr("[receiver][ReadThroughBuff] unmarshal failed, content: \"garbage\", err="));
  EXPECT_THAT(Files(dataDir()), IsEmpty());
}

TEST_F(SpillTest, FailedReplayKeepsTheFileUntilANewerOneAppearsThenRetriesIt) {
  fs::create_directories(dataDir());
  MetricValueList values = Values("v", 1500);
  ASSERT_TRUE(StoreThroughBuff((dataDir() / std::to_string(kT0)).string(), values).ok());
  now_ += 61;
  refuse();
  std::atomic<bool> done{false};
  std::thread pass([&] {
    EXPECT_EQ(fillPass(dataDir().string(), ""), 0);
    done = true;
  });
  ASSERT_TRUE(backend_->WaitForCalls(backend::Method::kUpdate, 20, 10s));
  EXPECT_FALSE(done.load()) << "the persistent retry goes on while no newer file exists";
  now_ += 10;
  WriteFile(dataDir() / std::to_string(kT0 + 1), "");  // a newer replayable file
  pass.join();
  EXPECT_TRUE(fs::exists(dataDir() / std::to_string(kT0)));
  EXPECT_THAT(logText(),
              HasSubstr("[cache][sendData] Filled point sender to transfer failed, retry 2 ()"));
  EXPECT_GT(core::TransferRetryNum.load(), 0);

  // The next pass takes the newest file first, then the old one again from its first line.
  backend_->Clear(backend::Method::kUpdate);
  backend_->ClearRecords();
  EXPECT_EQ(fillPass(dataDir().string(), ""), 2);
  auto got = Received(*backend_);
  ASSERT_EQ(got.size(), 1500u);
  EXPECT_EQ(got.front(), "v0");
  EXPECT_THAT(Files(dataDir()), IsEmpty());
}

TEST_F(SpillTest, PersistentSendDeliversOnceTheBackEndRecovers) {
  MetricValueList batch = Values("p", 2);
  backend_->FailWith(backend::Method::kUpdate, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"),
                     7);
  EXPECT_FALSE(sendData(batch, "")) << "three attempts fail";
  EXPECT_EQ(core::TransferRetryNum.load(), 2);
  EXPECT_TRUE(persistentSend(batch, "", kPacingBound, dataDir().string()));
  EXPECT_EQ(backend_->Calls(backend::Method::kUpdate), 8);
}

TEST_F(SpillTest, GrayFilesGoToTheGrayServiceOnly) {
  enableGray();
  fs::create_directories(grayDir());
  MetricValueList values = Values("g", 3);
  ASSERT_TRUE(StoreThroughBuff((grayDir() / std::to_string(kT0)).string(), values).ok());
  now_ += 61;
  backend_->FailWith(backend::Method::kUpdate, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"),
                     2);
  EXPECT_EQ(fillPass(grayDir().string(), kGrayKind), 1);
  // Both services are the same back end here: the gray calls come without the retry counter of
  // the main service moving.
  EXPECT_EQ(core::TransferGrayRetryNum.load(), 2);
  EXPECT_EQ(core::TransferRetryNum.load(), 0);
  EXPECT_THAT(logText(), HasSubstr("Filled point sender to transfer failed, retry 1 (gray)"));
  EXPECT_THAT(Files(grayDir()), IsEmpty());
}

TEST_F(SpillTest, FileRemovedUnderTheRefillIsLoggedAndSkipped) {
  fs::create_directories(dataDir());
  EXPECT_FALSE(ReadThroughBuff((dataDir() / "1699999999").string(), ""));
  EXPECT_THAT(logText(), HasSubstr("[cache][ReadThroughBuff]  br err: "));

  // Removed right after it was opened: the open file is still delivered, the failed removal is
  // logged.
  struct RemovingFs : SpillFs {
    absl::StatusOr<std::unique_ptr<common::LineReader>> OpenRead(const std::string& p) override {
      auto r = SpillFs::OpenRead(p);
      fs::remove(p);
      return r;
    }
  } removing;
  SetSpillFsForTest(&removing);
  WriteFile(dataDir() / std::to_string(kT0), R"({"Metric":"x"})"
                                             "\n");
  EXPECT_TRUE(ReadThroughBuff((dataDir() / std::to_string(kT0)).string(), ""));
  EXPECT_THAT(Received(*backend_), ElementsAre("x"));
  EXPECT_THAT(logText(), HasSubstr("[cache][ReadThroughBuff]  remove file err: "));
}

// --- disk faults ---

// --- progress of a replay ---

// The spill directories whose replay resumes: numeric samples and text samples.
struct ReplayKind {
  const char* name;
  std::string_view kind;
  fs::path dir;
  std::function<void(const fs::path&, int)> store;     // writes n values named name0..name<n-1>
  std::function<std::vector<std::string>()> received;  // names the back end got, in order
};

class ReplayProgressTest : public SpillTest {
 protected:
  std::vector<ReplayKind> kinds() {
    return {
        {"numeric", "", dataDir(),
         [](const fs::path& p, int n) {
           MetricValueList values = Values("v", n);
           ASSERT_TRUE(StoreThroughBuff(p.string(), values).ok());
         },
         [this] { return Received(*backend_); }},
        {"text", kStringKind, fs::path(StringSpillDir(dataDir().string())),
         [](const fs::path& p, int n) {
           std::vector<StringValue> values(static_cast<size_t>(n));
           for (int i = 0; i < n; ++i) {
             values[i].set_metric("v" + std::to_string(i));
             values[i].set_value("up");
           }
           ASSERT_TRUE(
               StoreThroughBuff(p.string(), std::span<const StringValue>(values), nullptr).ok());
         },
         [this] {
           std::vector<std::string> out;
           for (const auto& r : backend_->StringUpdates()) {
             for (const auto& v : r.metricvalues()) out.push_back(v.metric());
           }
           return out;
         }},
    };
  }

  // Runs a refill pass of `k` until the back end has taken `batches` calls and the pass waits in
  // its pacing pause, then stops it there, as a stop or a kill of the agent would.
  void abandonAfter(const ReplayKind& k, int batches) {
    common::SetRandForTest([](int64_t bound) { return bound - 1; });
    common::FakeMonoClock clock;
    std::stop_source stop;
    std::thread pass([&] { fillPass(k.dir.string(), k.kind, Pauses(stop.get_token(), clock)); });
    const auto method =
        k.kind == kStringKind ? backend::Method::kStringUpdate : backend::Method::kUpdate;
    for (int i = 1; i <= batches; ++i) {
      ASSERT_TRUE(backend_->WaitForCalls(method, i, 10s));
      ASSERT_TRUE(clock.WaitForSleepers(1));
      if (i < batches) clock.Advance(32s);
    }
    stop.request_stop();
    pass.join();
    common::SetRandForTest([](int64_t) { return 0; });
  }

  // What a new process knows: nothing but the files.
  void restart() {
    ResetSpillNotesForTest();
    backend_->ClearRecords();
  }
};

TEST_F(ReplayProgressTest, AReplayCutShortGoesOnAfterTheLastDeliveredBatch) {
  for (const ReplayKind& k : kinds()) {
    SCOPED_TRACE(k.name);
    fs::create_directories(k.dir);
    const fs::path file = k.dir / std::to_string(now_.load());
    k.store(file, 2500);
    now_ += 61;

    abandonAfter(k, 2);
    std::vector<std::string> first = k.received();
    ASSERT_EQ(first.size(), 2000u);
    EXPECT_TRUE(fs::exists(file));
    restart();
    ASSERT_EQ(fillPass(k.dir.string(), k.kind), 1);
    std::vector<std::string> second = k.received();
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.front(), "v2000") << "resumed after the delivered batches";
    EXPECT_THAT(logText(), HasSubstr("spill file " + file.string() + " resumed at byte "));

    // Every value exactly once over both runs.
    std::map<std::string, int> times;
    for (const auto& v : first) ++times[v];
    for (const auto& v : second) ++times[v];
    EXPECT_EQ(times.size(), 2500u);
    EXPECT_TRUE(std::all_of(times.begin(), times.end(), [](auto& e) { return e.second == 1; }));
    EXPECT_THAT(Files(k.dir), IsEmpty()) << "the progress file goes with its spill file";
    backend_->ClearRecords();
    backend_->Clear(backend::Method::kUpdate);
    backend_->Clear(backend::Method::kStringUpdate);
  }
}

TEST_F(ReplayProgressTest, AnUnusableProgressFileMeansFromTheFirstLine) {
  fs::create_directories(dataDir());
  const fs::path file = dataDir() / std::to_string(kT0);
  const std::string line0 = R"({"Metric":"a"})"
                            "\n";
  const std::string line1 = R"({"Metric":"b"})"
                            "\n";
  const std::string text = line0 + line1 +
                           R"({"Metric":"c"})"
                           "\n";
  const std::string size = std::to_string(text.size());
  const std::string afterA = std::to_string(line0.size());
  struct Case {
    const char* name;
    std::optional<std::string> progress;  // nullopt: no progress file
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, {"a", "b", "c"}},
      {"after the first line", afterA + " " + size + "\n", {"b", "c"}},
      {"after the last line", size + " " + size + "\n", {}},
      {"empty", "", {"a", "b", "c"}},
      {"garbage", "half of it\n", {"a", "b", "c"}},
      {"no size", afterA + "\n", {"a", "b", "c"}},
      {"leading zero", "0" + afterA + " " + size + "\n", {"a", "b", "c"}},
      {"inside a line", std::to_string(line0.size() + 3) + " " + size + "\n", {"a", "b", "c"}},
      {"past the end",
       std::to_string(text.size() + 15) + " " + std::to_string(text.size() + 15) + "\n",
       {"a", "b", "c"}},
      {"made for a file of another size",
       afterA + " " + std::to_string(text.size() + 1) + "\n",
       {"a", "b", "c"}},
  };
  now_ += 61;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    WriteFile(file, text);
    if (c.progress.has_value())
      WriteFile(dataDir() / (std::to_string(kT0) + ".offset"), *c.progress);
    ASSERT_EQ(fillPass(dataDir().string(), ""), 1);
    EXPECT_EQ(Received(*backend_), c.expected);
    EXPECT_THAT(Files(dataDir()), IsEmpty());
  }
  EXPECT_THAT(logText(), HasSubstr("[cache][ReadThroughBuff] progress file of " + file.string() +
                                   " not used (malformed content \"half of it\\n\"): the file "
                                   "is replayed from its first line"));
}

TEST_F(ReplayProgressTest, ProgressFilesBelongToTheDirectoryAndGoWithTheirSpillFile) {
  setConfig([](core::GlobalConfig& c) { c.resend.retentiontime = 1000; });
  fs::create_directories(dataDir());
  const std::string kept = std::to_string(kT0 - 100), old = std::to_string(kT0 - 1001),
                    gone = std::to_string(kT0 - 50);
  const std::string line = R"({"Metric":"x"})"
                           "\n";
  WriteFile(dataDir() / kept, line + line);
  WriteFile(dataDir() / (kept + ".offset"), "15 30\n");
  WriteFile(dataDir() / (kept + ".offset.tmp"), "30 30\n");  // a write cut short by a crash
  WriteFile(dataDir() / old, line + line + line);
  WriteFile(dataDir() / (old + ".offset"), "15 45\n");
  WriteFile(dataDir() / (gone + ".offset"), "15 30\n");  // its spill file is gone

  EXPECT_THAT(getFileNameArr(kT0, dataDir().string()), ElementsAre(kT0 - 100));
  EXPECT_THAT(Files(dataDir()), ElementsAre(kept, kept + ".offset"));
  // The old file's two undelivered values are lost, not the one delivered.
  EXPECT_EQ(core::LostValuesNum.load(), 2);
  EXPECT_THAT(logText(), HasSubstr("(retention 1000 s): 2 values lost"));
  // Neither the refill nor the choice of a file to append to takes them for foreign entries.
  MetricValueList a = Values("a", 1);
  ASSERT_TRUE(StoreBatch(dataDir().string(), a).ok());
  EXPECT_THAT(logText(), Not(HasSubstr("Invalid file Name")));
  now_ += 100;
  ASSERT_EQ(fillPass(dataDir().string(), ""), 2);
  EXPECT_THAT(Received(*backend_), ElementsAre("a0", "x"));
  EXPECT_THAT(Files(dataDir()), IsEmpty());
}

TEST_F(SpillTest, DiskFaultsAreLoggedAndLoseOnlyWhatCouldNotBeWritten) {
  FaultFs faults;
  SetSpillFsForTest(&faults);

  faults.failMkdir = true;
  MetricValueList a = Values("a", 2);
  a.push_back(nullptr);  // skipped, never counted
  size_t unwritten = 0;
  EXPECT_FALSE(StoreBatch(dataDir().string(), a, &unwritten).ok());
  EXPECT_EQ(unwritten, 2u);
  faults.failMkdir = false;
  faults.failCreate = true;
  EXPECT_FALSE(StoreBatch(dataDir().string(), a).ok());
  faults.failCreate = false;
  faults.failList = true;
  EXPECT_FALSE(StoreBatch(dataDir().string(), a).ok());
  EXPECT_THAT(getFileNameArr(kT0, dataDir().string()), IsEmpty());
  faults.failList = false;
  EXPECT_THAT(Files(dataDir()), IsEmpty());

  // A full disk for the first write of a batch: the values in that write are lost and logged,
  // the later ones are still written, and the file holds only whole lines.
  MetricValueList big = Values("big", 2000);  // several writes
  faults.failAppends = 1;
  EXPECT_FALSE(StoreBatch(dataDir().string(), big, &unwritten).ok());
  std::string text = ReadAll(dataDir() / std::to_string(kT0));
  EXPECT_THAT(text, Not(HasSubstr("\"big0\"")));
  EXPECT_THAT(text, HasSubstr("\"big1999\""));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.front(), '{');
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_GT(unwritten, 0u);
  EXPECT_EQ(unwritten + lines, 2000u) << "exactly the values of the failed write are unwritten";

  faults.failOpenAppend = true;
  MetricValueList c = Values("c", 1);
  EXPECT_FALSE(StoreBatch(dataDir().string(), c, &unwritten).ok());
  EXPECT_EQ(unwritten, 1u);
  faults.failOpenAppend = false;
  EXPECT_TRUE(StoreBatch(dataDir().string(), c, &unwritten).ok());
  EXPECT_EQ(unwritten, 0u);

  std::string log = logText();
  EXPECT_THAT(log, HasSubstr("[cache][getDataFileName] Create directory: " + dataDir().string() +
                             ", err: mkdir " + dataDir().string() + ": read-only file system"));
  EXPECT_THAT(log, HasSubstr("[cache][getDataFileName] Create file " + dataDir().string() +
                             "/1700000000 err: "));
  EXPECT_THAT(log, HasSubstr("[cache][getDataFileName] Find data dir err: "));
  EXPECT_THAT(log, HasSubstr("[cache][getFileNameArr] Find data dir err: "));
  EXPECT_THAT(log, HasSubstr("[cache][storeThroughBuff] Write data: \"Metric:\\\"big0\\\""));
  EXPECT_THAT(log, HasSubstr("error: write: no space left on device ("));
  EXPECT_EQ(log.find("Write data: \"Metric:\\\"big1\\\""), std::string::npos)
      << "one line for the batch, not one per value";
  EXPECT_THAT(log, HasSubstr("[cache][storeThroughBuff] failed to open write file: "));
  EXPECT_FALSE(GetFileState(std::to_string(kT0)));

  // Unreadable file: the pass stops there and keeps it.
  faults.failOpenRead = true;
  now_ += 61;
  EXPECT_EQ(fillPass(dataDir().string(), ""), 0);
  EXPECT_TRUE(fs::exists(dataDir() / std::to_string(kT0)));
}

TEST_F(SpillTest, AppendErrorsOfTheRealDiskComeBackAsValues) {
  // A full disk fails a write with ENOSPC; the error comes back as a value and the file keeps
  // whole lines only.
  SmallFs small(root_ / "tiny", "4k");
  if (!small.ok()) GTEST_SKIP() << "mounting a small file system is not allowed here";
  const std::string path = (root_ / "tiny" / "1700000000").string();
  auto f = spillFs().OpenAppend(path);
  ASSERT_TRUE(f.ok()) << f.status();
  ASSERT_TRUE((*f)->Append("{\"Metric\":\"x\"}\n").ok());
  absl::Status st = (*f)->Append(std::string(8192, 'y') + "\n");
  EXPECT_EQ(st.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_THAT(std::string(st.message()), HasSubstr("No space left on device"));
  ASSERT_TRUE((*f)->Close().ok());
  EXPECT_EQ(ReadAll(path), "{\"Metric\":\"x\"}\n");
}

}  // namespace
}  // namespace agent::buffer
