/*
 * Gives tests a temporary folder that deletes itself unless kept, whole-file reads and writes,
 * counts of this process's open descriptors and threads, and the paths of the fixtures and the
 * agent binary. Reads are lenient: a missing file or folder gives an empty string, not an error.
 */
#include "tests/support/files.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace agent::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = (base != nullptr && *base != '\0') ? base : "/tmp";
  tmpl += "/";
  tmpl += prefix;
  tmpl += ".XXXXXX";
  // mkdtemp replaces the six X characters in place, so tmpl holds the real folder name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + " failed");
  }
  dir_ = tmpl;
}

TempDir::~TempDir() {
  if (keep_) return;
  // With an error_code a failed removal is ignored; an exception leaving the destructor would end
  // the program.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// An absolute rel replaces the folder instead of being appended: Path("/x") is "/x".
std::string TempDir::Path(std::string_view rel) const { return (fs::path(dir_) / rel).string(); }

std::string TempDir::Write(std::string_view rel, std::string_view text) const {
  std::string p = Path(rel);
  WriteFile(p, text);
  return p;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, std::string_view text) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string ReadFilesIn(const std::string& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  // Directory order is unspecified, so sorting by path makes the joined text the same on each run.
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) all += ReadFile(f.string());
  return all;
}

namespace {
int entriesIn(const char* dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}
}  // namespace

// The iterator holds a descriptor of its own while it counts, so the result is one above what was
// open before; compare two calls rather than reading one as absolute.
int OpenFdCount() { return entriesIn("/proc/self/fd"); }
int ThreadCount() { return entriesIn("/proc/self/task"); }

int ThreadCountBesidesGrpcPool() {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // The kernel ends comm with a newline, which the comparison has to include.
    std::string comm = ReadFile((it->path() / "comm").string());
    if (comm != "event_engine\n") ++n;  // a thread that ended meanwhile reads as ""
  }
  return n;
}

// The two paths are compiled into this file alone, so that no other test source's compile
// command names the folders of one checkout (which would keep a compiler cache from sharing its
// results between checkouts).
std::string FixturesDir() { return AGENT_FIXTURES; }
std::string Fixture(std::string_view name) { return FixturesDir() + "/" + std::string(name); }
std::string AgentBinary() { return AGENT_BINARY; }

}  // namespace agent::testing
