// Records of the kernel's log device: header fields, escapes and which records count as kernel
// lines; the reader over a FIFO (records split across reads, continuation lines) and over a read
// call that gives the device's EPIPE and EINVAL.
#include "src/sys/kmsg.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace agent::sys {
namespace {

using ::testing::ElementsAre;

// The first header number packs facility and level as facility * 8 + level: 14 is facility 1,
// level 6, and 30 is facility 3, level 6. The message starts after the first semicolon, so later
// ones belong to it, and extra header fields such as "caller=T123" are passed over.
TEST(KmsgRecordTest, HeaderFieldsAndMessage) {
  struct Case {
    std::string line;
    bool ok;
    int facility, level;
    uint64_t seq, usec;
    std::string message;
  };
  // Three numeric fields are enough, as the "…,0;" case without a flag shows; two are not. The
  // sequence number covers the full unsigned 64-bit range.
  const Case cases[] = {
      {"3,1024,5140900,-;EXT4-fs error (device sda1)", true, 0, 3, 1024, 5140900,
       "EXT4-fs error (device sda1)"},
      {"14,7,99,c,caller=T123;hello; world", true, 1, 6, 7, 99, "hello; world"},
      {"6,18446744073709551615,0;", true, 0, 6, 18446744073709551615u, 0, ""},
      {"30,5,1,-;systemd[1]: Started", true, 3, 6, 5, 1, "systemd[1]: Started"},
      {"no header here", false, 0, 0, 0, 0, ""},
      {"6,a,1,-;msg", false, 0, 0, 0, 0, ""},
      {"6,1;msg", false, 0, 0, 0, 0, ""},
      {",1,2,-;msg", false, 0, 0, 0, 0, ""},
      {" SUBSYSTEM=block", false, 0, 0, 0, 0, ""},
      {"", false, 0, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    const std::optional<KmsgRecord> r = ParseKmsgRecord(c.line);
    ASSERT_EQ(r.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(r->facility, c.facility) << c.line;
    EXPECT_EQ(r->level, c.level) << c.line;
    EXPECT_EQ(r->seq, c.seq) << c.line;
    EXPECT_EQ(r->usec, c.usec) << c.line;
    EXPECT_EQ(r->message, c.message) << c.line;
  }
}

// A backslash, an x and two hex digits become one byte, so a UTF-8 character arrives as several
// escapes. Anything else, such as \xZZ or a cut-off \x4, stays as written.
TEST(KmsgRecordTest, EscapesAreDecodedAndStrayBackslashesKept) {
  EXPECT_EQ(UnescapeKmsg("tab\\x09here \\x5c \\xe2\\x9c\\x93 \\xZZ \\x4"),
            "tab\there \\ \xe2\x9c\x93 \\xZZ \\x4");
  // Decoding is a single pass: \x5c yields a backslash, and the "x41" after it stays text instead
  // of turning into "A".
  EXPECT_EQ(ParseKmsgRecord("4,1,2,-;a\\x0ab\\x5cx41")->message, "a\nb\\x41")
      << "an escaped backslash does not start another escape";
}

// Facility 0 counts whatever the message says. For facility 1 the start of the message decides:
// "myscript:" is a program's tag and rules the record out, while "Out of memory:" has blanks
// before its colon and is no tag. An empty message or a bare colon names no program, so both
// count. The facility 3 record does not.
TEST(KmsgRecordTest, KernelLines) {
  struct Case {
    int facility;
    std::string message;
    bool kernel;
  };
  const Case cases[] = {
      {0, "EXT4-fs error (device sda1)", true},
      {0, "usb 1-1: new high-speed USB device", true},  // kernel: its own prefixes count
      {0, "audit: type=1400", true},
      {1, "Out of memory: Killed process 7", true},  // written by root with "<3>"
      {1, "EXT4-fs error trial", true},
      {1, ":", true},
      {3, "systemd[1]: Started Journal Service.", false},
      {1, "myscript: EXT4-fs error", false},
      {1, "", true},
  };
  for (const Case& c : cases) {
    KmsgRecord r;
    r.facility = c.facility;
    r.message = c.message;
    EXPECT_EQ(KmsgKernelLine(r), c.kernel) << c.facility << " " << c.message;
  }
}

// A FIFO under a temporary directory, held open for writing (and reading, so that opening never
// blocks and the reader never sees the writers gone).
class KmsgFifo {
 public:
  KmsgFifo() : dir_("kmsg"), path_(dir_.Path("kmsg")) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~KmsgFifo() { ::close(fd_); }
  void Write(std::string_view text) {
    // A short write would leave half a record in the FIFO, so the full length is required.
    ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  const std::string& path() const { return path_; }

 private:
  // Declared before path_, which is built from it. The destructor body closes the FIFO before this
  // member removes the directory.
  testing::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// Drains what the reader can get now and returns each record as "seq:message", so that one
// comparison covers number, text and order.
std::vector<std::string> messages(KmsgReader& reader) {
  std::vector<std::string> out;
  EXPECT_TRUE(reader
                  .ReadHeld([&](const KmsgRecord& r) {
                    out.push_back(std::to_string(r.seq) + ":" + r.message);
                  })
                  .ok());
  return out;
}

TEST(KmsgReaderTest, SplitRecordsAndContinuationLines) {
  KmsgFifo fifo;
  KmsgReader reader(fifo.path());
  ASSERT_TRUE(reader.Open().ok());
  EXPECT_TRUE(messages(reader).empty());
  // The write stops inside record 2. The reader must hand over record 1 at once and keep
  // "6,2,20,-;sec" until the next write brings the rest; the indented lines are properties of
  // record 1 and do not become messages.
  fifo.Write("6,1,10,-;first\n SUBSYSTEM=block\n DEVICE=+block:sda\n6,2,20,-;sec");
  EXPECT_THAT(messages(reader), ElementsAre("1:first"));
  // Completes record 2 as "second". The line without a header is skipped and does not stop record
  // 3 from being read.
  fifo.Write("ond\n garbage\nnot a record\n6,3,30,-;third\n");
  EXPECT_THAT(messages(reader), ElementsAre("2:second", "3:third"));
}

// The injected read call stands in for the device. EPIPE means that records were overwritten
// before they were read, so the reader has to try again; EINVAL means that the next record does
// not fit the buffer, so it has to come back with a larger one.
TEST(KmsgReaderTest, OverwrittenRecordsAndASmallBufferAreReadOn) {
  KmsgFifo fifo;
  int pipes = 1;
  size_t smallest = 0;
  // The device's answers: one EPIPE, and EINVAL while the buffer is under 40 KiB.
  KmsgReader reader(fifo.path(), [&](int fd, char* buf, size_t size) -> ssize_t {
    if (pipes > 0) {
      --pipes;
      errno = EPIPE;
      return -1;
    }
    if (size < (40 << 10)) {
      if (smallest == 0) smallest = size;
      errno = EINVAL;
      return -1;
    }
    // From 40960 bytes up the call reads the real FIFO, so the record arrives only after the
    // reader has enlarged its buffer.
    return ::read(fd, buf, size);
  });
  ASSERT_TRUE(reader.Open().ok());
  fifo.Write("6,9,1,-;after the gap\n");
  EXPECT_THAT(messages(reader), ElementsAre("9:after the gap"));
  EXPECT_EQ(pipes, 0);
  EXPECT_LT(smallest, size_t{40 << 10});

  // A device that refuses every buffer is an error, not a loop.
  KmsgReader refusing(fifo.path(), [](int, char*, size_t) -> ssize_t {
    errno = EINVAL;
    return -1;
  });
  ASSERT_TRUE(refusing.Open().ok());
  EXPECT_FALSE(refusing.ReadHeld([](const KmsgRecord&) {}).ok());
}

TEST(KmsgReaderTest, MissingDeviceAndWritersGone) {
  testing::TempDir dir("kmsg");
  KmsgReader missing(dir.Path("none"));
  EXPECT_FALSE(missing.Open().ok());
  // Reading after a failed Open reports an error too, so a caller that ignored the first one does
  // not take the device for a quiet one.
  EXPECT_FALSE(missing.ReadHeld([](const KmsgRecord&) {}).ok());

  const std::string path = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  KmsgReader reader(path);
  // Open returns although no writer exists yet. It has to come before the open for writing below,
  // which would block on a FIFO without a reader.
  ASSERT_TRUE(reader.Open().ok());
  const int w = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "6,1,1,-;x\n", 10), 10);
  ::close(w);
  std::vector<std::string> got;
  const absl::Status s =
      reader.Follow(std::stop_token(), [&](const KmsgRecord& r) { got.push_back(r.message); });
  EXPECT_THAT(got, ElementsAre("x"));
  EXPECT_EQ(s.code(), absl::StatusCode::kUnavailable) << s;
}

}  // namespace
}  // namespace agent::sys
