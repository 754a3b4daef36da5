// A golden run of the whole agent: the real binary reads a small complete host tree
// (tests/fixtures/golden_host/root) through AGENT_FS_ROOT, runs every group each second, and
// sends through the local back end registered in ZooKeeper. What the back end receives (metric,
// tags, value, metric type, frequency, endpoint) must equal tests/fixtures/golden_host/
// samples.golden line for line; timestamps are only checked to be plausible.
//
// Some inputs are not files under the root:
// - The socket summary runs its `ss | awk` pipeline through the shell. The fixture's bin folder,
//   first on the agent's PATH, holds a stand-in `ss` printing a fixed socket table, so the real
//   command runs unchanged over fixed input. The busiest-process pipelines work the same way: a
//   stand-in `top` prints a fixed listing of the fixture's processes, and a stand-in `ls` lists a
//   process's descriptor folder under the fixture tree (AGENT_FS_ROOT) instead of the host's.
// - CPU percentages need two differing readings of proc/stat. The agent reads a copy of the tree
//   whose proc/stat holds the first reading; once the agent has read it (seen through inotify),
//   the test swaps in the second one (golden_host/stat.second) in one rename. Every later
//   reading equals the second, and a CPU whose counters did not move keeps its previous pair, so
//   every CPU cycle from then on reports the percentages between the two readings. A CPU cycle
//   that runs before the second reading was taken reports no CPU line or only the four
//   soft-interrupt counts, which the fixture keeps at 0 in both cases, so it adds no other line.
//
// The interface counters in proc/net/dev never change, so every interface window reports rates
// and counts of 0 (and nothing comes before the interface sampler's second reading); the lines
// show which interfaces are read (not the idle docker0) and the "vent" rule (prevent0 has no
// percent lines).
//
// Regenerating the golden file after a deliberate change: run this test (ctest -R GoldenRun).
// On a mismatch it lists the missing and unexpected lines and writes what arrived, in the golden
// format with its comment header, to samples.received in the kept run folder it names. Check the
// differences, then copy that file over tests/fixtures/golden_host/samples.golden.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/agent_run.h"
#include "tests/support/files.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kFixture = fs::path(agent::testing::Fixture("golden_host"));

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One received sample in the golden format.
std::string goldenLine(const nlohmann::json& v) {
  char value[64];
  // The shortest text that reads back as the same double, never in exponent form.
  auto r =
      std::to_chars(value, value + sizeof value, v.value("Value", 0.0), std::chars_format::fixed);
  return v.value("Metric", "") + " tags=" + v.value("Tags", "") +
         " value=" + std::string(value, r.ptr) + " type=" + v.value("MetricType", "") +
         " frequency=" + std::to_string(v.value("Frequency", int64_t{0})) +
         " endpoint=" + v.value("Endpoint", "");
}

struct Golden {
  std::string header;  // the comment lines, kept for a regenerated file
  std::set<std::string> lines;
};

Golden readGolden() {
  Golden g;
  std::ifstream in(kFixture / "samples.golden");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) == 0) {
      g.header += line + "\n";
    } else if (!line.empty()) {
      g.lines.insert(line);
    }
  }
  return g;
}

// Waits until the file watched by `inotifyFd` (for IN_ACCESS) has been read once. The agent keeps
// the file open between readings, so a read is what shows, not a close.
::testing::AssertionResult waitForRead(int inotifyFd, std::chrono::milliseconds limit) {
  pollfd p{inotifyFd, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (n != 1) return ::testing::AssertionFailure() << "the agent never read proc/stat";
  return ::testing::AssertionSuccess();
}

class GoldenRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::TestZkPort().empty()) GTEST_SKIP() << "AGENT_ZK_PORT is not set: no ZooKeeper";
    run_ = std::make_unique<testing::AgentRun>(agent::testing::AgentBinary(), testing::TestZkPort(),
                                               "golden");
    fsRoot_ = run_->root() / "fsroot";
    fs::copy(kFixture / "root", fsRoot_, fs::copy_options::recursive);
    run_->WriteConfig(run_->BaseConfig(1));
  }
  void TearDown() override { run_.reset(); }

  // Distinct received samples in the golden format; checks their timestamps on the way.
  std::set<std::string> received(int64_t startedAt) {
    std::set<std::string> out;
    for (const testing::UpdateRequest& u : run_->Updates()) {
      EXPECT_FALSE(u.refused) << "the back end refused nothing";
      for (const auto& v : u.request.value("MetricValues", nlohmann::json::array())) {
        const int64_t ts = v.value("Timestamp", int64_t{0});
        EXPECT_GE(ts, startedAt - 1) << v.dump();
        EXPECT_LE(ts, nowUnix() + 1) << v.dump();
        // The agent's reports on itself read the real process and spill directory, not the
        // fixture tree; their own tests check them.
        const std::string metric = v.value("Metric", "");
        if (metric.rfind("sys.host.agent", 0) == 0 || metric == "sys.host.filled.data.volume") {
          continue;
        }
        out.insert(goldenLine(v));
      }
    }
    return out;
  }

  std::unique_ptr<testing::AgentRun> run_;
  fs::path fsRoot_;
};

TEST_F(GoldenRunTest, FixtureHostSendsTheGoldenSamples) {
  const Golden want = readGolden();
  ASSERT_FALSE(want.lines.empty());

  // Watch the first reading of proc/stat before the agent starts.
  const fs::path stat = fsRoot_ / "proc" / "stat";
  int ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(ino, 0);
  ASSERT_GE(::inotify_add_watch(ino, stat.c_str(), IN_ACCESS), 0);

  ASSERT_TRUE(run_->StartBackend());
  const int64_t startedAt = nowUnix();
  const char* path = std::getenv("PATH");
  ASSERT_TRUE(run_->StartAgent({
      {"AGENT_FS_ROOT", fsRoot_.string()},
      {"PATH", (kFixture / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
      {"AGENT_BUFFER_PAUSE_UNIT_MS", "20"},
  }));

  // The second CPU reading replaces the first in one step once the agent holds the first.
  ASSERT_TRUE(waitForRead(ino, 30s));
  ::close(ino);
  fs::copy_file(kFixture / "stat.second", fsRoot_ / "proc" / "stat.next");
  fs::rename(fsRoot_ / "proc" / "stat.next", stat);

  // Wait until every golden line arrived, or a line the golden file does not have.
  std::set<std::string> got;
  testing::WaitFor(
      [&] {
        got = received(startedAt);
        return std::includes(got.begin(), got.end(), want.lines.begin(), want.lines.end()) ||
               !std::includes(want.lines.begin(), want.lines.end(), got.begin(), got.end());
      },
      60s);
  ASSERT_TRUE(run_->StopAgent());

  std::ostringstream diff;
  for (const auto& l : want.lines) {
    if (!got.count(l)) diff << "  missing:    " << l << "\n";
  }
  for (const auto& l : got) {
    if (!want.lines.count(l)) diff << "  unexpected: " << l << "\n";
  }
  if (got != want.lines) {
    const fs::path out = run_->root() / "samples.received";
    std::ofstream f(out);
    f << want.header;
    for (const auto& l : got) f << l << "\n";
    ADD_FAILURE() << "the samples differ from the golden file:\n"
                  << diff.str() << "everything received is in " << out << "; agent log in "
                  << run_->root() / "log";
  }
}

}  // namespace
}  // namespace agent
