// Picking the kernel message out of a syslog line: field positions with and without a padded day,
// the uptime stamp, the tag, the date rules and lines too short to be a kernel record.
#include "src/sys/klog_line.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace agent::sys {
namespace {

TEST(AnalysisKlogStringTest, Table) {
  struct Case {
    std::string line;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      // Padded day, uptime stamp.
      {"Feb  3 10:11:12 host kernel: [12345.678901] EXT4-fs error (device sda1)",
       "EXT4-fs error (device sda1)"},
      // Two-digit day, same message.
      {"Feb 13 10:11:12 host kernel: [12345.678901] EXT4-fs error (device sda1)",
       "EXT4-fs error (device sda1)"},
      // No stamp: the message starts at the field after the tag.
      {"Mar 13 01:02:03 host kernel: EXT4-fs error", "EXT4-fs error"},
      {"Mar  1 01:02:03 host kernel: EXT4-fs error", "EXT4-fs error"},
      // The tag without a colon is still the kernel's.
      {"Mar 13 01:02:03 host kernel EXT4-fs error", "EXT4-fs error"},
      // A stamp padded with spaces is split apart, so it is no stamp and stays in the message.
      {"Mar 13 01:02:03 host kernel: [    5.123456] usb 1-1: new device",
       "[    5.123456] usb 1-1: new device"},
      // A stamp as the last field leaves an empty message.
      {"Mar 13 01:02:03 host kernel: [5.1]", ""},
      // A stamp inside a longer field counts too.
      {"Mar 13 01:02:03 host kernel: x[5.1]y rest", "rest"},
      {"Mar 13 01:02:03 host kernel: [5.] rest", "[5.] rest"},
      // Spaces inside the message are kept as they were.
      {"Mar 13 01:02:03 host kernel: a  b   c", "a  b   c"},
      // Six fields: with a two-digit day the sixth is the message; with a padded day the line
      // ends at the tag.
      {"Mar 13 01:02:03 host kernel: oops", "oops"},
      {"Mar  3 01:02:03 host kernel:", std::nullopt},
      {"Mar 13 01:02:03 host kernel:", std::nullopt},
      // Not the kernel's tag.
      {"Mar 13 01:02:03 host sshd[99]: Accepted password", std::nullopt},
      {"Mar 13 01:02:03 host kernel-x: oops", std::nullopt},
      {"Mar 13 01:02:03 host kernels: oops", std::nullopt},
      // Bad dates and times.
      {"Feb 30 01:02:03 host kernel: oops", std::nullopt},
      {"Feb 29 01:02:03 host kernel: oops", "oops"},
      {"Apr 31 01:02:03 host kernel: oops", std::nullopt},
      {"Foo  1 01:02:03 host kernel: oops", std::nullopt},
      {"Jan  0 01:02:03 host kernel: oops", std::nullopt},
      {"Jan 123 01:02:03 host kernel: oops", std::nullopt},
      {"Jan 1x 01:02:03 host kernel: oops", std::nullopt},
      {"Jan 12 24:00:00 host kernel: oops", std::nullopt},
      {"Jan 12 23:60:00 host kernel: oops", std::nullopt},
      {"Jan 12 23:59:60 host kernel: oops", std::nullopt},
      {"Jan 12 1:02:03 host kernel: oops", "oops"},
      {"Jan 12 01:2:03 host kernel: oops", std::nullopt},
      {"Jan 12 01:02 host kernel: oops", std::nullopt},
      {"Jan 12 01:02:03.5 host kernel: oops", std::nullopt},
      // Three spaces: the day field is empty.
      {"Jan   2 01:02:03 host kernel: oops", std::nullopt},
      // Too short.
      {"", std::nullopt},
      {"Jan 12 01:02:03 host", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<std::string_view> got = analysisKlogString(c.line);
    ASSERT_EQ(got.has_value(), c.message.has_value());
    if (got) EXPECT_EQ(std::string(*got), *c.message);
  }
}

TEST(AnalysisKlogStringTest, MegabyteLine) {
  const std::string tail(1 << 20, 'x');
  const std::string line = "Mar 13 01:02:03 host kernel: [1.2] " + tail;
  std::optional<std::string_view> got = analysisKlogString(line);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), tail.size());
  EXPECT_FALSE(analysisKlogString(std::string(1 << 20, ' ')).has_value());
}

}  // namespace
}  // namespace agent::sys
