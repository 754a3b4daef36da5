// `agent -t`: the configuration check loads and validates the file as start-up does, prints the
// verdict and exits without starting anything.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/subprocess.h"

namespace agent {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The example configuration shipped in etc/ and installed by the package.
const fs::path kExample =
    fs::path(agent::testing::FixturesDir()) / ".." / ".." / "etc" / "cfg.json";

class ConfigCheckTest : public ::testing::Test {
 protected:
  // Runs the agent with `args` in an empty working directory.
  testing::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), agent::testing::AgentBinary());
    return testing::Run(args, 10s, tmp_.dir());
  }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = (fs::path(tmp_.dir()) / name).string();
    std::ofstream(path) << text;
    return path;
  }

  testing::TempDir tmp_{"config-check"};
};

TEST_F(ConfigCheckTest, AcceptsTheExampleAndStartsNothing) {
  auto r = run({"-t", "-c", kExample.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "configuration ok\n");
  EXPECT_EQ(r.err, "");
  // Nothing was started: the example's relative log and spill directories were not made.
  std::vector<std::string> made;
  for (auto& e : fs::directory_iterator(tmp_.dir())) made.push_back(e.path().filename());
  EXPECT_THAT(made, IsEmpty());
}

TEST_F(ConfigCheckTest, RefusesABrokenFileNamingTheKey) {
  // Each case: the file's text and what the error must say.
  struct Case {
    std::string text;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {R"({"log":{"logprefix":"agent"},"transfer":{"interval":30.5}})", {"transfer.interval"}},
      {R"({"log":{"logprefix":"agent"},"http":{"listen_port":"1988"}})", {"http.listen_port"}},
      {R"({"log":{"logprefix":"agent"},"limit":{"memory":4294967296}})", {"limit.memory"}},
      {R"({"log":{"logprefix":"agent"},"collector":{"ifaceprefix":"eth"}})",
       {"collector.ifaceprefix"}},
      {R"({"log":{"logprefix":"agentx"}})", {"log.logprefix", "\"agentx\"", "\"agent\""}},
      // An absent prefix means the log's default, with which start-up never gets past the log.
      {R"({"zk":"127.0.0.1:2181"})", {"log.logprefix", "\"corekit_\""}},
      {R"({"log":{"logprefix":"agent"},)", {"parse config file"}},
      // Durations beyond their range (a deadline that overflows, a timer that spins) and a spill
      // retention that would delete every file unreplayed.
      {R"({"log":{"logprefix":"agent"},"transfer":{"timeout":9223372036854775807}})",
       {"transfer.timeout", "outside its range 0 .. 3600"}},
      {R"({"log":{"logprefix":"agent"},"package":{"frequency":9223372036854775807}})",
       {"package.frequency", "outside its range 1 .. 86400"}},
      {R"({"log":{"logprefix":"agent"},"resend":{"retentiontime":0}})",
       {"resend.retentiontime", "outside its range 1 .. 315360000"}},
      {R"({"log":{"logprefix":"agent"},"resend":{"retentiontime":-86400}})",
       {"resend.retentiontime"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string path = write("cfg" + std::to_string(i) + ".json", cases[i].text);
    auto r = run({"-t", "-c", path});
    EXPECT_EQ(r.status, 1) << cases[i].text;
    EXPECT_EQ(r.out, "") << cases[i].text;
    EXPECT_THAT(r.err, HasSubstr(path)) << cases[i].text;
    for (const std::string& s : cases[i].said) EXPECT_THAT(r.err, HasSubstr(s)) << cases[i].text;
  }
}

// What start-up takes without a word but does not do what the file says: each is reported naming
// its key, all of them at once, and the check fails; an unknown key is a warning that fails it too.
TEST_F(ConfigCheckTest, ReportsSettingsThatWouldNotDoWhatTheySay) {
  struct Case {
    std::string text;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      // A misspelled section: the agent would run without collecting.
      {R"({"log":{"logprefix":"agent"},"trasnfer":{"enabled":true}})",
       {"[WARN][config][LoadConfig]", "unknown key \"trasnfer\" is ignored"}},
      {R"({"log":{"logprefix":"agent","loglevel":"VERBOSE"}})",
       {"[ERROR][config][LoadConfig]", "log.loglevel is \"VERBOSE\""}},
      {R"({"log":{"logprefix":"agent"},"collector":{"filesys":{"mountPoint":{"blacklist":["^/proc","(sys"]}}}})",
       {"collector.filesys.mountPoint.blacklist[1] is \"(sys\", not a valid regular expression"}},
      {R"({"log":{"logprefix":"agent"},"zk":"127.0.0.1:zk"})",
       {"config: zk: invalid port in \"127.0.0.1:zk\""}},
      {R"({"log":{"logprefix":"agent"},"zk":"[::1:2181"})", {"config: zk:", "[::1:2181"}},
      // Several at once, one a line.
      {R"({"log":{"logprefix":"agentx","loglevel":"verbose","loglvl":1},)"
       R"("collector":{"diskstats":{"deviceName":{"whitelist":["[a"]}}}})",
       {"log.logprefix is \"agentx\"; the agent starts only with \"agent\"\n",
        "log.loglevel is \"verbose\"", "collector.diskstats.deviceName.whitelist[0]",
        "unknown key \"log.loglvl\""}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    std::string path = write("cfg" + std::to_string(i) + ".json", cases[i].text);
    auto r = run({"-t", "-c", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(path));
    for (const std::string& s : cases[i].said) EXPECT_THAT(r.err, HasSubstr(s));
  }
  // Level names in either case pass.
  for (const char* level : {"debug", "INFO", "warn", "ERROR", ""}) {
    std::string path = write(
        "level.json", std::string(R"({"log":{"logprefix":"agent","loglevel":")") + level + "\"}}");
    auto r = run({"-t", "-c", path});
    EXPECT_EQ(r.status, 0) << level << r.err;
  }
}

// What is not a regular file of at most 1 MiB is refused at once, unread: a device that never
// ends, a FIFO nobody writes to (opening it must not block) and a file past the limit.
TEST_F(ConfigCheckTest, RefusesWhatIsNotASmallRegularFile) {
  const std::string fifo = (fs::path(tmp_.dir()) / "cfg.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big =
      write("big.json", R"({"log":{"logprefix":"agent"}})" + std::string(1 << 20, ' '));
  const struct {
    std::string path;
    std::string said;
  } cases[] = {
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {big, "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The check and a real start-up refuse alike.
    for (bool check : {true, false}) {
      auto r = check ? run({"-t", "-c", c.path}) : run({"-c", c.path});
      EXPECT_EQ(r.status, 1) << check << " " << r.err;
      EXPECT_THAT(r.err, HasSubstr("read config file: " + c.path + " fail: " + c.said)) << check;
    }
  }
}

TEST_F(ConfigCheckTest, MissingFileAndDefaultPath) {
  auto r = run({"-t", "-c", "/nonexistent/cfg.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("config file: /nonexistent/cfg.json is not existent"));

  // Without -c the check reads the file beside the program's bin directory, as start-up does.
  fs::path root = fs::path(tmp_.dir()) / "opt";
  fs::create_directories(root / "bin");
  fs::create_directories(root / "etc");
  fs::copy_file(kExample, root / "etc" / "cfg.json");
  fs::create_symlink(agent::testing::AgentBinary(), root / "bin" / "agent");
  auto ok = testing::Run({(root / "bin" / "agent").string(), "-t"}, 10s, tmp_.dir());
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "configuration ok\n");
}

}  // namespace
}  // namespace agent
