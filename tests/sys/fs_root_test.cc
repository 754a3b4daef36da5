// The file-system root: paths under it and the root the environment names.
#include "src/sys/fs_root.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace agent::sys {
namespace {

// An empty root behaves like "/", and a trailing slash on the root does not double the one that
// starts the path.
TEST(FsRootTest, PathsJoinUnderTheRoot) {
  EXPECT_EQ(FsRoot().Path(kProcStat), "/proc/stat");
  EXPECT_EQ(FsRoot("").Path(kProcStat), "/proc/stat");
  EXPECT_EQ(FsRoot("/tmp/tree").Path(kLimitsConf), "/tmp/tree/etc/security/limits.conf");
  EXPECT_EQ(FsRoot("/tmp/tree/").Path(kProcLoadavg), "/tmp/tree/proc/loadavg");
}

TEST(FsRootTest, EnvironmentNamesTheRootAndUnsetOrEmptyMeansSlash) {
  const char* saved = ::getenv(kFsRootEnv);
  // Copied because changing the environment may invalidate the pointer getenv returned.
  const std::string restore = saved == nullptr ? "" : saved;
  ::unsetenv(kFsRootEnv);
  EXPECT_EQ(FsRoot::FromEnvironment().root(), "/");
  ::setenv(kFsRootEnv, "", 1);
  EXPECT_EQ(FsRoot::FromEnvironment().root(), "/");
  ::setenv(kFsRootEnv, "/srv/fixture", 1);
  EXPECT_EQ(FsRoot::FromEnvironment().Path(kProcMeminfo), "/srv/fixture/proc/meminfo");
  // An originally unset variable is unset again rather than left empty, so later tests find the
  // environment as it was.
  if (saved == nullptr) {
    ::unsetenv(kFsRootEnv);
  } else {
    ::setenv(kFsRootEnv, restore.c_str(), 1);
  }
}

}  // namespace
}  // namespace agent::sys
