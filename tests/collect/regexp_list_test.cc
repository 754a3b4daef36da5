// Black and white pattern lists: the matching rule, invalid patterns and the compiled-list cache.
#include "src/collect/regexp_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace agent::collect {
namespace {

using agent::testing::LogCapture;

TEST(CheckRegexpListTest, WhiteListsNeedAMatchBlackListsNeedNone) {
  struct Case {
    std::string text;
    std::vector<std::string> patterns;
    bool whitelist;
    bool want;
  };
  const Case cases[] = {
      {"sda", {}, true, false},
      {"sda", {}, false, true},
      {"sda", {"^sd"}, true, true},
      {"sda", {"^sd"}, false, false},
      {"nvme0n1", {"^sd", "^nvme"}, true, true},
      {"loop3", {"^sd", "^nvme"}, true, false},
      {"/dev/mapper/vg-root", {"vg"}, true, true},  // unanchored search
      {"/dev/sda1", {"^sda"}, true, false},
      {"ext4", {"^ext4$"}, true, true},
      {"ext45", {"^ext4$"}, true, false},
      // An invalid pattern neither admits nor drops anything.
      {"a(b", {"a("}, true, false},
      {"a(b", {"a("}, false, true},
      {"sda", {"(", "sd"}, true, true},
      {"sda", {"(", "sd"}, false, false},
      // RE2 syntax: no back-references.
      {"aa", {"(a)\\1"}, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckRegexpList(c.text, c.patterns, c.whitelist), c.want)
        << c.text << " whitelist=" << c.whitelist
        << " first=" << (c.patterns.empty() ? "" : c.patterns[0]);
    PatternList compiled(c.patterns, /*log=*/false);
    EXPECT_EQ(CheckRegexpList(c.text, compiled, c.whitelist), c.want) << c.text;
  }
}

TEST(PatternCacheTest, AListIsCompiledOnceAndAnInvalidPatternLoggedOnce) {
  LogCapture log;
  PatternCache cache(2);
  const std::vector<std::string> list = {"^sd", "a("};
  auto first = cache.Get(0, list);
  auto second = cache.Get(0, list);
  EXPECT_EQ(first, second) << "the same configuration reuses the compiled list";
  EXPECT_TRUE(first->AnyMatch("sdb"));
  EXPECT_FALSE(first->AnyMatch("a("));

  // Another slot, or a changed list, compiles anew.
  auto other = cache.Get(1, list);
  EXPECT_NE(other, first);
  auto changed = cache.Get(0, {"^nvme"});
  EXPECT_NE(changed, first);
  EXPECT_TRUE(changed->AnyMatch("nvme0n1"));
  EXPECT_FALSE(changed->AnyMatch("sdb"));

  // The second compilation's line repeats the first's: the log holds it back as a repeat.
  core::LogHeldRepeats();
  const std::string text = log.Text();
  const std::string line = R"([funcs][CheckRegexpList] invalid pattern "a(": "missing ): a(")";
  size_t n = 0;
  for (size_t p = text.find(line); p != std::string::npos; p = text.find(line, p + 1)) ++n;
  EXPECT_EQ(n, 2u) << "once per compilation (slots 0 and 1), not per use:\n" << text;
}

}  // namespace
}  // namespace agent::collect
