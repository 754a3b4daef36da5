// Points the agent's log at a temporary directory so that a test can read back what was logged.
// Header-only, so that the support library needs none of the agent's libraries: a test that
// uses it links the log (agent_core) anyway.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "src/common/cmd.h"
#include "src/core/log.h"
#include "tests/support/files.h"

namespace agent::testing {

// Builds a fresh log at `level` in a temporary directory (the command runner's lines go there
// too, as the agent wires them); the directory and the log go with the object.
class LogCapture {
 public:
  explicit LogCapture(std::string_view level = "debug") : dir_("agent-log") {
    auto s = core::TryInitLogger(dir_.dir(), "agent", ".log", 64, std::string(level));
    EXPECT_TRUE(s.ok()) << s.message();
    common::SetCmdLogger([](int lvl, const std::string& m) {
      if (core::LogEnabled(lvl)) core::LogMessage(lvl, m);
    });
  }
  ~LogCapture() {
    common::SetCmdLogger(nullptr);
    core::ResetLoggerForTest();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far (waits until it is written).
  std::string Text() const {
    core::FlushLog();
    return ReadFilesIn(dir_.dir());
  }
  bool Contains(std::string_view needle) const { return Text().find(needle) != std::string::npos; }
  const std::string& dir() const { return dir_.dir(); }

 private:
  TempDir dir_;
};

}  // namespace agent::testing
