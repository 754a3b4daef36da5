// The /proc, /etc and command-output readers over strings, fixture trees and the live host.
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/sys/fs_root.h"
#include "src/sys/loadavg.h"
#include "src/sys/meminfo.h"
#include "src/sys/open_files.h"
#include "src/sys/parse.h"
#include "src/sys/proc_stat.h"
#include "src/sys/socket_stat.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace agent::sys {
namespace {

using agent::testing::Fixture;
using agent::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ParseTest, NumbersAreStrictAndWhole) {
  EXPECT_EQ(*ParseUint("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  // One more than the largest uint64. Overflow has its own message, distinct from text that is no
  // number.
  EXPECT_EQ(ParseUint("18446744073709551616").status().message(),
            "parsing \"18446744073709551616\": value out of range");
  // Signs, fractions, trailing letters, leading blanks and hex prefixes are all refused, unlike in
  // strtoull, which would skip the blank and accept the signs.
  for (const char* bad : {"", "-1", "+1", "1.5", "12a", " 1", "0x10"}) {
    EXPECT_EQ(ParseUint(bad).status().message(),
              "parsing \"" + std::string(bad) + "\": invalid syntax")
        << bad;
  }
  // The text comes from files and commands, so the error quotes it escaped and cut.
  EXPECT_EQ(ParseUint("1\n\x01").status().message(), "parsing \"1\\n\\x01\": invalid syntax");
  // Only the first 200 bytes are quoted, followed by the full length, so a huge field cannot flood
  // the log.
  EXPECT_EQ(ParseUint(std::string(300, '7')).status().message(),
            "parsing \"" + std::string(200, '7') + "\"... (300 bytes): value out of range");
  EXPECT_EQ(*ParseFloat("0.52"), 0.52);
  // Unlike ParseUint, ParseFloat takes one leading plus sign, and also exponents and "inf"; a
  // doubled sign or trailing text still fails.
  EXPECT_EQ(*ParseFloat("+3"), 3);
  EXPECT_EQ(*ParseFloat("-2.5e3"), -2500);
  EXPECT_TRUE(std::isinf(*ParseFloat("inf")));
  for (const char* bad : {"", "+", "+-1", "1,5", "abc", "1.0x", "unlimited"}) {
    EXPECT_FALSE(ParseFloat(bad).ok()) << bad;
  }
  // The fields are views into the text passed to SplitFields, so that text must outlive them. Here
  // it is a string literal, which lasts for the whole run.
  std::vector<std::string_view> f;
  // Runs of blanks and tabs count as one separator, and the carriage return counts as blank, so a
  // line with a Windows ending yields no extra field.
  SplitFields("  a\tb  c \r", f);
  EXPECT_THAT(f, ElementsAre("a", "b", "c"));
}

TEST(ParseTest, LinesWithoutTheirEnds) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\n", {"a", ""}},
      {"a\rb\n\r\n", {"a\rb", ""}},
  };
  // A line feed ends a line and does not begin another: "a\n\n" is "a" and "", not three lines. A
  // carriage return is removed only right before the line feed, so "a\rb" stays whole.
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // Each view is copied into a string here, so the comparison does not depend on how long the
    // views stay valid.
    ForEachLine(c.text, [&](std::string_view line) { got.emplace_back(line); });
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(ProcStatTest, ParsesCpuLinesAndCounters) {
  ProcStat ps = ParseProcStat(
      "cpu  10 20 30 40 50 60 70 80 90 100\n"
      "cpu0 1 2 3 4 5 6 7 8 9 10 11\n"
      "cpu1 1 2 3\n"
      "cpu1 5 5 5 5\n"  // a later line with the same name replaces the earlier one
      "cpu\n"           // fewer than two fields
      "cp 1 2\n"        // not a cpu line
      "ctxt 12345\r\n"
      "processes abc\n"  // not a number: 0
      "procs_running 7\n"
      "procs_blocked 2\n"
      "softirq 1 2 3\n"
      "cpu2 4 5");  // truncated last line without a line end
  // The names are cpu, cpu0, cpu1 and cpu2. The bare "cpu" line is dropped and must not wipe the
  // totals read from the first line.
  ASSERT_EQ(ps.Cpus.size(), 4u);
  const CpuUsage& all = ps.Cpus.at("cpu");
  EXPECT_EQ(all.User, 10u);
  EXPECT_EQ(all.Guest, 90u);
  // 10 + 20 + ... + 100 = 550; without the guest column (90) and the tenth (100) it would be 360.
  EXPECT_EQ(all.Total, 550u) << "guest and the tenth column (guest nice) are in the total";
  EXPECT_EQ(ps.Cpus.at("cpu0").Total, 66u) << "columns past the tenth add to the total too";
  // The later cpu1 line replaces the earlier one as a whole and is not added to it: the total is
  // 20, not 6 + 20 = 26. The last member of the initialiser is that total.
  EXPECT_EQ(ps.Cpus.at("cpu1"), (CpuUsage{5, 5, 5, 5, 0, 0, 0, 0, 0, 20}));
  EXPECT_EQ(ps.Cpus.at("cpu2").Nice, 5u);
  EXPECT_EQ(ps.Ctxt, 12345u);
  EXPECT_EQ(ps.Processes, 0u);
  EXPECT_EQ(ps.ProcsRunning, 7u);
  EXPECT_EQ(ps.ProcsBlocked, 2u);
  EXPECT_TRUE(ParseProcStat("").Cpus.empty());
}

// The parser reports a garbled column and logs nothing; the reader logs it as a warning.
TEST(ProcStatTest, AGarbledColumnIsSkippedReportedAndLoggedByTheReader) {
  LogCapture log;
  std::vector<absl::Status> skipped;
  // The second column is garbled, so Nice stays 0 and the total is 1 + 3 + 4 = 8. If the column
  // were removed instead of skipped, 3 would land in Nice and every later value would shift by
  // one.
  CpuUsage u = ParseCpuFields(" 1 x 3 4", &skipped);
  EXPECT_EQ(u.User, 1u);
  EXPECT_EQ(u.Nice, 0u) << "the garbled column sets nothing";
  EXPECT_EQ(u.System, 3u) << "later columns keep their places";
  EXPECT_EQ(u.Idle, 4u);
  EXPECT_EQ(u.Total, 8u);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].message(), "parsing \"x\": invalid syntax");
  EXPECT_EQ(ParseCpuFields(" 1 x 3 4"), u) << "the report is optional";

  skipped.clear();
  // Three values are bad here, "-2", "y" and "z", but only the first two are in cpu columns. The
  // bad ctxt value is not reported.
  ProcStat ps = ParseProcStat("cpu 1 -2 3\ncpu0 y 1\nctxt z\n", &skipped);
  EXPECT_EQ(ps.Cpus.at("cpu").Total, 4u);
  ASSERT_EQ(skipped.size(), 2u) << "cpu columns only, in line order";
  EXPECT_EQ(skipped[1].message(), "parsing \"y\": invalid syntax");
  // The capture has been active since the top of the test, so this covers both parser calls above.
  EXPECT_THAT(log.Text(), Not(HasSubstr("parseCpuFields")));

  agent::testing::TempDir root("proc-root");
  root.Write("proc/stat", "cpu 1 x 3\ncpu0 1 2 q\nctxt 5\n");
  // Garbled columns do not fail the read: the status is ok, the good columns count (1 + 3 = 4),
  // and each bad one leaves a warning.
  auto read = CurrentProcStat(FsRoot(root.dir()));
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(read->Cpus.at("cpu").Total, 4u);
  EXPECT_EQ(read->Ctxt, 5u);
  std::string text = log.Text();
  for (const char* col : {"x", "q"}) {
    EXPECT_THAT(text, HasSubstr(std::string("[WARN][funcs][parseCpuFields] strconv.ParseUint "
                                            "failed: parsing \"") +
                                col + "\": invalid syntax\n"));
  }
}

TEST(ProcStatTest, ReadsUnderARootAndReportsAMissingFile) {
  auto ps = CurrentProcStat(FsRoot(Fixture("cpu_t0")));
  ASSERT_TRUE(ps.ok()) << ps.status();
  EXPECT_EQ(ps->Cpus.size(), 3u);
  EXPECT_EQ(ps->Ctxt, 987654u);
  EXPECT_EQ(ps->Processes, 4321u);

  LogCapture log;
  EXPECT_FALSE(CurrentProcStat(FsRoot("/nonexistent-root")).ok());
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][funcs][CurrentProcStat] read /proc/stat failed: "));
}

// The kept-open reader gives what the open-read-close reader gives, reading the file anew each
// time, and fails and logs the same way.
TEST(ProcStatTest, TheKeptReaderRereadsAndFailsLikeTheOpeningOne) {
  ProcStatReader fixture(FsRoot(Fixture("cpu_t0")));
  auto a = fixture.Read();
  ASSERT_TRUE(a.ok()) << a.status();
  // Compares the whole parsed structure, so a field that only one of the two readers fills would
  // show up.
  EXPECT_EQ(*a, *CurrentProcStat(FsRoot(Fixture("cpu_t0"))));

  agent::testing::TempDir root("proc-root");
  root.Write("proc/stat", "cpu 1 2 3\nctxt 10\n");
  ProcStatReader reader{FsRoot(root.dir())};
  EXPECT_EQ(reader.Read()->Ctxt, 10u);
  {
    // Truncates and rewrites the existing file instead of putting a new one at the path, so a
    // descriptor that is already open sees the new text. The inner scope closes the stream, which
    // flushes it before the next Read.
    std::ofstream out(root.Path("proc/stat"), std::ios::in | std::ios::trunc);
    out << "cpu 4 5 6\nctxt 11\n";
  }
  auto b = reader.Read();
  ASSERT_TRUE(b.ok()) << b.status();
  EXPECT_EQ(b->Ctxt, 11u);
  // 4 + 5 + 6 = 15, with nothing left over from the first version of the file.
  EXPECT_EQ(b->Cpus.at("cpu").Total, 15u);

  LogCapture log;
  ProcStatReader missing(FsRoot("/nonexistent-root"));
  // Constructing the reader on a missing file does not fail; the error comes from Read, and its
  // log line carries the same tag as that of CurrentProcStat.
  EXPECT_EQ(missing.Read().status().code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][funcs][CurrentProcStat] read /proc/stat failed: "
                                    "open /nonexistent-root/proc/stat: No such file or directory"));

  // The live file: pread from offset 0 makes the kernel produce it again.
  ProcStatReader live;
  auto first = live.Read();
  auto second = live.Read();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(first->Cpus.count("cpu"));
  EXPECT_EQ(first->Cpus.size(), second->Cpus.size());
  // These counters grow while the system runs, but two quick reads may find them unchanged, so
  // equality is allowed.
  EXPECT_GE(second->Ctxt, first->Ctxt);
  EXPECT_GE(second->Cpus.at("cpu").Total, first->Cpus.at("cpu").Total);
}

TEST(MemInfoTest, ReadsOnlyThreeFieldLinesOfTheWantedKeys) {
  // A line counts only with exactly three fields: key, number, unit. The Buffers line has four and
  // the HugePages_Total line two, so both are passed over without failing the rest.
  Mem m = ParseMemInfo(
      "MemTotal:       1000 kB\n"
      "MemFree:         100 kB\n"
      "MemAvailable:    abc kB\n"        // not a number: stays 0
      "Buffers:          20 kB extra\n"  // four fields: skipped
      "Cached:           30 kB\n"
      "\n"
      "SwapTotal:       500 kB\n"
      "SwapFree:        600 kB\n"  // more free than total
      "HugePages_Total:   5\n");
  EXPECT_EQ(m.MemTotal, 1000u);
  EXPECT_EQ(m.MemFree, 100u);
  EXPECT_EQ(m.MemAvailable, 0u);
  EXPECT_EQ(m.Buffers, 0u);
  EXPECT_EQ(m.Cached, 30u);
  // 500 - 600 would be negative, so the used swap is held at 0.
  EXPECT_EQ(m.SwapUsed, 0u) << "never wraps below zero";

  auto full = MemInfo(FsRoot(Fixture("mem_full")));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->MemTotal, 16384000u);
  EXPECT_EQ(full->SwapUsed, 1000000u);
  EXPECT_FALSE(MemInfo(FsRoot("/nonexistent-root")).ok());
}

TEST(LoadAvgTest, ParsesThreeFieldsOrFails) {
  auto l = LoadAvg(FsRoot(Fixture("loadavg_ok")));
  ASSERT_TRUE(l.ok()) << l.status();
  // Exact comparison works because the same decimal text yields the same double in the parser and
  // in the compiler.
  EXPECT_EQ(l->Avg1min, 0.52);
  EXPECT_EQ(l->Avg5min, 1.25);
  EXPECT_EQ(l->Avg15min, 2.0);
  EXPECT_TRUE(ParseLoadAvg("  1 2 3\n").ok());
  // All three averages must be present and numeric; a partial result is never returned.
  for (const char* bad : {"", "0.5 0.6", "0.5 x 0.7 1/2 3", "\n"}) {
    EXPECT_FALSE(ParseLoadAvg(bad).ok()) << bad;
  }
  EXPECT_FALSE(LoadAvg(FsRoot("/nonexistent-root")).ok());
}

TEST(OpenFileStatTest, ModesAndTheLiteralLimitsMatch) {
  // One row per text. The checks below look at limitUnable first, then at error; a row with
  // neither set expects success.
  struct Case {
    const char* text;
    int mode;
    std::vector<std::string> fields;  // empty: an error is expected
    bool limitUnable;
    const char* error;
  };
  // Mode 0 returns the fields of the first line alone, so "\n5\n" gives none and the 5 is not
  // reached. Mode 1 looks for a line of exactly four fields starting with "* hard nofile": "-" in
  // place of "hard", a user, a group, a comment sign or a fifth field all rule a line out. The
  // first match wins, and its value is returned as text, so "unlimited" passes.
  const Case cases[] = {
      {"1216\t0\t9223372036854775807\n", 0, {"1216", "0", "9223372036854775807"}, false, ""},
      {"", 0, {}, false, "bad mode"},
      {"\n5\n", 0, {}, false, ""},  // an empty first line: no fields
      {"x\n", 2, {}, false, "bad mode"},
      {"* hard nofile 65535\n", 1, {"*", "hard", "nofile", "65535"}, false, ""},
      {"#* hard nofile 65535\n", 1, {}, true, ""},
      {"* - nofile 100\nalice hard nofile 100\n@g hard nofile 1\n", 1, {}, true, ""},
      {"* hard nofile 100 extra\n* soft nofile 5\n", 1, {}, true, ""},
      {"", 1, {}, true, ""},
      {"* hard nofile unlimited\n* hard nofile 5\n",
       1,
       {"*", "hard", "nofile", "unlimited"},
       false,
       ""},
  };
  for (const Case& c : cases) {
    auto r = ParseSysOpenFileStat(c.text, c.mode);
    SCOPED_TRACE(c.text);
    if (c.limitUnable) {
      EXPECT_TRUE(IsLimitUnable(r.status()));
      EXPECT_EQ(r.status().message(), "/etc/security/limits.conf is commented, limit unable");
    } else if (*c.error != '\0') {
      EXPECT_EQ(r.status().message(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.status();
      // Success may come with an empty list, as in the row whose first line is empty.
      EXPECT_EQ(*r, c.fields);
    }
  }
  // Callers can tell "no usable limit line" from other failures only through this check, so an
  // unrelated error must not match it.
  EXPECT_FALSE(IsLimitUnable(absl::NotFoundError("other")));
  EXPECT_FALSE(getSysOpenFileStat("/nonexistent/limits.conf", 1).ok());
}

TEST(SocketStatTest, ParsesTheThreeStates) {
  // Only three states are kept, and each is present even when the text lacks it. The second ESTAB
  // line replaces the first (31, not 61), a bad or absent count gives 0, and LISTEN and SYN-SENT
  // are dropped.
  SocketSummary s = ParseSocketStatSummary(
      "LISTEN 12\nESTAB 30\nTIME-WAIT x\nESTAB 31\nCLOSE-WAIT\nSYN-SENT 2\n");
  EXPECT_EQ(s, (SocketSummary{{"ESTAB", 31}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}}));
  EXPECT_EQ(ParseSocketStatSummary(""),
            (SocketSummary{{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}}));
}

TEST(SocketStatTest, RunsTheCommandAndHandlesFailureAndTimeOut) {
  LogCapture log;
  // The doubled backslashes leave \n for the shell's printf, which turns it into line ends.
  auto ok = SocketStatSummary("printf 'ESTAB 5\\nCLOSE-WAIT 2\\n'");
  ASSERT_TRUE(ok.ok()) << ok.status();
  EXPECT_EQ(*ok, (SocketSummary{{"ESTAB", 5}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 2}}));

  // A non-zero exit fails the whole call, even though a valid line was printed first. This differs
  // from the time-out below, where the printed part is used.
  auto failed = SocketStatSummary("echo ESTAB 1; exit 3");
  EXPECT_EQ(failed.status().message(), "exit status 3");

  // Killed at the limit: what was printed before still counts.
  auto t0 = std::chrono::steady_clock::now();
  auto slow = SocketStatSummary("echo 'TIME-WAIT 4'; sleep 10", std::chrono::milliseconds(300));
  // The limit is 300 ms and the sleep 10 s, so staying under 2 s proves that the call did not wait
  // for the command to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ASSERT_TRUE(slow.ok()) << slow.status();
  EXPECT_EQ(slow->at("TIME-WAIT"), 4);

  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[ERROR][sys][SocketStatSummary] exec cmd:echo ESTAB 1; exit 3 "
                              "failed, error:exit status 3"));
  EXPECT_THAT(text, HasSubstr("[ERROR][sys][SocketStatSummary] exec cmd:echo 'TIME-WAIT 4'; "
                              "sleep 10 timeout, killed"));
}

TEST(SocketStatTest, TheRealCommandWorksOnThisHost) {
  // The counts depend on the host, so only the shape is checked: the command runs, three states
  // come back, and none is negative.
  auto s = SocketStatSummary();
  ASSERT_TRUE(s.ok()) << s.status();
  EXPECT_EQ(s->size(), 3u);
  for (const auto& [state, n] : *s) EXPECT_GE(n, 0) << state;
}

}  // namespace
}  // namespace agent::sys
