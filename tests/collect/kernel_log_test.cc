// The kernel-log watcher and collector: notes turned into samples per rule (and the per-rule cap),
// the record file (only its last line read, from the end) and the file scans, and the watcher
// following a real temporary file through a restart with a record at line 500, rotation to a
// one-line file, truncation, a 1 MB line, a record file that is a directory and a rule whose
// pattern does not compile.
#include "src/collect/kernel_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// (tag, value) of each sample.
std::vector<std::pair<std::string, double>> samples(const MetricValueList& l) {
  // Metric and type are the same for every sample and are checked here, which leaves callers to
  // compare tags and values only.
  std::vector<std::pair<std::string, double>> out;
  for (const auto& v : l) {
    EXPECT_EQ(v->metric(), "sys.host.kernel.log");
    EXPECT_EQ(v->metrictype(), "gauge");
    out.emplace_back(v->tags(), v->value());
  }
  return out;
}

// The "kernel:" part is what makes the watcher take a line. Time and host are constant, so two
// lines differ only by their message; tests number their messages because the watcher finds its
// place by the text of the recorded line.
std::string kline(std::string_view message) {
  return "Mar 13 01:02:03 host kernel: [100.25] " + std::string(message);
}

// O_CREAT lets the same helper start a new file after a rename, and O_APPEND puts text at the
// current end even after a truncation. A failed ASSERT leaves only this helper, not the test that
// called it.
void append(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST(KernelLogCollectorTest, NotesBecomeOneSampleEachAndAnIntervalWithoutThemAZero) {
  LogCapture log;
  kernelLogAlarm alarm;
  core::KlogConfCache rules({{1, "EXT4-fs error", "", "ext4"}, {2, "Out of memory", "", "oom"}});
  // Notes are made under the rule's pattern, not its tag. Two notes of one rule give two samples
  // of 1, not a single sample of 2.
  alarm.appendData("EXT4-fs error");
  // This pattern belongs to no rule, as when the rules change between match and collection; the
  // note yields no sample and is not kept.
  alarm.appendData("gone rule");
  alarm.appendData("EXT4-fs error");
  EXPECT_THAT(samples(alarm.Drain(rules)),
              ElementsAre(Pair("type=ext4", 1), Pair("type=ext4", 1), Pair("type=oom", 0)));
  EXPECT_TRUE(alarm.Items().empty());
  EXPECT_THAT(samples(alarm.Drain(rules)), ElementsAre(Pair("type=ext4", 0), Pair("type=oom", 0)));

  alarm.appendData("EXT4-fs error");
  // A drain without rules still empties the notes, so they cannot show up in a later interval once
  // rules arrive.
  EXPECT_TRUE(alarm.Drain(core::KlogConfCache()).empty()) << "no rules, no samples";
  EXPECT_TRUE(alarm.Items().empty());
  EXPECT_THAT(log.Text(), Not(HasSubstr("[WARN]")));
}

TEST(KernelLogCollectorTest, MatchesBeyondTheCapAreCountedAndLoggedOncePerRun) {
  LogCapture log;
  kernelLogAlarm alarm;
  core::KlogConfCache rules({{1, "EXT4-fs error", "", "ext4"}, {2, "Out of memory", "", "oom"}});
  // With a cap of 1000 this makes 1007 matches: 1000 are kept as notes and 7 only counted. The cap
  // is per rule, so the "Out of memory" note that follows is still taken, giving 1001 items.
  for (int i = 0; i < kMaxNotesPerRule + 7; ++i) alarm.appendData("EXT4-fs error");
  alarm.appendData("Out of memory");
  EXPECT_EQ(alarm.Items().size(), static_cast<size_t>(kMaxNotesPerRule + 1));
  auto got = samples(alarm.Drain(rules));
  ASSERT_EQ(got.size(), static_cast<size_t>(kMaxNotesPerRule + 1));
  EXPECT_THAT(got.back(), Pair("type=oom", 1));
  const std::string warn =
      "[WARN][sys][KernelLog] rule \"ext4\" matched 7 more kernel lines than the 1000 noted";
  EXPECT_THAT(log.Text(), HasSubstr(warn));
  // The first drain must also clear the count of surplus matches, otherwise this one would log the
  // same warning again.
  alarm.Drain(rules);
  const std::string text = log.Text();
  EXPECT_EQ(text.find(warn), text.rfind(warn)) << "logged once";
}

TEST(ErrorKeywordMatchTest, EmptyRuleListLogsAndMatchesNothing) {
  LogCapture log;
  EXPECT_FALSE(errorKeywordMatch("EXT4-fs error", core::KlogConfCache()).has_value());
  EXPECT_TRUE(log.Contains("[ERROR][sys][errorKeywordMatch]klog conf pointer.items = nil!"));
  // The first pattern does not compile and is passed over, so one bad rule does not disable those
  // after it. The result is "I/O", not the tag "io".
  core::KlogConfCache rules({{1, "(bad", "", "bad"}, {2, "I/O", "", "io"}});
  EXPECT_EQ(errorKeywordMatch("Buffer I/O error", rules), "I/O");
}

TEST(RecordFileTest, ReadWriteAndTheirFailures) {
  LogCapture log;
  TempDir dir("record");
  const std::string path = dir.Path("kernel.record");

  // The second argument picks the operation: 0 reads and ignores the text, 1 writes it, and
  // anything else is refused as "bad option" further down.
  auto missing = readOrWriteData("", 0, path);
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(log.Contains("[sys][readOrWriteData] Read record file failed or empty file,error: "));

  ASSERT_TRUE(readOrWriteData("the last line", 1, path).ok());
  EXPECT_EQ(ReadFile(path), "the last line") << "no line end";
  // Shorter than the text before it on purpose: written over "the last line" without truncating,
  // it would leave "shortast line".
  ASSERT_TRUE(readOrWriteData("short", 1, path).ok());
  EXPECT_EQ(readOrWriteData("", 0, path).value(), "short") << "truncated, not overwritten";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0755.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);

  // An empty file is logged with the same message as a missing one but returned as success with
  // empty text, so only the status tells the two apart.
  WriteFile(path, "");
  auto empty = readOrWriteData("", 0, path);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  EXPECT_TRUE(log.Contains("Read record file failed or empty file,error: <nil>"));

  EXPECT_EQ(readOrWriteData("x", 2, path).status().message(), "bad option");

  const std::string asDir = dir.Path("record-dir");
  // A directory in the place of the record makes both reading and writing fail, which the watcher
  // test further down relies on.
  ASSERT_EQ(::mkdir(asDir.c_str(), 0755), 0);
  EXPECT_FALSE(readOrWriteData("", 0, asDir).ok());
  EXPECT_FALSE(readOrWriteData("x", 1, asDir).ok());
  // Parent directories are not created; the write fails instead.
  EXPECT_FALSE(writeDateToFile(dir.Path("no/such/dir/kernel.record"), "x").ok());
}

// Bytes this process has read so far through read(2) and pread(2) ("rchar" of /proc/self/io).
uint64_t bytesRead() {
  const std::string io = ReadFile("/proc/self/io");
  const size_t at = io.find("rchar: ");
  // Seven characters skip "rchar: ", and the number ends at the line feed, where stoull stops.
  // Reading /proc/self/io is itself a read, so the difference between two calls is slightly more
  // than the work in between.
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

TEST(RecordFileTest, OnlyTheLastLineIsReadFromTheEndOfTheFile) {
  LogCapture log;
  TempDir dir("record-tail");
  const std::string path = dir.Path("kernel.record");
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Exactly the longest last line accepted; one byte more is refused below.
  const std::string longest(65536, 'y');
  // Line feeds at the end are dropped before the last line is looked for, so "\n\n" gives an empty
  // text and not an error. The 3 MiB of garbage must not count against the length limit, since a
  // line feed separates it from the last line.
  const std::vector<Case> cases = {
      {"one line without a line end", "kmsg seq=5 boot=B", "kmsg seq=5 boot=B"},
      {"line feeds after it", "kmsg seq=5 boot=B\n\n", "kmsg seq=5 boot=B"},
      {"earlier lines of garbage", std::string(3 << 20, '\x01') + "\nkmsg seq=5 boot=B",
       "kmsg seq=5 boot=B"},
      {"a last line of 65,536 bytes", "older\n" + longest, longest},
      {"line feeds only", "\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.text);
    auto got = readOrWriteData("", 0, path);
    ASSERT_TRUE(got.ok()) << got.status();
    // Not EXPECT_EQ: a wrong answer here may be megabytes long.
    EXPECT_TRUE(*got == c.want) << got->size() << " bytes: " << got->substr(0, 80);
  }

  // A last line the file scans could never match is refused, not read whole.
  WriteFile(path, "older\n" + std::string(65537, 'z'));
  auto tooLong = readOrWriteData("", 0, path);
  EXPECT_EQ(tooLong.status().code(), absl::StatusCode::kOutOfRange);
  EXPECT_TRUE(log.Contains("Read record file failed or empty file,error: " + path +
                           ": last line longer than 65536 bytes"));

  // A file of 64 MiB (a hole but for its last line): only its end is read.
  constexpr off_t kSize = off_t{64} << 20;
  // The leading line feed cuts the last line off from the zero bytes of the hole; without it the
  // whole file would be a single line and be refused as too long.
  const std::string last = "\nkmsg seq=7 boot=B";
  WriteFile(path, "");
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Written so that it ends exactly at 64 MiB: the 18 bytes start at 67108864 - 18 = 67108846,
    // and everything before them stays a hole that takes no disk space.
    ASSERT_EQ(::pwrite(fd, last.data(), last.size(), kSize - static_cast<off_t>(last.size())),
              static_cast<ssize_t>(last.size()));
    ::close(fd);
  }
  const uint64_t before = bytesRead();
  auto got = readOrWriteData("", 0, path);
  const uint64_t read = bytesRead() - before;
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_TRUE(*got == "kmsg seq=7 boot=B") << got->size() << " bytes";
  // The bound of 262144 bytes is 1/256 of the file. It leaves room for a last line of full length
  // and for the read of /proc/self/io, but not for reading the file through.
  EXPECT_LT(read, uint64_t{256} << 10);
}

TEST(FileScanTest, LineNumbersCountsAndLimits) {
  LogCapture log;
  TempDir dir("scan");
  // Five lines: the third is empty and the fifth has no line end but counts all the same.
  const std::string path = dir.Write("messages", "a\nb\n\nb\nlast");
  struct Case {
    std::string text;
    int64_t line;
  };
  // Line numbers start at 1, so 0 can mean not found. "b" gives its first place, 2, not 4; line
  // feeds around the text are ignored, while one inside it can never match, as lines are compared
  // one at a time.
  const Case cases[] = {
      {"b", 2}, {"\nb\n", 2}, {"", 3}, {"last", 5}, {"zz", 0}, {"a\nb", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(filescanline(path, c.text), c.line) << c.text;
  EXPECT_EQ(filescaneof(path), 5);
  // A final line end does not begin another line: "a\nb\n" has 2.
  EXPECT_EQ(filescaneof(dir.Write("ended", "a\nb\n")), 2);
  EXPECT_EQ(filescaneof(dir.Write("empty", "")), 0);
  EXPECT_THAT(log.Text(), Not(HasSubstr("scanner err")));

  // A missing file gives 0 like an empty one or an absent text; the log is the only difference.
  EXPECT_EQ(filescaneof(dir.Path("missing")), 0);
  EXPECT_EQ(filescanline(dir.Path("missing"), "a"), 0);
  EXPECT_TRUE(log.Contains("[ERROR][sys][klog][filescaneof] scanner err: open "));

  // A line over 65,536 bytes ends both scans there.
  const std::string big = dir.Write("big", "one\ntwo\n" + std::string(70000, 'x') + "\nfour\n");
  // The count covers the two lines before the oversized one, and "four" after it is out of reach,
  // while a text ahead of it is still found.
  EXPECT_EQ(filescaneof(big), 2);
  EXPECT_EQ(filescanline(big, "two"), 2);
  EXPECT_EQ(filescanline(big, "four"), 0);
  EXPECT_TRUE(log.Contains("[ERROR][sys][klog][filescaneof] scanner err: token too long"));
  const std::string fits = dir.Write("fits", std::string(65536, 'y') + "\nend\n");
  EXPECT_EQ(filescanline(fits, "end"), 2);
}

// A watcher over dir/messages with its record in dir/log, using rules, flag and notes of its own.
class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest() : dir_("klog"), messages_(dir_.Path("messages")), logdir_(dir_.Path("log")) {
    ::mkdir(logdir_.c_str(), 0755);
    rules_.Store({{1, "EXT4-fs error", "", "ext4"}, {2, R"(line \d+$)", "", "numbered"}});
  }

  std::unique_ptr<KlogWatcher> start() {
    KlogWatcher::Options o;
    o.logdir = logdir_;
    o.watchedPath = messages_;
    o.rules = &rules_;
    o.inited = &inited_;
    o.alarm = &alarm_;
    auto w = std::make_unique<KlogWatcher>(std::move(o));
    w->Start();
    // Set after Start(), so the first watcher of a test begins by waiting for it. The flag stays
    // set in the fixture, and a watcher started later finds it set already.
    inited_.Set(true);
    return w;
  }
  std::string record() const { return ReadFile(logdir_ + "/kernel.record"); }
  // True once the record holds `line`.
  bool recorded(const std::string& line) const {
    // Tests drain the notes as soon as this returns, so they count on the watcher noting a match
    // before it saves the line.
    return Eventually([&] { return record() == line; });
  }
  std::vector<std::pair<std::string, double>> collect() {
    return samples(alarm_.Drain(*rules_.Load()));
  }

  // The watcher only borrows the rules, the flag and the notes. Tests keep it in a local variable,
  // which is destroyed before these members.
  LogCapture log_;
  TempDir dir_;
  std::string messages_;
  std::string logdir_;
  core::KlogConfHolder rules_;
  core::InitFlag inited_;
  kernelLogAlarm alarm_;
};

TEST_F(WatcherTest, RestartSkipsUpToTheRecordedLineAndHandlesTheRest) {
  std::string text;
  for (int i = 1; i <= 520; ++i) text += kline("line " + std::to_string(i)) + "\n";
  WriteFile(messages_, text);
  WriteFile(logdir_ + "/kernel.record", kline("line 500"));
  auto w = start();
  ASSERT_TRUE(recorded(kline("line 520")));
  auto got = collect();
  // Twenty samples of 1 for the second rule plus the zero of the first; samples follow the order
  // of the rules, so the zero is in front.
  ASSERT_EQ(got.size(), 21u) << "lines 501 to 520 and the rule without matches";
  EXPECT_THAT(got[0], Pair("type=ext4", 0));
  EXPECT_THAT(std::vector(got.begin() + 1, got.end()), Each(Pair("type=numbered", 1)));
  EXPECT_TRUE(
      log_.Contains("[INFO][sys][CollectKernelLog] Klog Config init finished,start to "
                    "collect!"));
  // The offset in this message counts lines, not bytes: 500 is the place of the recorded line.
  EXPECT_TRUE(log_.Contains("[sys][CollectKernelLog] Tail file, firstopen or reopen, found [\"" +
                            kline("line 500") + "\"] in messages offset: 500"));

  // A non-kernel line is ignored and leaves the record alone; the next kernel line is handled.
  append(messages_, "Mar 13 01:02:04 host sshd[99]: EXT4-fs error\n");
  // It holds the first rule's text but comes from sshd. If it were handled, the drain below would
  // show two samples for that rule instead of one.
  append(messages_, kline("EXT4-fs error (device sda1)") + "\n");
  ASSERT_TRUE(recorded(kline("EXT4-fs error (device sda1)")));
  EXPECT_THAT(collect(), ElementsAre(Pair("type=ext4", 1), Pair("type=numbered", 0)));
  EXPECT_TRUE(log_.Contains("[DEBUG][sys][CollectKernelLog] match success update alarm,\"" +
                            kline("EXT4-fs error (device sda1)") + "\""));
  EXPECT_FALSE(w->Ended());
}

TEST_F(WatcherTest, AWatcherStartedAgainReportsOnlyLinesWrittenSince) {
  WriteFile(messages_, kline("line 1") + "\n");
  WriteFile(logdir_ + "/kernel.record", kline("line 1"));
  auto w = start();
  append(messages_, kline("line 2") + "\n" + kline("EXT4-fs error one") + "\n");
  ASSERT_TRUE(recorded(kline("EXT4-fs error one")));
  // Stopped before the notes are drained, so nothing can be added between this drain and the next
  // start.
  w.reset();
  EXPECT_THAT(collect(), ElementsAre(Pair("type=ext4", 1), Pair("type=numbered", 1)));

  append(messages_, kline("line 4") + "\n");  // written while no watcher ran
  // The recorded line is the third in the file, so this watcher takes up the fourth, written in
  // the meantime, and then the fifth. The zero for the first rule shows that the recorded line is
  // not reported twice.
  w = start();
  append(messages_, kline("line 5") + "\n");
  ASSERT_TRUE(recorded(kline("line 5")));
  EXPECT_THAT(collect(), ElementsAre(Pair("type=ext4", 0), Pair("type=numbered", 1),
                                     Pair("type=numbered", 1)));
}

TEST_F(WatcherTest, WithoutARecordEveryLineAlreadyThereIsSkipped) {
  WriteFile(messages_, kline("line 1") + "\n" + kline("line 2") + "\n");
  auto w = start();
  // The append has to wait for this message: a line written before the watcher has counted the
  // file would be taken as already there and skipped.
  ASSERT_TRUE(Eventually([&] { return log_.Contains("not found kernel.record file offset: 2"); }));
  append(messages_, kline("line 3") + "\n");
  ASSERT_TRUE(recorded(kline("line 3")));
  EXPECT_THAT(collect(), ElementsAre(Pair("type=ext4", 0), Pair("type=numbered", 1)));
  EXPECT_TRUE(log_.Contains("[ERROR][sys][CollectKernelLog] Read kernel.record failed,error: "));
}

TEST_F(WatcherTest, RotationToAOneLineFileAndTruncationHandleTheNewLines) {
  WriteFile(messages_, kline("line 1") + "\n");
  WriteFile(logdir_ + "/kernel.record", kline("line 1"));
  auto w = start();
  append(messages_, kline("line 2") + "\n");
  ASSERT_TRUE(recorded(kline("line 2")));

  // Rotated: the new file holds a single line the record does not know; it is handled.
  ASSERT_EQ(std::rename(messages_.c_str(), (messages_ + ".1").c_str()), 0);
  append(messages_, kline("EXT4-fs error after rotation") + "\n");
  // Waiting here keeps the new file at one line until the watcher has dealt with it; a second line
  // written too early would make it another case.
  ASSERT_TRUE(recorded(kline("EXT4-fs error after rotation")));
  append(messages_, kline("line 3") + "\n");
  ASSERT_TRUE(recorded(kline("line 3")));
  EXPECT_THAT(collect(), ElementsAre(Pair("type=ext4", 1), Pair("type=numbered", 1),
                                     Pair("type=numbered", 1)));

  // Truncated and written again from the start.
  ASSERT_EQ(::truncate(messages_.c_str(), 0), 0);
  append(messages_, kline("line 1 again") + "\n");
  ASSERT_TRUE(recorded(kline("line 1 again")));
  EXPECT_TRUE(log_.Contains("not found [\"" + kline("line 3") + "\"] in messages offset: 0"));
  EXPECT_FALSE(w->Ended());
}

TEST_F(WatcherTest, AMegabyteLineIsHandledAndTheWatcherGoesOn) {
  WriteFile(messages_, kline("line 1") + "\n");
  WriteFile(logdir_ + "/kernel.record", kline("line 1"));
  auto w = start();
  ASSERT_TRUE(Eventually([&] { return log_.Contains("in messages offset: 1"); }));
  // With 1048576 bytes of padding the line is far over the 65,536 byte limit of the file scans.
  // Following the file has no such limit, and the record receives the line in full.
  const std::string big = kline("EXT4-fs error " + std::string(1 << 20, 'z'));
  append(messages_, big + "\n");
  ASSERT_TRUE(recorded(big));
  append(messages_, kline("line 7") + "\n");
  ASSERT_TRUE(recorded(kline("line 7")));
  EXPECT_THAT(collect(), ElementsAre(Pair("type=ext4", 1), Pair("type=numbered", 1)));
}

TEST_F(WatcherTest, ARecordThatIsADirectoryIsLoggedAndLinesAreStillCounted) {
  ASSERT_EQ(::mkdir((logdir_ + "/kernel.record").c_str(), 0755), 0);
  WriteFile(messages_, kline("line 1") + "\n");
  // Replaces the fixture's rules before the watcher starts. The line appended below contains
  // "(unclosed" literally, and the broken pattern must still count nothing.
  rules_.Store({{1, "(unclosed", "", "bad"}, {2, "EXT4-fs error", "", "ext4"}});
  auto w = start();
  // Without a readable record even a single line counts as already there, unlike after a rotation,
  // where a one-line file is handled.
  ASSERT_TRUE(Eventually([&] { return log_.Contains("not found kernel.record file offset: 1"); }));
  append(messages_, kline("EXT4-fs error (unclosed") + "\n");
  // The record can never be written here, so the test waits for the note itself instead of the
  // saved line.
  ASSERT_TRUE(Eventually([&] { return !alarm_.Items().empty(); }));
  EXPECT_THAT(collect(), ElementsAre(Pair("type=bad", 0), Pair("type=ext4", 1)));
  EXPECT_TRUE(log_.Contains("[ERROR][sys][CollectKernelLog] Read kernel.record failed,error: "));
  // Saving comes after the note, so the error may not have been logged yet when the notes are
  // drained.
  EXPECT_TRUE(Eventually([&] {
    return log_.Contains("[ERROR][sys][CollectKernelLog] Save log time failed,error: ");
  }));
  EXPECT_FALSE(w->Ended());
}

TEST(KlogWatcherTest, WaitsForTheRulesAndEndsWhenTheFileCannotBeFollowed) {
  LogCapture log;
  TempDir dir("klog");
  core::KlogConfHolder rules;
  core::InitFlag inited;
  kernelLogAlarm alarm;
  KlogWatcher::Options o;
  o.logdir = dir.dir();
  // The directory is missing too, not just the file, so there is nothing to follow and the watcher
  // ends by itself.
  o.watchedPath = dir.Path("no/such/dir/messages");
  o.rules = &rules;
  o.inited = &inited;
  o.alarm = &alarm;
  KlogWatcher w(std::move(o));
  w.Start();
  // Until the flag is set the watcher does not touch the file, so the bad path has had no effect
  // yet.
  EXPECT_FALSE(w.Ended());
  EXPECT_FALSE(log.Contains("Klog Config init finished"));
  inited.Set(true);
  ASSERT_TRUE(Eventually([&] { return w.Ended(); }));
  EXPECT_TRUE(log.Contains("[ERROR][sys][CollectKernelLog] Tail file, error: "));

  // A watcher still waiting for its rules stops at once.
  core::InitFlag never;
  KlogWatcher::Options o2;
  o2.logdir = dir.dir();
  o2.watchedPath = dir.Path("messages");
  // No rules are given: the flag is never set, so the watcher is stopped before it would need
  // them.
  o2.inited = &never;
  o2.alarm = &alarm;
  KlogWatcher waiting(std::move(o2));
  waiting.Start();
  waiting.Stop();
  // Ended() tells that a watcher gave up by itself; one stopped from outside does not report it.
  EXPECT_FALSE(waiting.Ended());
}

}  // namespace
}  // namespace agent::collect
