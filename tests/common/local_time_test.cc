// Local-time texts: strftime formats of the cached local time, zone texts, the fraction of the
// second, and times before 1970.
#include "src/common/local_time.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace agent::common {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Runs the test under a fixed zone (Central European, with summer time) and restores the old one.
class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) old_ = tz;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // 2024-01-15 08:03:07 and 2024-07-01 12:00:00 in that zone.
  static TimePoint winter() { return TimePoint(seconds(1705302187)); }
  static TimePoint summer() { return TimePoint(seconds(1719828000)); }

 private:
  std::optional<std::string> old_;
};

TEST_F(LocalTimeTest, FormatsAndZoneTexts) {
  struct Case {
    TimePoint t;
    const char* fmt;
    const char* want;
  } cases[] = {
      {winter(), "%Y-%m-%d %H:%M:%S", "2024-01-15 08:03:07"},
      {winter() + nanoseconds(999999999), "%Y-%m-%d %H:%M:%S", "2024-01-15 08:03:07"},
      {winter(), "%Y%m%d", "20240115"},
      {winter(), "%Y/%m/%d %H:%M:%S ", "2024/01/15 08:03:07 "},
      {winter(), " %z %Z", " +0100 CET"},
      {summer(), " %z %Z", " +0200 CEST"},
      {summer(), "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLocalTime(c.t, c.fmt), c.want) << c.fmt;

  // Formats alternating within one second, then the next second: each text is its own.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(FormatLocalTime(winter(), "[%Y-%m-%d %H:%M:%S"), "[2024-01-15 08:03:07");
    EXPECT_EQ(FormatLocalTime(winter(), "%Y%m%d"), "20240115");
    EXPECT_EQ(FormatLocalTime(winter(), "%H:%M"), "08:03");
  }
  EXPECT_EQ(FormatLocalTime(winter() + seconds(1), "[%Y-%m-%d %H:%M:%S"), "[2024-01-15 08:03:08");

  // A text longer than the first buffer.
  std::string longFmt(300, 'x');
  longFmt += "%Y";
  EXPECT_EQ(FormatLocalTime(winter(), longFmt.c_str()), std::string(300, 'x') + "2024");
}

TEST_F(LocalTimeTest, Rfc3339TextWithOffsetAndFraction) {
  EXPECT_EQ(FormatRfc3339(winter()), "2024-01-15T08:03:07+01:00");
  EXPECT_EQ(FormatRfc3339(summer() + nanoseconds(500000000)), "2024-07-01T12:00:00.5+02:00");
  // Other zones, each at a second of its own (the texts of a second are kept per thread).
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(FormatRfc3339(winter() + seconds(10) + nanoseconds(123)),
            "2024-01-15T07:03:17.000000123Z");
  ::setenv("TZ", "NST3:30", 1);  // a zone west of Greenwich with half an hour
  ::tzset();
  EXPECT_EQ(FormatRfc3339(winter() + seconds(20)), "2024-01-15T03:33:27-03:30");
}

TEST_F(LocalTimeTest, FractionOfTheSecondAndTimesBefore1970) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, ""},           {500000000, ".5"},         {123000, ".000123"},
      {1, ".000000001"}, {999999999, ".999999999"}, {120000000, ".12"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendSecondFraction(out, winter() + nanoseconds(c.ns));
    EXPECT_EQ(out, std::string("x") + c.want) << c.ns;
  }

  UnixTime u = ToUnixTime(TimePoint(nanoseconds(-1500000000)));
  EXPECT_EQ(u.sec, -2);
  EXPECT_EQ(u.nsec, 500000000);
  std::string out;
  AppendSecondFraction(out, TimePoint(nanoseconds(-1500000000)));
  EXPECT_EQ(out, ".5");
  EXPECT_EQ(FormatLocalTime(TimePoint(seconds(-1)), "%Y-%m-%d %H:%M:%S %Z"),
            "1970-01-01 00:59:59 CET");
}

// The agent's start time as the entry point writes it: date, fraction, offset and zone.
TEST_F(LocalTimeTest, StartTimeText) {
  TimePoint t = summer() + nanoseconds(250000000);
  std::string out = FormatLocalTime(t, "%Y-%m-%d %H:%M:%S");
  AppendSecondFraction(out, t);
  AppendLocalTime(out, t, " %z %Z");
  EXPECT_EQ(out, "2024-07-01 12:00:00.25 +0200 CEST");
}

}  // namespace
}  // namespace agent::common
