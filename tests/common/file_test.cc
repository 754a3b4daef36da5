// Whole-file, kept-file and line readers: error values (code and text) for system errors, line
// splitting across buffer refills, a limit on line length, re-reading through a kept descriptor.
#include "src/common/file.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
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

// A file made by OpenAppend has exactly the bits asked for, whatever the file mask; one that is
// there keeps its own bits and its content, and writes append to it.
TEST(OpenAppendTest, CreatesWithExactBitsAndAppends) {
  agent::testing::TempDir dir("open-append");
  const std::string path = dir.Path("fatal.log");
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    std::filesystem::remove(path);
    const mode_t old = ::umask(mask);
    auto fd = OpenAppend(path, 0660);
    ::umask(old);
    ASSERT_TRUE(fd.ok()) << fd.status();
    ::close(*fd);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u) << "umask " << mask;
  }

  agent::testing::WriteFile(path, "kept\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto fd = OpenAppend(path, 0660);
  ASSERT_TRUE(fd.ok()) << fd.status();
  ASSERT_EQ(::write(*fd, "more\n", 5), 5);
  ::close(*fd);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(agent::testing::ReadFile(path), "kept\nmore\n");

  auto missing = OpenAppend(dir.Path("no/such/dir/fatal.log"), 0660);
  EXPECT_EQ(missing.status().message(),
            "open " + dir.Path("no/such/dir/fatal.log") + ": No such file or directory");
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

// A line over the reader's limit is read to its end keeping only its head, reported with its
// length, and the lines after it are read as usual; lines at the limit are whole.
TEST(LineReaderTest, LinesOverTheLimitAreSkippedKeepingTheirHead) {
  agent::testing::TempDir tmp("line-limit");
  const size_t limit = 3 * LineReader::kBufferSize;
  const std::string atLimit(limit, 'a');
  const std::string over = "head" + std::string(10 * LineReader::kBufferSize, 'x');
  const std::string path = tmp.Write(
      "f", "short\n" + atLimit + "\n" + over + "\r\nnext\n" + std::string(5000, 'y') + "\n" + over);
  auto r = LineReader::Open(path);
  ASSERT_TRUE(r.ok());
  (*r)->set_max_line(limit);
  struct Want {
    std::string line;    // a whole line, or the head of an over-long one
    size_t tooLongSize;  // 0 for a whole line
  };
  const Want want[] = {
      {"short", 0},
      {atLimit, 0},
      {over.substr(0, LineReader::kLongLineHead), over.size() + 1},  // its "\r" counts
      {"next", 0},
      {std::string(5000, 'y'), 0},
      {over.substr(0, LineReader::kLongLineHead), over.size()},
  };
  for (const Want& w : want) {
    auto l = (*r)->ReadLine();
    if (w.tooLongSize == 0) {
      ASSERT_TRUE(l.ok()) << l.status();
      EXPECT_EQ(*l, w.line);
      continue;
    }
    ASSERT_TRUE(IsLineTooLong(l.status())) << l.status();
    EXPECT_EQ(l.status().message(), "line of " + std::to_string(w.tooLongSize) +
                                        " bytes is longer than the limit of " +
                                        std::to_string(limit) + " bytes");
    EXPECT_EQ((*r)->LongLineHead(), w.line);
  }
  EXPECT_TRUE(IsEof((*r)->ReadLine().status()));
}

TEST(FileTextTest, TrimStringStripsAsciiWhiteSpaceAtBothEnds) {
  testing::TempDir dir("file-test");
  std::string p = dir.Write("f", " \t\v\f\r\n 0.52  1.25\t\n\n");
  EXPECT_EQ(*ToTrimString(p), "0.52  1.25");
  EXPECT_EQ(*ToString(p), " \t\v\f\r\n 0.52  1.25\t\n\n");
  EXPECT_EQ(*ToTrimString(dir.Write("blank", " \n\t")), "");
}

// A kept file is read whole from the start each time, through the descriptor it keeps open.
TEST(KeptFileTest, RereadsThroughTheOpenDescriptor) {
  testing::TempDir dir("kept-file");
  const std::string big(20000, 'b');  // more than the first buffer
  std::string p = dir.Write("f", big);
  KeptFile f(p);
  EXPECT_FALSE(f.is_open());
  auto first = f.Read();
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(*first, big);

  // Rewritten in place, shorter: the next reading has the new text and nothing of the old.
  {
    std::ofstream out(p, std::ios::binary | std::ios::in | std::ios::trunc);
    out << "short\n";
  }
  EXPECT_EQ(*f.Read(), "short\n");
  EXPECT_TRUE(f.is_open());
  // Replaced by a rename: the file the path names now is read.
  std::string next = dir.Write("next", "renamed over\n");
  ASSERT_EQ(::rename(next.c_str(), p.c_str()), 0);
  EXPECT_EQ(*f.Read(), "renamed over\n");
  // Removed: reported like a file that never was.
  ASSERT_EQ(::unlink(p.c_str()), 0);
  EXPECT_EQ(f.Read().status().code(), absl::StatusCode::kNotFound);
}

// A failed read closes the descriptor; the next Read opens the path again.
TEST(KeptFileTest, OpensAgainAfterAFailure) {
  testing::TempDir dir("kept-file");
  const std::string p = dir.Path("stat");
  KeptFile f(p);
  auto missing = f.Read();
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(missing.status().message(), "open " + p + ": No such file or directory");

  std::filesystem::create_directory(p);
  auto isDir = f.Read();
  EXPECT_EQ(isDir.status().message(), "read " + p + ": Is a directory");
  EXPECT_FALSE(f.is_open());

  std::filesystem::remove(p);
  dir.Write("stat", "cpu 1 2 3\n");
  auto ok = f.Read();
  ASSERT_TRUE(ok.ok()) << ok.status();
  EXPECT_EQ(*ok, "cpu 1 2 3\n");
}

// Runs `fn` on a thread of its own without the capabilities that let root read any folder
// (capabilities are per thread), so that permission bits hold for it as for any other user.
template <typename Fn>
void withoutReadOverride(Fn fn) {
  std::thread([&] {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &head, data), 0);
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ASSERT_EQ(::syscall(SYS_capset, &head, data), 0);
    fn();
  }).join();
}

// The walk adds the regular files at every depth, once per file, and nothing a link points at;
// the top folder may be a link. A folder it cannot read fails the whole, naming the folder.
TEST(RegularFileBytesTest, SumsRegularFilesAtAnyDepthWithoutFollowingLinks) {
  testing::TempDir dir("file-bytes");
  namespace fs = std::filesystem;
  const std::string top = dir.Path("spill");
  dir.Write("spill/a", std::string(1000, 'a'));
  dir.Write("spill/sub/b", std::string(234, 'b'));
  dir.Write("spill/sub/deeper/c", "c");
  fs::create_directories(dir.Path("spill/empty"));
  fs::create_hard_link(dir.Path("spill/a"), dir.Path("spill/sub/a-again"));
  dir.Write("outside/big", std::string(5000, 'x'));
  fs::create_symlink(dir.Path("outside/big"), dir.Path("spill/link-to-file"));
  fs::create_symlink(dir.Path("outside"), dir.Path("spill/link-to-folder"));
  ASSERT_EQ(::mkfifo(dir.Path("spill/fifo").c_str(), 0600), 0);
  constexpr uint64_t kWant = 1000 + 234 + 1;

  auto bytes = RegularFileBytes(top);
  ASSERT_TRUE(bytes.ok()) << bytes.status();
  EXPECT_EQ(*bytes, kWant);
  fs::create_symlink(top, dir.Path("spill-link"));
  EXPECT_EQ(RegularFileBytes(dir.Path("spill-link")).value_or(0), kWant);

  auto missing = RegularFileBytes(dir.Path("absent"));
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(missing.status().message(),
            "open " + dir.Path("absent") + ": No such file or directory");

  fs::create_directories(dir.Path("spill/sub/locked"));
  fs::permissions(dir.Path("spill/sub/locked"), fs::perms::none);
  absl::StatusOr<uint64_t> locked;
  withoutReadOverride([&] { locked = RegularFileBytes(top); });
  fs::permissions(dir.Path("spill/sub/locked"), fs::perms::owner_all);
  EXPECT_EQ(locked.status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(locked.status().message(),
            "open " + dir.Path("spill/sub/locked") + ": Permission denied");
}

}  // namespace
}  // namespace agent::common
