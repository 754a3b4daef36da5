// Test helpers for the collection tests: a log written to a temporary directory whose text a test
// can read back, and temporary file-system roots.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "src/common/cmd.h"
#include "src/core/log.h"

namespace agent::testutil {

// Points the agent's log (and the command runner's lines, as the agent wires them) at a fresh
// directory at debug level; Text() returns what was logged.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/collect_log.XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto s = core::TryInitLogger(dir_, "agent", ".log", 64, "debug");
    EXPECT_TRUE(s.ok()) << s.message();
    common::SetCmdLogger([](int level, const std::string& m) {
      if (core::LogEnabled(level)) core::LogMessage(level, m);
    });
  }
  ~LogCapture() {
    common::SetCmdLogger(nullptr);
    core::ResetLoggerForTest();
    std::filesystem::remove_all(dir_);
  }
  std::string Text() const {
    core::FlushLog();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

 private:
  std::string dir_;
};

// A temporary directory used as a file-system root; files are written relative to it.
class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/collect_root.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempRoot() { std::filesystem::remove_all(dir_); }
  void Write(const std::string& rel, const std::string& text) const {
    std::filesystem::path p = std::filesystem::path(dir_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

inline std::string Fixture(const std::string& name) { return std::string(AGENT_FIXTURES) + "/" + name; }

}  // namespace agent::testutil
