#include "src/common/log_quote.h"

#include <string>

#include "gtest/gtest.h"

namespace agent::common {
namespace {

TEST(QuoteForLog, EscapesWhatWouldBreakALogLine) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line1\nline2\r\t", R"("line1\nline2\r\t")"},
      {std::string("\0\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // valid UTF-8 stays
      {"\xff\xc3(", R"("\xff\xc3(")"},                               // invalid bytes escaped
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteForLog(c.in), c.want) << c.in;
}

TEST(QuoteForLog, QuotesOnlyTheFirstBytesOfALongText) {
  const std::string big(200000, 'x');
  const std::string q = QuoteForLog(big);
  EXPECT_EQ(q, "\"" + std::string(200, 'x') + "\"... (200000 bytes)");

  // Escaping may lengthen the quoted part, but never past four bytes per input byte.
  const std::string bin(5000, '\x01');
  EXPECT_LE(QuoteForLog(bin).size(), 4 * kLogQuoteBytes + 40);

  // A multi-byte sequence crossing the cut is left out whole, never split.
  const std::string euro = std::string(9, 'a') + "\xe2\x82\xac";
  EXPECT_EQ(QuoteForLog(euro, 10), "\"aaaaaaaaa\"... (12 bytes)");
  EXPECT_EQ(QuoteForLog("exactly", 7), "\"exactly\"");
}

}  // namespace
}  // namespace agent::common
