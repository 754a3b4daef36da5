// The POSIX spill file system's error values: the operation, the path and the system's text,
// with absl's code for the errno (a full disk is ResourceExhausted); what is not a regular file is
// refused.
#include "src/buffer/spill_fs.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace agent::buffer {
namespace {

TEST(SpillFsErrorsTest, SystemErrorsKeepTheirTextAndCode) {
  agent::testing::TempDir tmp("spill-fs");
  const std::string file = tmp.Write("plain", "x");
  SpillFs fs;

  struct Case {
    absl::Status got;
    absl::StatusCode code;
    std::string text;
  } cases[] = {
      // Only regular files are spill files: a device is refused before anything is written.
      {fs.OpenAppend("/dev/full").status(), absl::StatusCode::kFailedPrecondition,
       "open /dev/full: not a regular file"},
      {fs.OpenRead("/dev/null").status(), absl::StatusCode::kFailedPrecondition,
       "open /dev/null: not a regular file"},
      {fs.OpenRead(tmp.Path("none")).status(), absl::StatusCode::kNotFound,
       "open " + tmp.Path("none") + ": No such file or directory"},
      {fs.Remove(tmp.Path("none")), absl::StatusCode::kNotFound,
       "remove " + tmp.Path("none") + ": No such file or directory"},
      {fs.MkdirAll(file), absl::StatusCode::kFailedPrecondition,
       "mkdir " + file + ": Not a directory"},
      {fs.MkdirAll(file + "/sub"), absl::StatusCode::kFailedPrecondition,
       "mkdir " + file + "/sub: Not a directory"},
      {fs.List(tmp.Path("none")).status(), absl::StatusCode::kNotFound,
       "open " + tmp.Path("none") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.code(), c.code) << c.text;
    EXPECT_EQ(c.got.message(), c.text);
  }
}

}  // namespace
}  // namespace agent::buffer
