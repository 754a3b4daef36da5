// The main function of every test binary. The tests run in a fresh working directory under
// $TMPDIR that is removed afterwards, so a test that writes to a relative path (the agent's
// default log goes to "log/" under the working directory) leaves nothing in the build tree.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/files.h"

int main(int argc, char** argv) {
  // First, so that gtest keeps the original directory for paths given on the command line.
  ::testing::InitGoogleMock(&argc, argv);
  int rc;
  {
    agent::testing::TempDir cwd("agent-test-cwd");
    std::filesystem::current_path(cwd.dir());
    rc = RUN_ALL_TESTS();
    // The process stays in the removed directory: a task still running (the default log's
    // rotation task re-creates a vanished file by its relative name) cannot write anywhere.
  }
  // Static destructors are skipped, so no late line can build a log after the directory went.
  std::fflush(nullptr);
  std::_Exit(rc);
}
