// The /proc/net/dev parser and the interface reader over fixture roots.
#include "src/sys/net_dev.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace agent::sys {
namespace {

using agent::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Neither heading line has a colon, and neither may show up as an interface.
const char kHeader[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

std::vector<std::string> names(const std::vector<NetIf>& l) {
  std::vector<std::string> out;
  for (const auto& n : l) out.push_back(n.Iface);
  return out;
}

// A speed lookup that knows no link, for tests where percentages do not matter.
std::optional<int64_t> noSpeed(std::string_view) { return std::nullopt; }

// A line is read when a name and a colon are followed by exactly 16 counters that are not all
// zero; eth1 stays although it received no packets. An empty prefix list admits every such line.
// Otherwise a name must start with one of the prefixes, and the result keeps file order, so "eth"
// and "bond" give eth0, bond0, eth1.
TEST(NetDevTest, WhichLinesAreRead) {
  const std::string text = std::string(kHeader) +
                           "    lo: 100 10 0 0 0 0 0 0 100 10 0 0 0 0 0 0\n"
                           "  eth0: 200 20 0 0 0 0 0 0 300 30 0 0 0 0 0 0\n"
                           "docker0: 5 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                           " bond0:7 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"  // no blank after the colon
                           "  eth1: 1 0 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
                           "  eth2: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"  // nothing sent or received
                           "  eth3: 1 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n"    // 15 fields
                           "  eth4: 1 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"  // 17 fields
                           "eth5:1: 1 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"    // colon in the name
                           "ethx 1 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";      // no colon at all
  struct Case {
    std::vector<std::string> prefixes;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"lo", "eth0", "docker0", "bond0", "eth1"}},
      {{"eth", "bond"}, {"eth0", "bond0", "eth1"}},
      {{"doc"}, {"docker0"}},
      {{"wlan"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(names(ParseNetDev(text, c.prefixes, noSpeed)), ElementsAreArray(c.want))
        << ::testing::PrintToString(c.prefixes);
  }
}

// The values 1 to 16 tie each counter to its column. Every total adds the receive and transmit
// columns: bytes 1 + 9 = 10, packages 2 + 10 = 12, errors 3 + 11 = 14, dropped 4 + 12 = 16.
TEST(NetDevTest, CountersInOrderWithTotalsAndBadFieldsAsZero) {
  auto l = ParseNetDev(
      "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
      "eth1: 10 x 1 -2 0 0 0 0 99999999999999999999 5 0 0 0 0 0 0\n",
      {}, noSpeed);
  ASSERT_EQ(l.size(), 2u);
  const NetIf& a = l[0];
  EXPECT_EQ(std::vector<int64_t>({a.InBytes, a.InPackages, a.InErrors, a.InDropped, a.InFifoErrs,
                                  a.InFrameErrs, a.InCompressed, a.InMulticast, a.OutBytes,
                                  a.OutPackages, a.OutErrors, a.OutDropped, a.OutFifoErrs,
                                  a.OutCollisions, a.OutCarrierErrs, a.OutCompressed}),
            std::vector<int64_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(a.TotalBytes, 10);
  EXPECT_EQ(a.TotalPackages, 12);
  EXPECT_EQ(a.TotalErrors, 14);
  EXPECT_EQ(a.TotalDropped, 16);
  // Without a known speed the percentage stays 0.
  EXPECT_EQ(a.InPercent, 0);

  // A counter that is not a signed 64-bit number counts as 0; signs are taken.
  const NetIf& b = l[1];
  EXPECT_EQ(b.InPackages, 0);
  EXPECT_EQ(b.InDropped, -2);
  EXPECT_EQ(b.OutBytes, 0);
  // The received 10 plus a sent count that was out of range and became 0: a bad field costs only
  // its own value, not the line.
  EXPECT_EQ(b.TotalBytes, 10);
}

// Blanks around the number and a plus sign are accepted. Zero and negative values mean no known
// speed, as does text after the digits: "10G" is not read as 10.
TEST(NetDevTest, LinkSpeedText) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"1000\n", 1000},    {" 25000 ", 25000}, {"+10", 10},           {"-1\n", std::nullopt},
      {"0", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt}, {"10G", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLinkSpeed(c.text), c.want) << c.text;
}

TEST(NetDevTest, ReaderTakesPercentagesFromTheSpeedFilesUnderTheRoot) {
  TempDir root("net-root");
  // lo carries as many received bytes as eth0, so a speed assumed for it, or carried over from
  // another interface, would give a percentage well above 0.
  root.Write("proc/net/dev", std::string(kHeader) +
                                 "    lo: 7500000000 10 0 0 0 0 0 0 7500000000 10 0 0 0 0 0 0\n"
                                 "  eth0: 7500000000 10 0 0 0 0 0 0 2500000 20 0 0 0 0 0 0\n"
                                 "  eth1: 1000 10 0 0 0 0 0 0 1000 20 0 0 0 0 0 0\n"
                                 "  virt0: 1000 10 0 0 0 0 0 0 1000 20 0 0 0 0 0 0\n"
                                 "  eth2: 1000 10 0 0 0 0 0 0 1000 20 0 0 0 0 0 0\n"
                                 "  ..: 1000 10 0 0 0 0 0 0 1000 20 0 0 0 0 0 0\n");
  // lo has no speed file; virt0 reports -1 and eth1 0 (speed unknown); eth2's is unreadable.
  root.Write(NetSpeedPath("eth0"), "1000\n");
  root.Write(NetSpeedPath("eth1"), "0\n");
  root.Write(NetSpeedPath("virt0"), "-1\n");
  // Writing a file below the speed path makes that path a directory, so opening or reading it as a
  // file fails whatever the user's rights.
  root.Write(NetSpeedPath("eth2") + "/x", "");
  // A name that would leave the interface folder: sys/class/net/../speed is never read.
  root.Write("sys/class/speed", "1\n");

  const common::TimePoint t(std::chrono::seconds(1700000000));
  common::SetClockForTest([t] { return t; });
  auto l = NetIfs({}, FsRoot(root.dir()));
  // The real clock comes back before the first ASSERT, which would leave the test on failure and
  // pass the fixed clock on to later ones.
  common::SetClockForTest(nullptr);
  ASSERT_TRUE(l.ok()) << l.status();
  ASSERT_THAT(names(*l), ElementsAre("lo", "eth0", "eth1", "virt0", "eth2", ".."));
  // 7.5e9 bytes on a 1000 Mbit/s link: 6000 seconds' worth of capacity, in percent.
  EXPECT_EQ((*l)[1].InPercent, 6000);
  // 2,500,000 bytes are 20 million bits, 2 percent of the 1,000 million that the link carries in
  // one second.
  EXPECT_EQ((*l)[1].OutPercent, 2);
  // All entries of one reading carry the same time. An unknown speed gives 0 percent and keeps the
  // interface in the list.
  for (const NetIf& n : *l) {
    EXPECT_EQ(n.TS, t) << n.Iface;
    if (n.Iface == "eth0") continue;
    EXPECT_EQ(n.InPercent, 0) << n.Iface;
    EXPECT_EQ(n.OutPercent, 0) << n.Iface;
  }

  auto missing = NetIfs({}, FsRoot(root.Path("nowhere")));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(std::string(missing.status().message()), ::testing::HasSubstr("proc/net/dev"));
}

}  // namespace
}  // namespace agent::sys
