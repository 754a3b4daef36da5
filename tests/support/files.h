// File helpers shared by the tests: temporary directories that remove themselves, whole-file
// reads and writes, the path of a fixture tree, and this process's descriptor and thread counts.
#pragma once

#include <string>
#include <string_view>

namespace agent::testing {

// A fresh directory "<prefix>.XXXXXX" under $TMPDIR (or /tmp), removed with everything in it when
// the object goes. Tests use it for logs, spill directories and file-system roots, so nothing is
// left in the working directory or the build tree.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "agent-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& dir() const { return dir_; }
  // Leaves the directory in place for inspection (a failed whole-process test keeps its tree).
  void Keep() { keep_ = true; }
  // `rel` under the directory.
  std::string Path(std::string_view rel) const;
  // Writes `text` to `rel` under the directory, creating missing parents; returns the full path.
  std::string Write(std::string_view rel, std::string_view text) const;

 private:
  std::string dir_;
  bool keep_ = false;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file's content with `text`, creating missing parent directories.
void WriteFile(const std::string& path, std::string_view text);
// Everything in the regular files directly in `dir`, in name order.
std::string ReadFilesIn(const std::string& dir);

// Entries in this process's descriptor table and threads, for tests that check nothing leaks.
int OpenFdCount();
int ThreadCount();
// The same without the threads of gRPC's event-engine pool ("event_engine"), which the library
// grows and shrinks with load on its own, so that a count compares the threads the agent controls.
int ThreadCountBesidesGrpcPool();

// tests/fixtures of the source tree, and the fixture tree `name` under it.
std::string FixturesDir();
std::string Fixture(std::string_view name);
// The agent binary of this build.
std::string AgentBinary();

}  // namespace agent::testing
