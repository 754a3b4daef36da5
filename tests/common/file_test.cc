// Whole-file and line readers: error values (code and text) for system errors, and line splitting
// across buffer refills.
#include "src/common/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace agent::common {
namespace {

using ::testing::ElementsAre;

// A system error keeps "<operation> <path>: <system text>" and gets absl's code for its errno.
TEST(FileErrorsTest, SystemErrorsKeepTheirTextAndCode) {
  struct Case {
    absl::Status got;
    absl::StatusCode code;
    std::string text;
  } cases[] = {
      {ToString("/nonexistent/file").status(), absl::StatusCode::kNotFound,
       "open /nonexistent/file: No such file or directory"},
      {ToString("/").status(), absl::StatusCode::kFailedPrecondition, "read /: Is a directory"},
      {LineReader::Open("/nonexistent/x").status(), absl::StatusCode::kNotFound,
       "open /nonexistent/x: No such file or directory"},
      {ToTrimString("/nonexistent/file").status(), absl::StatusCode::kNotFound,
       "open /nonexistent/file: No such file or directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.code(), c.code) << c.text;
    EXPECT_EQ(c.got.message(), c.text);
  }

  // The line reader names the failing operation only.
  int fd = ::open("/", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LineReader dir(fd);
  auto line = dir.ReadLine();
  EXPECT_EQ(line.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(line.status().message(), "read: Is a directory");
}

// Lines longer than the buffer are joined; CR LF and LF both end a line; a last line without an
// end counts.
TEST(LineReaderTest, LinesSpanRefills) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string longLine(LineReader::kBufferSize * 2 + 10, 'x');
  const std::string text = "a\r\n\n" + longLine + "\r\nlast";
  std::thread writer([&] {
    for (size_t off = 0; off < text.size();) {
      ssize_t n = ::write(p[1], text.data() + off, std::min<size_t>(1000, text.size() - off));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(p[1]);
  });
  LineReader r(p[0]);
  std::vector<std::string> lines;
  for (;;) {
    auto l = r.ReadLineNew();
    if (!l.ok()) {
      EXPECT_TRUE(IsEof(l.status())) << l.status();
      break;
    }
    lines.push_back(*l);
  }
  writer.join();
  EXPECT_THAT(lines, ElementsAre("a", "", longLine, "last"));
}

TEST(FileTextTest, TrimStringStripsAsciiWhiteSpaceAtBothEnds) {
  testing::TempDir dir("file-test");
  std::string p = dir.Write("f", " \t\v\f\r\n 0.52  1.25\t\n\n");
  EXPECT_EQ(*ToTrimString(p), "0.52  1.25");
  EXPECT_EQ(*ToString(p), " \t\v\f\r\n 0.52  1.25\t\n\n");
  EXPECT_EQ(*ToTrimString(dir.Write("blank", " \n\t")), "");
}

}  // namespace
}  // namespace agent::common
