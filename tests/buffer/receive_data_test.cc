// The batch sender: send pause windows, retries, their pauses and counters, spilling after failures
// and during windows, batches held when the spill fails too, the gray copy, the consumer
// (batching, a full queue without losses, its start delay), the batch timer, and the spill at
// termination.
#include "src/buffer/receive_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "absl/cleanup/cleanup.h"
#include "src/buffer/spill.h"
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
using ::testing::UnorderedElementsAre;
using namespace testing;
using namespace std::chrono_literals;

// Every value line of every spill file of `dir`, in file order.
std::vector<std::string> SpilledMetrics(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& name : Files(dir)) {
    std::istringstream in(ReadAll(dir / name));
    std::string line;
    while (std::getline(in, line)) {
      MetricValue v;
      // Lines that do not decode as a metric value are skipped without failing the test, so
      // callers compare metric names only.
      if (transport::DecodeMetricValue(line, &v).ok()) out.push_back(v.metric());
    }
  }
  return out;
}

TEST(SendWindowTest, LengthSteps) {
  // The steps run 0, 30, 60, 120, 300 and then stay at 300; lengths that are not a step, such as
  // 45 and -1, come back unchanged.
  const std::pair<int64_t, int64_t> steps[] = {{0, 30},    {30, 60}, {60, 120}, {120, 300},
                                               {300, 300}, {45, 45}, {-1, -1}};
  for (auto [from, to] : steps) EXPECT_EQ(nextSleepTime(from), to) << from;
  // A start of 0 means that no window was opened, so this is closed although 10 lies before 0 +
  // 30. A length of 0 closes it too.
  EXPECT_FALSE(windowOpen(0, 30, 10));
  EXPECT_FALSE(windowOpen(100, 0, 110));
  // The end is exclusive: a window from 100 with length 30 covers 129 but not 130.
  EXPECT_TRUE(windowOpen(100, 30, 129));
  EXPECT_FALSE(windowOpen(100, 30, 130));
}

TEST(SendWindowTest, EvaluationTable) {
  // The counters and the window before an evaluation at `now`, and the window expected after it.
  // `reset` tells whether the evaluation also zeroes the request and failure counters.
  struct Case {
    const char* name;
    int64_t req, success, failed, start, length, now;
    int64_t wantStart, wantLength;
    bool reset;
  };
  // The seconds decide between neighbouring rows: 900 + 60 = 960 lies before 1000, so that window
  // has ended and grows to 120, while 970 + 30 is exactly 1000 and must not grow yet. A delivery
  // closes a window only when failures were counted as well: with 10 successes and no failure the
  // old 900/60 stays.
  const Case cases[] = {
      {"fewer than ten sends change nothing", 9, 0, 27, 0, 0, 1000, 0, 0, false},
      {"all failed, no window: open 30", 10, 0, 30, 0, 0, 1000, 1000, 30, true},
      {"all failed, window ended: next step", 12, 0, 30, 900, 60, 1000, 1000, 120, true},
      {"all failed, 300 stays 300", 10, 0, 30, 600, 300, 1000, 1000, 300, true},
      {"window still open: left alone", 10, 0, 30, 980, 30, 1000, 980, 30, true},
      {"ended exactly at its length: left alone", 10, 0, 30, 970, 30, 1000, 970, 30, true},
      {"one delivery closes the window", 10, 1, 27, 900, 60, 1000, 0, 0, true},
      {"no failures: untouched", 10, 10, 0, 900, 60, 1000, 900, 60, true},
  };
  for (const Case& c : cases) {
    // Each row runs against both services, as each has its own success, failure, start and length
    // variables. ReqCount is shared by the two.
    for (bool gray : {false, true}) {
      core::ResetBufferStatsForTest();
      core::ReqCount = c.req;
      (gray ? core::SuccessCountGray : core::SuccessCount) = c.success;
      (gray ? core::FailedCountGray : core::FailedCount) = c.failed;
      (gray ? core::StartSleepTimeGray : core::StartSleepTime) = c.start;
      (gray ? core::SleepTimeGray : core::SleepTime) = c.length;
      evaluateWindows(c.now);
      SCOPED_TRACE(std::string(c.name) + (gray ? " (gray)" : " (main)"));
      EXPECT_EQ((gray ? core::StartSleepTimeGray : core::StartSleepTime).load(), c.wantStart);
      EXPECT_EQ((gray ? core::SleepTimeGray : core::SleepTime).load(), c.wantLength);
      // Below ten requests the counters must survive, so that the period goes on filling: 9
      // requests and 27 failures stay as they are.
      EXPECT_EQ(core::ReqCount.load(), c.reset ? 0 : c.req);
      EXPECT_EQ((gray ? core::FailedCountGray : core::FailedCount).load(), c.reset ? 0 : c.failed);
      // The other service's window is never touched.
      EXPECT_EQ((gray ? core::SleepTime : core::SleepTimeGray).load(), 0);
    }
  }
  // The counters and windows are globals, so the last row would otherwise leak into whichever test
  // runs next.
  core::ResetBufferStatsForTest();
}

class ReceiveDataTest : public BufferTest {
 protected:
  // One send of a one-value batch named `metric`.
  void sendOne(ReceiveData& rd, const std::string& metric) {
    // The value goes straight into the batch, past the queue and the consumer, and sendData() runs
    // on the calling thread. Retries and spilling are therefore finished when this returns.
    rd.appendData(Value(metric));
    rd.sendData();
  }
};

TEST_F(ReceiveDataTest, FailingSendsOpenGrowingPauseWindowsAndSpill) {
  refuse();
  ReceiveData rd(100);
  // Ten sends make up one evaluation period, so the tenth failing send is the one that opens or
  // lengthens the window.
  auto tenFailing = [&](const std::string& tag) {
    for (int i = 0; i < 10; ++i) sendOne(rd, tag + std::to_string(i));
  };
  tenFailing("a");
  EXPECT_EQ(core::StartSleepTime.load(), kT0);
  EXPECT_EQ(core::SleepTime.load(), 30);
  // Ten sends with three attempts each make 30 calls. The first attempt of a send is not a retry,
  // which leaves 2 * 10 = 20 retries.
  EXPECT_EQ(backend_->Calls(backend::Method::kUpdate), 30) << "three attempts per send";
  EXPECT_EQ(core::TransferRetryNum.load(), 20);
  EXPECT_EQ(SpilledMetrics(dataDir()).size(), 10u);
  EXPECT_THAT(logText(), HasSubstr("[cache][sendData] ReceiveData\xEF\xBC\x8C sender to transfer "
                                   "failed, retry  2\n"));

  // Inside the window: no attempt, straight to the spill file.
  now_ += 29;
  // The window opened at kT0 with length 30, so kT0 + 29 is its last second.
  sendOne(rd, "in-window");
  EXPECT_EQ(backend_->Calls(backend::Method::kUpdate), 30);
  EXPECT_EQ(core::TransferRetryNum.load(), 20);
  EXPECT_EQ(SpilledMetrics(dataDir()).back(), "in-window");

  int64_t expected[] = {60, 120, 300, 300};
  for (int64_t len : expected) {
    // One second more than the length is needed: at exactly start + length the window no longer
    // holds sends back, but an evaluation would not yet move it to the next step.
    now_ += core::SleepTime.load() + 1;
    // Starting from 0 makes the tenth send of this round the evaluated one, whatever the send
    // inside the window added to the count.
    core::ReqCount = 0;  // a fresh evaluation period after the window
    tenFailing("w" + std::to_string(len));
    EXPECT_EQ(core::SleepTime.load(), len);
    EXPECT_EQ(core::StartSleepTime.load(), now_.load());
  }

  // One delivery in a period closes the window; the next one starts at 30 again.
  now_ += 301;
  // Nine failing sends leave 27 failures in the period and the tenth is delivered, so the
  // evaluation sees one success among failures and sets start and length back to 0.
  for (int i = 0; i < 9; ++i) sendOne(rd, "x");
  backend_->Clear(backend::Method::kUpdate);
  sendOne(rd, "delivered");
  EXPECT_EQ(core::SleepTime.load(), 0);
  EXPECT_EQ(core::StartSleepTime.load(), 0);
  refuse();
  tenFailing("b");
  EXPECT_EQ(core::SleepTime.load(), 30);
  EXPECT_EQ(core::SuccessCount.load(), 0) << "counters reset after each evaluation";
}

TEST_F(ReceiveDataTest, StalledBackEndCountsAsAFailedAttemptAndIsRetried) {
  setConfig([](core::GlobalConfig& c) { c.transfer.timeout = 1; });
  // The stall of 3 s outlasts the timeout and hits one call only. The first attempt fails on its
  // deadline and the second is delivered, hence one failure, one success, one retry and no spill
  // file.
  backend_->StallFor(backend::Method::kUpdate, 3s, 1);
  ReceiveData rd(100);
  sendOne(rd, "slow");
  EXPECT_EQ(core::FailedCount.load(), 1);
  EXPECT_EQ(core::SuccessCount.load(), 1);
  EXPECT_EQ(core::TransferRetryNum.load(), 1);
  EXPECT_THAT(Files(dataDir()), IsEmpty());
  EXPECT_EQ(Received(*backend_).back(), "slow");
}

TEST_F(ReceiveDataTest, WithResendOffAFailedBatchIsDroppedButAWindowBatchIsStillSpilled) {
  setConfig([](core::GlobalConfig& c) { c.resend.enabled = false; });
  refuse();
  ReceiveData rd(100);
  sendOne(rd, "lost");
  EXPECT_THAT(Files(dataDir()), IsEmpty());
  // Setting the window by hand makes the next send skip the service. Only batches that failed
  // their attempts are dropped with resend off; a batch that was not tried goes to disk all the
  // same.
  core::StartSleepTime = kT0;
  core::SleepTime = 30;
  sendOne(rd, "kept");
  EXPECT_THAT(SpilledMetrics(dataDir()), ElementsAre("kept"));
  EXPECT_EQ(rd.pendingSize(), 0u);
  EXPECT_EQ(core::LostValuesNum.load(), 1) << "the dropped batch counts as lost";
}

TEST_F(ReceiveDataTest, RetryPausesAreDrawnFromFiveAndThirtyPauseSecondsOnTheClock) {
  common::SetRandForTest([](int64_t bound) { return bound - 1; });  // the longest pauses
  refuse();
  common::FakeMonoClock clock;
  ReceiveData rd(100, clock);
  // The pauses block until the fake clock is advanced, so the send needs a thread of its own while
  // the test moves the clock.
  std::thread send([&] { sendOne(rd, "paused"); });
  // Destroying a joinable std::thread terminates the process, so an early return from an ASSERT
  // must join first. Being declared after `rd` and `send`, this runs before either is destroyed.
  absl::Cleanup release = [&] {  // on a failed assertion: cut the pauses short and join
    rd.Stop();
    if (send.joinable()) send.join();
  };
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(backend_->Calls(backend::Method::kUpdate), 1);
  EXPECT_EQ(core::TransferRetryNum.load(), 1) << "a retry is counted before its pause";
  // The first pause has a bound of 5, so the stub draws 4 s; one millisecond before that the
  // sender must still be asleep.
  clock.Advance(4s - 1ms);
  EXPECT_EQ(clock.Sleepers(), 1);
  clock.Advance(1ms);
  // Advancing only wakes the sender. The second call has to arrive and the second pause has to
  // begin before the clock moves again, or the 29 s would not be measured from the pause's start.
  ASSERT_TRUE(backend_->WaitForCalls(backend::Method::kUpdate, 2, 10s));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(29s - 1ms);
  EXPECT_EQ(clock.Sleepers(), 1);
  EXPECT_EQ(backend_->Calls(backend::Method::kUpdate), 2);
  clock.Advance(1ms);
  // No pause follows the third attempt, so the join returns without another advance and the batch
  // is in the spill file by then.
  send.join();
  EXPECT_EQ(backend_->Calls(backend::Method::kUpdate), 3);
  EXPECT_EQ(core::FailedCount.load(), 3);
  EXPECT_THAT(SpilledMetrics(dataDir()), ElementsAre("paused"));
}

TEST_F(ReceiveDataTest, BatchWhoseSpillFailsIsHeldAndWrittenOnceTheDiskWorksAgain) {
  // `refused` makes the calls fail, while the window flags keep a service from being called.
  // `wantHeld` counts each copy, so two values held for both services make 4. An empty want list
  // means that the service has nothing to spill.
  struct Case {
    const char* name;
    bool gray, refused, mainWindow, grayWindow;
    int64_t wantHeld;
    std::vector<std::string> wantMain, wantGray;  // spilled once the disk works again
  };
  const std::vector<std::string> all{"x", "y", "z"};
  const Case cases[] = {
      {"main service after three failed sends", false, true, false, false, 2, all, {}},
      {"main service in its pause window", false, false, true, false, 2, all, {}},
      {"main service and gray copy after failed sends", true, true, false, false, 4, all, all},
      {"gray copy in its pause window", true, false, false, true, 2, {}, all},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Spill directories under a regular file cannot be made.
    const fs::path blocker = root_ / ("blocker" + std::to_string(i++));
    const fs::path mainDir = blocker / "resend", grayDir = blocker / "resendgray";
    WriteFile(blocker, "not a directory");
    // Each case gets a blocker of its own, so the log search further down cannot count lines of an
    // earlier case.
    setConfig([&](core::GlobalConfig& cfg) {
      cfg.resend.datadir = mainDir.string();
      cfg.resend.datadirgray = grayDir.string();
    });
    if (c.gray) {
      enableGray();
      // The blocked directories are set again after enableGray(), so that they hold whatever that
      // call configures.
      setConfig([&](core::GlobalConfig& cfg) {
        cfg.transfer.gray = "/orbis3/transfergray";
        cfg.resend.datadir = mainDir.string();
        cfg.resend.datadirgray = grayDir.string();
      });
    }
    // A refusal set by the previous case would otherwise stay in force for the cases that expect
    // the main service to answer or not to be called.
    backend_->Clear(backend::Method::kUpdate);
    if (c.refused) refuse();
    // This has to come before the windows are set, because it zeroes their start and length too.
    core::ResetBufferStatsForTest();
    if (c.mainWindow) {
      core::StartSleepTime = kT0;
      core::SleepTime = 30;
    }
    if (c.grayWindow) {
      core::StartSleepTimeGray = kT0;
      core::SleepTimeGray = 30;
    }

    ReceiveData rd(100);
    rd.appendData(Value("x"));
    rd.appendData(Value("y"));
    ::testing::internal::CaptureStdout();  // the gray window's line
    rd.sendData();
    EXPECT_EQ(core::LostValuesNum.load(), 0);
    EXPECT_EQ(core::HeldValuesNum.load(), c.wantHeld);
    // Held values have left the batch; they are counted in HeldValuesNum and not in pendingSize().
    EXPECT_EQ(rd.pendingSize(), 0u);
    const std::string log = logText();
    auto heldLine = [&](const fs::path& dir) {
      return "[cache][sendData] spill failed, 2 values held in memory until they can be written (2 "
             "held for " +
             dir.string() + "): no spill file available in " + dir.string() + "\n";
    };
    // The check works both ways: the line must be there for a service that failed to spill and
    // must be absent for the other one.
    EXPECT_EQ(log.find(heldLine(mainDir)) != std::string::npos, !c.wantMain.empty());
    EXPECT_EQ(log.find(heldLine(grayDir)) != std::string::npos, !c.wantGray.empty());
    // One line per failed spill, naming its cause: no other line reports the same failure.
    const size_t failedSpills = (c.wantMain.empty() ? 0 : 1) + (c.wantGray.empty() ? 0 : 1);
    size_t linesNamingTheDisk = 0;
    // After a hit the search goes on from the end of that line, so a line counts once however
    // often it names the path; the held line names its directory twice. A last line without a
    // newline ends the loop, as find() from npos finds nothing.
    for (size_t at = log.find(blocker.string()); at != std::string::npos;
         at = log.find(blocker.string(), log.find('\n', at))) {
      ++linesNamingTheDisk;
    }
    EXPECT_EQ(linesNamingTheDisk, failedSpills) << log;

    // The disk works again: the next send writes what was held, before its own batch.
    fs::remove(blocker);
    // The refusal or the window is still in force, so this value is spilled as well. The order x,
    // y, z shows that the held values were written first.
    rd.appendData(Value("z"));
    rd.sendData();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(core::HeldValuesNum.load(), 0);
    EXPECT_EQ(core::LostValuesNum.load(), 0);
    EXPECT_EQ(SpilledMetrics(mainDir), c.wantMain);
    EXPECT_EQ(SpilledMetrics(grayDir), c.wantGray);
    // By now the path may be a directory holding spill files, so a plain remove would not be
    // enough.
    fs::remove_all(blocker);
  }
}

TEST_F(ReceiveDataTest, HeldValuesAreBoundedByTheQueueAndTheOldestGoFirst) {
  const fs::path blocker = root_ / "blocker";
  WriteFile(blocker, "not a directory");
  setConfig([&](core::GlobalConfig& cfg) { cfg.resend.datadir = (blocker / "resend").string(); });
  refuse();
  // The queue length also limits the held values per directory. The batches a0, a1 and b0, b1 make
  // four values against a limit of 3, so a0 is lost and the other three stay held.
  ReceiveData rd(3);
  for (const char* batch : {"a", "b"}) {
    rd.appendData(Value(std::string(batch) + "0"));
    rd.appendData(Value(std::string(batch) + "1"));
    rd.sendData();
  }
  EXPECT_EQ(core::HeldValuesNum.load(), 3);
  EXPECT_EQ(core::LostValuesNum.load(), 1);
  EXPECT_THAT(logText(), HasSubstr("[cache][sendData] spill failed, 1 values lost: more than 3 "
                                   "values held for " +
                                   (blocker / "resend").string() + ": "));
  fs::remove(blocker);
  backend_->Clear(backend::Method::kUpdate);  // delivered: the held values are written all the same
  backend_->ClearRecords();
  rd.appendData(Value("c0"));
  rd.sendData();
  EXPECT_EQ(core::HeldValuesNum.load(), 0);
  // Once the disk works, held values go to the spill file even though the service takes batches
  // again, so only c0 is received.
  EXPECT_THAT(SpilledMetrics(blocker / "resend"), ElementsAre("a1", "b0", "b1"));
  EXPECT_THAT(Received(*backend_), ElementsAre("c0"));
}

TEST_F(ReceiveDataTest, HeldValuesTheDiskStillRefusesGoToTheServiceOnceItTakesBatchesAgain) {
  for (bool gray : {false, true}) {
    SCOPED_TRACE(gray ? "main service and gray copy" : "main service");
    // Spill directories under a regular file cannot be made, now or later.
    const fs::path blocker = root_ / (gray ? "blocker-gray" : "blocker");
    const fs::path mainDir = blocker / "resend", grayDir = blocker / "resendgray";
    WriteFile(blocker, "not a directory");
    if (gray) enableGray();
    setConfig([&](core::GlobalConfig& cfg) {
      if (gray) cfg.transfer.gray = "/orbis3/transfergray";
      cfg.resend.datadir = mainDir.string();
      cfg.resend.datadirgray = grayDir.string();
    });
    core::ResetBufferStatsForTest();
    backend_->ClearRecords();
    refuse();
    ReceiveData rd(100);
    rd.appendData(Value("a0"));
    rd.appendData(Value("a1"));
    ::testing::internal::CaptureStdout();
    rd.sendData();
    // Two values are held for each service, which makes 4 with the gray copy.
    EXPECT_EQ(core::HeldValuesNum.load(), gray ? 4 : 2);

    // The service answers again while the disk still refuses: the held values follow the batch.
    backend_->Clear(backend::Method::kUpdate);
    backend_->ClearRecords();  // the refused attempts
    rd.appendData(Value("c0"));
    rd.sendData();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(core::HeldValuesNum.load(), 0);
    EXPECT_EQ(core::LostValuesNum.load(), 0);
    // Both services end at the same back end here, so each value arrives twice. The order between
    // the two services is not fixed, hence the unordered comparison.
    if (gray) {
      EXPECT_THAT(Received(*backend_), UnorderedElementsAre("c0", "c0", "a0", "a1", "a0", "a1"));
    } else {
      // The new batch goes out first and the held values follow, the reverse of the order on disk,
      // where held values are written before the batch.
      EXPECT_THAT(Received(*backend_), ElementsAre("c0", "a0", "a1"));
    }
    EXPECT_THAT(logText(), HasSubstr("[cache][sendData] 2 held values sent to the transfer "
                                     "service, as the spill files of " +
                                     mainDir.string() + " cannot be written (0 still held)\n"));
    // Nothing was written on the way: the values went from memory to the service.
    EXPECT_FALSE(fs::exists(mainDir));
    fs::remove(blocker);
  }
}

TEST_F(ReceiveDataTest, GrayCopyHasItsOwnRetriesSpillAndWindow) {
  // A second back end for the gray copy lets its calls be counted and refused apart from those of
  // the main service.
  auto gb = backend::Backend::Start();
  ASSERT_TRUE(gb.ok());
  auto grayBackend = std::move(*gb);
  setConfig([](core::GlobalConfig& c) { c.transfer.gray = "/orbis3/transfergray"; });
  orbis3::NameNodeContent n;
  n.set_ip("127.0.0.1");
  n.set_port(static_cast<uint32_t>(grayBackend->port()));
  // This points the gray service at the second back end's port, while the main service keeps using
  // backend_.
  transport::SetNameBatch(transport::kTransferGray, {"/orbis3/transfergray/g"}, {n});
  grayBackend->FailWith(backend::Method::kUpdate,
                        grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));

  ReceiveData rd(100);
  sendOne(rd, "both");
  EXPECT_THAT(Received(*backend_), ElementsAre("both"));
  // The gray copy gets three attempts of its own, two of them retries, and its failure neither
  // repeats nor spills the delivery to the main service.
  EXPECT_EQ(grayBackend->Calls(backend::Method::kUpdate), 3);
  EXPECT_THAT(Files(dataDir()), IsEmpty()) << "delivered to the main service";
  EXPECT_THAT(SpilledMetrics(grayDir()), ElementsAre("both"));
  EXPECT_EQ(core::TransferGrayRetryNum.load(), 2);
  EXPECT_EQ(core::TransferRetryNum.load(), 0);
  EXPECT_THAT(logText(), HasSubstr("[grpc][sendData] sender to transfer gray failed, retry  2\n"));

  // Nine more failing gray sends open the gray window only.
  for (int i = 0; i < 9; ++i) sendOne(rd, "g" + std::to_string(i));
  EXPECT_EQ(core::SleepTimeGray.load(), 30);
  EXPECT_EQ(core::SleepTime.load(), 0);
  ::testing::internal::CaptureStdout();
  // The tenth send reset the counters, so this one is request 1 of a new period, with no gray
  // attempt counted as failed because none was made.
  sendOne(rd, "in-gray-window");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "===>[gray] reqNum: 1, success: 0, failed: 0, StartSleepTime: 1700000000, sleep "
            "time: 30\n");
  EXPECT_EQ(grayBackend->Calls(backend::Method::kUpdate), 30);
  EXPECT_EQ(SpilledMetrics(grayDir()).back(), "in-gray-window");
  EXPECT_EQ(Received(*backend_).back(), "in-gray-window");
}

TEST_F(ReceiveDataTest, WithoutGrayTheGrayCountersStayZero) {
  ReceiveData rd(100);
  // Twelve sends pass the evaluation at ten, so this also covers an evaluation without a gray
  // service.
  for (int i = 0; i < 12; ++i) sendOne(rd, "m");
  EXPECT_EQ(core::SuccessCountGray.load() + core::FailedCountGray.load(), 0);
  EXPECT_EQ(core::TransferGrayRetryNum.load(), 0);
  EXPECT_FALSE(fs::exists(grayDir()));
}

TEST_F(ReceiveDataTest, ConsumerBatchesBySizeAndTheTimerSendsTheRest) {
  setConfig([](core::GlobalConfig& c) { c.package.size = 3; });
  ReceiveData rd(100);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(rd.Put(Value("v" + std::to_string(i))));
  // Each call takes one value on the test's own thread. With a size of 3 the third and the sixth
  // value trigger a send, and the seventh waits in the batch for the timer.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(rd.consumeOnce(100));
  EXPECT_EQ(backend_->Calls(backend::Method::kUpdate), 2);
  EXPECT_EQ(rd.pendingSize(), 1u);
  EXPECT_TRUE(rd.timerTick());
  EXPECT_FALSE(rd.timerTick()) << "an empty batch is not sent";
  EXPECT_EQ(core::ReqCount.load(), 3);
  std::vector<int> sizes;
  for (const auto& r : backend_->Updates()) sizes.push_back(r.metricvalues_size());
  EXPECT_THAT(sizes, ElementsAre(3, 3, 1));
  const auto first = backend_->Updates()[0];
  EXPECT_EQ(first.ip(), "10.0.0.5");
  EXPECT_EQ(first.metricvalues(0).metric(), "v0");

  // package.size 1 (read at each check): every value goes alone.
  setConfig([](core::GlobalConfig& c) { c.package.size = 1; });
  ASSERT_TRUE(rd.Put(Value("alone")));
  ASSERT_TRUE(rd.consumeOnce(100));
  EXPECT_EQ(backend_->Updates().back().metricvalues_size(), 1);
}

TEST_F(ReceiveDataTest, FullQueueIsReportedButNoValueIsDropped) {
  // A length of 0 leaves the queue no room to store anything, so a value can only pass while the
  // consumer is taking one.
  for (int64_t queuelen : {2, 0}) {
    SCOPED_TRACE(queuelen);
    backend_->ClearRecords();
    setConfig([](core::GlobalConfig& c) { c.package.size = 4; });
    ReceiveData rd(queuelen);
    // Put() waits while the queue is full, so it needs its own thread. If an assertion ends the
    // test early, the jthread's destructor requests a stop, and the token lets a waiting Put()
    // return instead of blocking the join.
    std::jthread producer([&](std::stop_token st) {
      for (int i = 0; i < 10; ++i) rd.Put(Value("p" + std::to_string(i)), st);
    });
    // Let the producer fill the queue and wait on it.
    for (int i = 0; i < 200 && rd.receiveQueue().size() < static_cast<size_t>(queuelen); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(rd.consumeOnce(queuelen));
    producer.join();
    // Ten values at a batch size of 4 send two full batches; the tick sends the remaining two.
    rd.timerTick();
    std::vector<std::string> want;
    for (int i = 0; i < 10; ++i) want.push_back("p" + std::to_string(i));
    EXPECT_EQ(Received(*backend_), want);
    EXPECT_THAT(logText(), HasSubstr("[cache][StoreMetricValue] receiveQueue len exceed!"));
  }
}

TEST_F(ReceiveDataTest, ConsumerStartsAfterItsDelayAndTheTimerTicksEachPeriodOnTheClock) {
  // One value cannot fill a batch of 1000, so only the timer can send it.
  setConfig([](core::GlobalConfig& c) { c.package.size = 1000; });
  common::SetRandForTest([](int64_t bound) { return bound - 1; });  // a start delay of 9 s
  common::FakeMonoClock clock;
  common::WorkerPool pool(1);
  common::Timer timer(clock, &pool);
  ReceiveData rd(100, clock);
  ::testing::internal::CaptureStdout();
  rd.StoreMetricValue(100);
  rd.PackageDataTimer(timer, 0);  // below 1: ticks every second
  timer.Start();
  ASSERT_TRUE(rd.Put(Value("timed")));
  // Both have to be asleep before the clock moves, or the 9 s delay and the one-second ticks would
  // not count from the same moment.
  ASSERT_TRUE(clock.WaitForSleepers(2));  // the consumer's delay and the timer thread

  clock.Advance(8s);
  ASSERT_TRUE(timer.WaitIdle());
  EXPECT_EQ(rd.receiveQueue().size(), 1u) << "the consumer still waits out its delay";
  EXPECT_EQ(backend_->Calls(backend::Method::kUpdate), 0) << "an empty batch is not sent";

  clock.Advance(1s);
  // At 9 s the end of the delay and a tick fall together, in no fixed order. The value may still
  // be in the batch or already sent by that tick, so both outcomes are accepted.
  ASSERT_TRUE(Eventually([&] {
    return rd.receiveQueue().size() == 0 &&
           (rd.pendingSize() == 1 || backend_->Calls(backend::Method::kUpdate) == 1);
  }));
  // If the value missed the tick at 9 s, this one sends it; if not, the batch is empty and nothing
  // goes out twice.
  clock.Advance(1s);
  ASSERT_TRUE(timer.WaitIdle());
  EXPECT_THAT(Received(*backend_), ElementsAre("timed"));
  // The consumer and the timer stop before the pool that runs the timer's tasks, and all of them
  // before the captured output is read.
  rd.Stop();
  timer.Stop();
  pool.Stop();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[cache][PackageDataTimer] start consumer data.\n");
}

TEST_F(ReceiveDataTest, BatchTimerTaskOutlivingItsObjectLeavesTheTimer) {
  common::FakeMonoClock clock;
  // The timer is not started; RunDue() lets the test run the due tasks itself.
  common::Timer timer(clock);
  {
    ReceiveData rd(100, clock);
    rd.PackageDataTimer(timer, 1);
    rd.appendData(Value("sent by the tick"));
    clock.Advance(1s);
    EXPECT_EQ(timer.RunDue(), 1u);
    EXPECT_EQ(rd.pendingSize(), 0u);
  }
  // Destroying the object does not take its task out of the timer. The task runs once more, finds
  // the object gone and removes itself without sending, so the size drops from 1 to 0 only after
  // that run.
  EXPECT_EQ(timer.Size(), 1u);
  clock.Advance(1s);
  EXPECT_EQ(timer.RunDue(), 1u);
  EXPECT_EQ(timer.Size(), 0u);
  EXPECT_THAT(Received(*backend_), ElementsAre("sent by the tick"));
}

TEST_F(ReceiveDataTest, TerminationSpillsTheQueueAndTheBatchBeingRetried) {
  enableGray();
  setConfig([](core::GlobalConfig& c) {
    c.transfer.gray = "/orbis3/transfergray";
    c.package.size = 2;
    // The timeout is longer than the 5 s stall, so the first call is still under way, not failed,
    // when the spill starts.
    c.transfer.timeout = 10;
  });
  backend_->StallFor(backend::Method::kUpdate, 5s);
  ReceiveData rd(100);
  rd.StoreMetricValue(100);
  ASSERT_TRUE(rd.Put(Value("sending0")));
  ASSERT_TRUE(rd.Put(Value("sending1")));
  // Waiting for the call makes sure that sending0 and sending1 are the batch in flight before more
  // values are queued.
  ASSERT_TRUE(backend_->WaitForCalls(backend::Method::kUpdate, 1, 5s));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rd.Put(Value("queued" + std::to_string(i))));
  // The consumer takes one more and waits for the send to end.
  for (int i = 0; i < 500 && rd.receiveQueue().size() > 2; ++i) std::this_thread::sleep_for(1ms);

  auto start = std::chrono::steady_clock::now();
  ExitSpill spill = rd.SpillOnExit();
  // The five are two values in flight, one already taken by the consumer and two still queued.
  // Each counts once although it is written to both directories.
  EXPECT_EQ(spill.stored, 5u);
  EXPECT_EQ(spill.lost, 0u);
  EXPECT_TRUE(spill.error.ok());
  // The spill must not wait for the stalled call, which would take up to 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  const std::vector<std::string> want{"sending0", "sending1", "queued0", "queued1", "queued2"};
  EXPECT_EQ(SpilledMetrics(dataDir()), want);
  EXPECT_EQ(SpilledMetrics(grayDir()), want);
  backend_->Shutdown();
  rd.Stop();
}

TEST_F(ReceiveDataTest, TerminationWithNothingPendingWritesNothing) {
  ReceiveData rd(10);
  ExitSpill spill = rd.SpillOnExit();
  EXPECT_EQ(spill.stored, 0u);
  EXPECT_EQ(spill.lost, 0u);
  // The spill directory is made only when there is something to write.
  EXPECT_FALSE(fs::exists(dataDir()));
  // The queue still accepts a value after the spill, but the consumer refuses to take it.
  ASSERT_TRUE(rd.Put(Value("late")));
  EXPECT_FALSE(rd.consumeOnce(10)) << "no value is taken after the termination spill";
}

TEST_F(ReceiveDataTest, TerminationCountsOnlyWhatWasWrittenAndLogsWhatWasLost) {
  struct Case {
    const char* name;
    bool gray, mainBlocked, grayBlocked;
    // `stored` counts values written for the main service, and `lost` counts each copy that could
    // not be written: three pending values blocked in both directories give 0 stored and 6 lost.
    size_t stored, lost;
  };
  const Case cases[] = {
      {"spill directory cannot be made", false, true, false, 0, 3},
      {"gray copy cannot be written", true, false, true, 3, 3},
      {"neither can be written", true, true, true, 0, 6},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path blocker = root_ / ("blocker" + std::to_string(i++));
    WriteFile(blocker, "not a directory");
    // A path below the blocker file cannot be created, while the "-resend" form is a sibling of
    // that file and can be written.
    const fs::path mainDir = blocker.string() + (c.mainBlocked ? "/resend" : "-resend");
    const fs::path grayDir = blocker.string() + (c.grayBlocked ? "/resendgray" : "-resendgray");
    setConfig([&](core::GlobalConfig& cfg) {
      // Gray is only switched on here and not off again, so rows without it belong before rows
      // with it.
      if (c.gray) cfg.transfer.gray = "/orbis3/transfergray";
      cfg.resend.datadir = mainDir.string();
      cfg.resend.datadirgray = grayDir.string();
    });
    core::ResetBufferStatsForTest();
    ReceiveData& rd = MakeReceiveDataCache(10);
    // No consumer is running, so one value stays in the batch and two in the queue, which gives
    // the three pending values of the table.
    rd.appendData(Value("batched"));
    ASSERT_TRUE(rd.Put(Value("queued0")));
    ASSERT_TRUE(rd.Put(Value("queued1")));

    // The free function spills the object made by MakeReceiveDataCache() above; an empty result
    // would mean that it did not finish within the 5 s.
    std::optional<ExitSpill> spill = SpillReceiveDataCacheWithin(5s);
    ASSERT_TRUE(spill.has_value());
    EXPECT_EQ(spill->stored, c.stored);
    EXPECT_EQ(spill->lost, c.lost);
    EXPECT_THAT(std::string(spill->error.message()), HasSubstr("no spill file available in "));
    EXPECT_EQ(core::LostValuesNum.load(), static_cast<int64_t>(c.lost));
    EXPECT_EQ(SpilledMetrics(mainDir).size(), c.stored);
    const std::string log = logText();
    EXPECT_THAT(log, HasSubstr("[cache][SpillOnExit] " + std::to_string(c.stored) +
                               " pending values written to spill files\n"));
    // When both directories fail, the error that is kept and logged is the one of the main
    // directory.
    EXPECT_THAT(log, HasSubstr("[cache][SpillOnExit] " + std::to_string(c.lost) +
                               " pending values could not be written to spill files: no spill "
                               "file available in " +
                               (c.mainBlocked ? mainDir : grayDir).string() + "\n"));
  }
}

}  // namespace
}  // namespace agent::buffer
