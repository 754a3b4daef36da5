// The /proc/diskstats and /proc/mounts readers and the kernel-version rule that picks the
// diskstats layout.
#include "src/sys/diskstats.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/sys/mounts.h"
#include "tests/support/files.h"

namespace agent::sys {
namespace {

using agent::testing::TempDir;

// The cases sit on both sides of each layout change: 4.17 still has 14 fields, 4.18 has 18, and
// 5.5 has 20. Anything after the minor number, such as "-1160.el7.x86_64", does not matter.
TEST(KernelVersionTest, ReleaseTextsGiveTheLayoutOrTheQuotedError) {
  struct Case {
    std::string release;
    size_t fields;  // 0: an error
    std::string error;
    // Tells the two kinds of error apart: true when the text has no major and minor part to take
    // ("5", "abc", empty), false when both parts are there but one is not a number ("x.1",
    // "5.1y").
    bool split;
  };
  const Case cases[] = {
      {"3.10.0-1160.el7.x86_64", 14, "", false},
      {"4.17.19", 14, "", false},
      {"4.18.0-305.el8", 18, "", false},
      {"5.4.0-150-generic", 18, "", false},
      {"5.5.0", 20, "", false},
      {"5.10.0-28-amd64", 20, "", false},
      {"6.1.0", 20, "", false},
      {"5", 0, "InValid kernel version: 5", true},
      {"abc", 0, "InValid kernel version: abc", true},
      {"", 0, "InValid kernel version: ", true},
      {"x.1", 0, "parse major version: x failed, err: parsing \"x\": invalid syntax", false},
      {"5.1y", 0, "parse minor version: 1y failed, err: parsing \"1y\": invalid syntax", false},
  };
  for (const Case& c : cases) {
    auto kv = GeneKernelVersion(c.release);
    if (c.fields == 0) {
      ASSERT_FALSE(kv.ok()) << c.release;
      EXPECT_EQ(kv.status().message(), c.error) << c.release;
      EXPECT_EQ(IsSplitFailure(kv.status()), c.split) << c.release;
      // A release that gave an error accepts no line, not even one with the 20 fields of the
      // newest layout.
      EXPECT_FALSE(CheckKernelRelease(kv, 20)) << c.release;
      continue;
    }
    ASSERT_TRUE(kv.ok()) << c.release << ": " << kv.status();
    EXPECT_EQ(kv->DiskStatsFields(), c.fields) << c.release;
  }
}

// Compare takes the field count of a line and accepts it when it is at least the count of the
// version's layout. So 4.19, with 18 fields, refuses 14 but takes 18 and 20, while 3.10 takes 14
// and refuses 11.
TEST(KernelVersionTest, LinesWithTheLayoutsFieldsOrMoreAreAccepted) {
  const KernelVersion v510{5, 10}, v419{4, 19}, v310{3, 10};
  EXPECT_EQ(v510.Text(), "5.10");
  EXPECT_FALSE(v510.Compare(18)) << "an 18-field line on a 5.10 kernel";
  EXPECT_TRUE(v510.Compare(20));
  EXPECT_TRUE(v510.Compare(22)) << "a newer kernel appending counters";
  EXPECT_FALSE(v419.Compare(14));
  EXPECT_TRUE(v419.Compare(18));
  EXPECT_TRUE(v419.Compare(20));
  EXPECT_TRUE(v310.Compare(14));
  EXPECT_FALSE(v310.Compare(11));
}

// A 20-field line of the given device and counters (the last six fields of the newer layouts
// are never read).
std::string line20(const std::string& head, const std::string& counters) {
  // Three fields in the head (major, minor, device), eleven counters and six zeros make 20.
  // Callers must pass exactly that many for the line to fit the newest layout.
  return head + " " + counters + " 0 0 0 0 0 0\n";
}

// The same text is read under three versions, and a line can end in three ways: returned, listed
// in `refused`, or dropped without a trace. The two-word line and loop0, whose counters are all
// zero, are dropped each time; only the fate of the others depends on the version.
TEST(ParseDiskStatsTest, ReadsUsedLinesSkipsNeverReadAndShortOnesAndListsRefusals) {
  const common::TimePoint ts = common::TimePoint(std::chrono::seconds(1700000000));
  const std::string text =
      "   8       0 sda 11 12 13 14 15 16 17 18 19 20 21 9 9 9 9\n"
      "short line\n" +
      line20("   8       1 sda1", "1 2 3 4 5 6 7 8 9 10 11") +
      line20(" 7 0 loop0", "0 0 0 0 0 0 0 0 0 0 0") +
      line20(" 259 0 nvme0n1", "5 0 40 2 7 0 56 3 0 4 5") + "253 0 dm-0 1 2\n";
  std::vector<DiskStatsRefusal> refused;
  auto got = ParseDiskStats(text, ts, KernelVersion{5, 10}, &refused);
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(got->size(), 2u);
  const DiskStats& d = (*got)[0];
  EXPECT_EQ(d.Major, 8);
  EXPECT_EQ(d.Minor, 1);
  EXPECT_EQ(d.Device, "sda1");
  // Eleven different values, so that two counters swapped by the parser show up as a mismatch.
  const uint64_t want[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const uint64_t have[] = {d.ReadRequests,  d.ReadMerged,  d.ReadSectors,      d.MsecRead,
                           d.WriteRequests, d.WriteMerged, d.WriteSectors,     d.MsecWrite,
                           d.IosInProgress, d.MsecTotal,   d.MsecWeightedTotal};
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(have[i], want[i]) << i;
  EXPECT_EQ(d.TS, ts);
  EXPECT_EQ((*got)[1].Device, "nvme0n1");
  EXPECT_EQ((*got)[1].Major, 259);
  EXPECT_EQ((*got)[1].TS, ts);

  // The 18-field sda line and the 5-field dm-0 line do not fit a 5.10 kernel's layout.
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].device, "sda");
  EXPECT_EQ(refused[0].fields, 18u);
  EXPECT_EQ(refused[1].device, "dm-0");
  EXPECT_EQ(refused[1].fields, 5u);

  // An older kernel reads the 18-field line too (only the first fourteen fields count).
  refused.clear();
  // Version 4.19 needs 18 fields, so sda now joins sda1 and nvme0n1 and comes first, in file
  // order. dm-0 with its 5 fields still does not fit.
  got = ParseDiskStats(text, ts, KernelVersion{4, 19}, &refused);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 3u);
  // 21 is the fourteenth field of the sda line; the four 9s after it are ignored.
  EXPECT_EQ((*got)[0].MsecWeightedTotal, 21u);

  // An unknown version refuses every line that would be read.
  refused.clear();
  // The failed version does not fail the call: the result is ok but empty. The four refusals are
  // sda, sda1, nvme0n1 and dm-0.
  got = ParseDiskStats(text, ts, GeneKernelVersion("abc"), &refused);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(refused.size(), 4u);
}

// One bad number discards the whole result, including good lines before it: in the first case sda
// is fine and only sdb holds the "x". Counters are unsigned 64-bit, so "-1" is a syntax error,
// while twenty 9s exceed 18446744073709551615 and are out of range. Major and minor are checked
// too.
TEST(ParseDiskStatsTest, AFieldThatDoesNotParseFailsTheWholeReading) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {line20("8 0 sda", "1 2 3 4 5 6 7 8 9 10 11") + line20("8 1 sdb", "1 2 x 4 5 6 7 8 9 10 11"),
       "parsing \"x\": invalid syntax"},
      {line20("8 0 sda", "1 2 3 4 5 6 7 8 9 10 -1"), "parsing \"-1\": invalid syntax"},
      {line20("a 0 sda", "1 2 3 4 5 6 7 8 9 10 11"), "parsing \"a\": invalid syntax"},
      {line20("8 b sda", "1 2 3 4 5 6 7 8 9 10 11"), "parsing \"b\": invalid syntax"},
      {line20("8 0 sda", "1 2 3 4 5 6 7 8 9 10 99999999999999999999"),
       "parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    // A null refusal list is allowed when the caller does not want the refusals.
    auto got = ParseDiskStats(c.text, common::TimePoint(), KernelVersion{6, 1}, nullptr);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.status().message(), c.error);
  }
}

// One reader serves all three calls, so whatever it keeps between them, including a first attempt
// that failed, must not hide a file that appears or changes later.
TEST(DiskStatsReaderTest, ReadsTheFileAgainEachTimeAndNamesAMissingOne) {
  TempDir root("diskstats");
  DiskStatsReader reader{FsRoot(root.dir())};
  auto missing = reader.ListDiskStats(common::Now(), KernelVersion{6, 1}, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), root.Path("proc/diskstats") + " not exists");

  root.Write("proc/diskstats", line20("8 0 sda", "1 2 3 4 5 6 7 8 9 10 11"));
  auto first = reader.ListDiskStats(common::Now(), KernelVersion{6, 1}, nullptr);
  ASSERT_TRUE(first.ok()) << first.status();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].ReadRequests, 1u);

  // A replaced file is noticed (outside /proc the kept descriptor is checked against the path).
  root.Write("proc/diskstats.new", line20("8 0 sda", "7 2 3 4 5 6 7 8 9 10 11") +
                                       line20("8 16 sdb", "1 2 3 4 5 6 7 8 9 10 11"));
  // The rename puts a different file at the path, while a descriptor opened before it still refers
  // to the old one. Reading 7 requests and finding sdb therefore proves that the reader opened the
  // path again.
  std::filesystem::rename(root.Path("proc/diskstats.new"), root.Path("proc/diskstats"));
  auto second = reader.ListDiskStats(common::Now(), KernelVersion{6, 1}, nullptr);
  ASSERT_TRUE(second.ok()) << second.status();
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].ReadRequests, 7u);
}

// The two-field "none /x" line is skipped without an error, so three of the four lines remain, in
// file order. The tmpfs line shows that the two trailing numbers are not required.
TEST(MountsTest, LinesOfFourFieldsOrMoreInOrderWithEscapesKept) {
  TempDir root("mounts");
  // With no proc/mounts under the root the call fails rather than returning an empty list.
  EXPECT_FALSE(ReadMounts(FsRoot(root.dir())).ok());
  root.Write("proc/mounts",
             "/dev/sda1 / ext4 rw,relatime 0 0\n"
             "none /x\n"
             "/dev/sdb1 /mnt/my\\040disk xfs ro,noatime 0 0\n"
             "tmpfs /run tmpfs rw\n");
  auto got = ReadMounts(FsRoot(root.dir()));
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].device, "/dev/sda1");
  EXPECT_EQ((*got)[0].point, "/");
  EXPECT_EQ((*got)[0].fstype, "ext4");
  EXPECT_EQ((*got)[0].options, "rw,relatime");
  // The file writes a blank in a mount point as \040. It is not decoded, so a caller that needs
  // the real path must do that itself.
  EXPECT_EQ((*got)[1].point, "/mnt/my\\040disk");
  EXPECT_EQ((*got)[2].device, "tmpfs");
  EXPECT_EQ((*got)[2].options, "rw");
}

}  // namespace
}  // namespace agent::sys
