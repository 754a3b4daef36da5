// Plugin runs against real parts: real scripts in a temporary plugin directory, a real HTTP
// download server on loopback, the batch sender and the in-process transfer back end. Checks what
// reaches the back end, the failure counts, the files left in the directory and the log lines.
#include "src/plugins/plugin_run.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/buffer/pause.h"
#include "src/buffer/receive_data.h"
#include "src/common/cmd.h"
#include "src/common/mono_clock.h"
#include "src/common/random.h"
#include "src/common/tasks.h"
#include "src/core/config.h"
#include "src/core/plugin_cgroup.h"
#include "src/plugins/download.h"
#include "src/plugins/plugin_limits.h"
#include "src/plugins/plugin_scheduler.h"
#include "src/plugins/plugin_set.h"
#include "src/plugins/plugin_stats.h"
#include "src/transport/grpc_pool.h"
#include "src/transport/name_service.h"
#include "tests/http/server_util.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/transport/name_cache_util.h"
#include "tools/backend/backend.h"

namespace agent::plugins {
namespace {

using backend::Backend;
using backend::Method;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using namespace std::chrono_literals;

// Each fixture test builds a MonitorItem, passes it to PluginRun and then looks at what the run
// left behind: values at the back end, counters, files and log text. Values stop in the batch
// sender until flush() pushes them out, so tests read them through sent(), which flushes first.
// The back end's records, the plugin counters and the log build up during a test, and loops over
// cases reset those they compare exactly. The configuration, the random source and the download
// limits are process-wide, so SetUp sets them afresh. The limit and time limit calculations are
// tested without the fixture.
constexpr char kHostIp[] = "127.0.0.9";
constexpr char kMetric[] = "plugin.metric";
// Used as the batch size, the queue length and the most that one consumeOnce call takes, and far
// above what a test produces, so a batch does not fill up and leave before flush().
constexpr int64_t kQueueLen = 100000;

// Entries of `dir` other than "." and "..".
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  // A directory that cannot be opened reads as empty, so an empty result does not prove that the
  // directory exists.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    closedir(d);
  }
  return out;
}

// Gives the permission bits without the file type, or -1 when stat fails, which no real mode can
// equal.
int modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool alive(pid_t pid) {
  std::string stat = agent::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself contain one, so the last closing
  // parenthesis is taken. In "42 (sleep) S 1" it is at index 9 and the state letter at index 11. A
  // zombie (Z) counts as dead, since it has ended and only waits to be reaped.
  size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z';
}

class PluginRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Downloads go to the loopback server, never through a proxy of the environment.
    ::setenv("no_proxy", "*", 1);
    auto b = Backend::Start();
    ASSERT_TRUE(b.ok()) << b.status();
    backend_ = std::move(*b);
    log_ = std::make_unique<agent::testing::LogCapture>();
    http_ = std::make_unique<http::LoopbackServer>([this](httplib::Server& s) { routes(s); });
    // Only the path is set here. The directory is not created, so a run that has to download also
    // has to make it.
    pluginDir_ = root_.Path("plugins") + "/";
    // Must follow the two steps above it that fill backend_ and pluginDir_, because setConfig
    // reads both.
    setConfig([](core::GlobalConfig&) {});
    transport::ResetNameContainerForTest();
    transport::ResetGrpcCacheForTest(transport::GGrpcCache());
    ResetPluginStatsForTest();
    // A constant random source makes the job id predictable, which is why the expected log lines
    // can say jobid:7. It also fixes the schedulers' start offset at 7.
    common::SetRandForTest([](int64_t) { return int64_t{7}; });
    SetDownloadLimitsForTest({});
    buffer::MakeReceiveDataCache(kQueueLen);
  }
  void TearDown() override {
    // Has to come before the server is reset: a /stall/ handler still in its loop sees the flag at
    // its next 10 ms poll, and would otherwise hold its server thread for up to 10 seconds.
    release_ = true;
    http_.reset();
    common::SetRandForTest(nullptr);
    SetDownloadLimitsForTest({});
    log_.reset();
    transport::ResetNameContainerForTest();
    transport::ResetGrpcCacheForTest(transport::GGrpcCache());
  }

  // Starts from a fresh configuration on each call, so the edits of an earlier call are gone
  // unless made again. The edit runs last and can override anything set here.
  void setConfig(const std::function<void(core::GlobalConfig&)>& edit) {
    core::GlobalConfig cfg;
    cfg.ip = kHostIp;
    cfg.Plugin.dir = pluginDir_;
    cfg.transfer.addr = backend_->addr();
    cfg.transfer.timeout = 5;
    // The batch sender sends only when the test flushes it.
    cfg.package.size = kQueueLen;
    cfg.package.queuelen = kQueueLen;
    cfg.resend.enabled = true;
    // Both spill directories lie in the test's temporary directory, beside the plugin directory
    // and not inside it, so they do not show up in the listings of plugin files.
    cfg.resend.datadir = root_.Path("resend");
    cfg.resend.datadirgray = root_.Path("resendgray");
    edit(cfg);
    core::SetConfig(cfg);
  }

  // Sends what the runs handed to the batch sender, as its next batch.
  void flush() {
    // The queue is drained into the batch before the tick sends it. With the order reversed,
    // values still queued would miss this send and the caller would count too few.
    buffer::ReceiveData& rd = *buffer::ReceiveDataCache();
    while (rd.receiveQueue().size() > 0) rd.consumeOnce(kQueueLen);
    rd.timerTick();
  }

  // /s/<name> serves the published file, /chunked/<name> the same without a length; /loop/<name>
  // redirects to itself; /stall/<name> sends the headers and a first byte, then nothing until the
  // test ends.
  void routes(httplib::Server& s) {
    s.Get(R"(/s/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while the test thread may be publishing, so the file
      // map is read under the lock.
      std::lock_guard lk(mu_);
      // Counted before the lookup, so a request answered with 404 counts too. Tests that expect no
      // download can therefore rely on a count of zero.
      ++requests_;
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        res.set_content("not here", "text/plain");
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    s.Get(R"(/chunked/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string body;
      {
        std::lock_guard lk(mu_);
        ++requests_;
        // The body is copied because the provider below runs after this handler has returned and
        // released the lock. A name that was not published is served as an empty body.
        body = files_[req.matches[1]];
      }
      res.set_chunked_content_provider(
          "application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
            // Sends at most 1000 bytes per call. A body of 5000 bytes takes five calls, at offsets
            // 0 to 4000, and the sixth finds the offset at the end and finishes the response. With
            // no length announced, a client can notice a cap of 4096 only while reading, in the
            // fifth piece.
            if (offset < body.size()) {
              sink.write(body.data() + offset, std::min<size_t>(1000, body.size() - offset));
            } else {
              sink.done();
            }
            return true;
          });
    });
    s.Get(R"(/loop/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      // The target is the path just requested, so following the redirect never arrives and the
      // client has to give up by itself.
      res.set_redirect(req.path, 302);
    });
    s.Get(R"(/stall/(.+))", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      // Announces 1000 bytes but delivers one, so the client is left waiting in the middle of the
      // body, after a good status and headers.
      res.set_content_provider(1000, "application/octet-stream",
                               [this](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("#", 1);
                                 auto until = std::chrono::steady_clock::now() + 10s;
                                 while (!release_ && std::chrono::steady_clock::now() < until) {
                                   std::this_thread::sleep_for(10ms);
                                 }
                                 // Returning false breaks off the response, since the announced
                                 // length can no longer be met.
                                 return false;
                               });
    });
  }

  // The result ends with a slash because the script's name is appended to it: route "loop" and
  // script p.sh give a path of /loop/p.sh.
  std::string domain(const std::string& route = "s") const {
    return "http://127.0.0.1:" + std::to_string(http_->port()) + "/" + route + "/";
  }
  // Offers `body` for download as `name`; returns its MD5 sum.
  std::string publish(const std::string& name, const std::string& body) {
    std::lock_guard lk(mu_);
    files_[name] = body;
    return Md5Hex(body);
  }
  // Puts `body` straight into the plugin directory as `name`; returns its MD5 sum.
  std::string install(const std::string& name, const std::string& body) {
    // The returned sum belongs to the bytes just written, so an item carrying it finds a matching
    // file and the run makes no HTTP request.
    agent::testing::WriteFile(pluginDir_ + name, body);
    ::chmod((pluginDir_ + name).c_str(), 0755);
    return Md5Hex(body);
  }

  // Names and sums are comma-separated lists that must have the same length. Type 0 reports
  // numbers, 1 text, and 2 means that the script reports by itself and its output is not decoded.
  // The script timeout of one second keeps the tests that run into it short.
  orbis3::MonitorItem item(const std::string& names, const std::string& sums, int64_t type) {
    orbis3::MonitorItem it;
    it.set_scriptname(names);
    it.set_scriptmd5(sums);
    it.set_reporttype(type);
    it.set_metricname(kMetric);
    it.set_frequency(60);
    it.set_scripttimeout(1);
    it.set_downloaddomainname(domain());
    return it;
  }
  // A one-script item whose script is installed with `body`.
  orbis3::MonitorItem installed(const std::string& name, const std::string& body, int64_t type) {
    return item(name, install(name, body), type);
  }

  // A script without an entry reads as 0, the same as one that has never failed.
  int64_t failures(const std::string& scriptName) {
    auto m = GetFailedNumMap();
    auto it = m.find(scriptName);
    return it == m.end() ? 0 : it->second;
  }
  // Every numeric value the back end received, in order, after a flush.
  std::vector<MetricValue> sent() {
    // The result covers everything since the last ClearRecords(), not just this flush. Two runs of
    // three values each give 3 on the first call and 6 on the second.
    flush();
    std::vector<MetricValue> out;
    for (const auto& r : backend_->Updates()) {
      for (const auto& v : r.metricvalues()) out.push_back(v);
    }
    return out;
  }

  agent::testing::TempDir root_{"plugin-run"};
  std::string pluginDir_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<agent::testing::LogCapture> log_;
  std::mutex mu_;
  // Guarded by mu_, because both the test and the server's threads use it.
  std::map<std::string, std::string> files_;
  // Atomic because the /loop/ and /stall/ handlers count without taking the lock, and the tests
  // read it without the lock as well.
  std::atomic<int> requests_{0};
  std::atomic<bool> release_{false};
  // Declared last so that it is destroyed first: its handlers use the mutex, the map and the flags
  // above.
  std::unique_ptr<http::LoopbackServer> http_;
};

// The records bring their own metric names, a timestamp of 1 and a frequency of 5, all of which
// the run must replace, and they write their keys in different cases. The two echo lines form a
// single JSON array, so the output must be decoded as a whole and not line by line.
constexpr char kTwoRecords[] = R"(#!/bin/sh
echo '[{"Metric": "one", "Tags": "k=a", "Value": 1.5, "Timestamp": 1, "MetricType": "gauge"},'
echo ' {"metric": "two", "tags": "k=b", "value": 2, "Frequency": 5}]'
)";

TEST_F(PluginRunTest, MissingScriptIsDownloadedVerifiedAndRunInTheSameRun) {
  auto it = item("two.sh", publish("two.sh", kTwoRecords), 0);
  PluginRun(it);

  EXPECT_EQ(modeOf(pluginDir_ + "two.sh"), 0755);
  EXPECT_EQ(agent::testing::ReadFile(pluginDir_ + "two.sh"), kTwoRecords);
  EXPECT_THAT(entries(pluginDir_), ElementsAre("two.sh")) << "no temporary file left";
  auto values = sent();
  // Two values come from the script, and the third is the sample that the run adds about itself.
  ASSERT_EQ(values.size(), 3u);
  const int64_t ts = values[0].timestamp();
  // Close to the present, so the timestamp 1 printed by the script was not used. The values of one
  // run share a single timestamp, the added sample included.
  EXPECT_NEAR(ts, common::NowUnix(), 5);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(values[i].metric(), kMetric);
    EXPECT_EQ(values[i].endpoint(), kHostIp);
    EXPECT_EQ(values[i].timestamp(), ts);
    EXPECT_EQ(values[i].frequency(), 60);
  }
  EXPECT_EQ(values[0].tags(), "k=a");
  EXPECT_EQ(values[0].value(), 1.5);
  EXPECT_EQ(values[0].metrictype(), "gauge");
  EXPECT_EQ(values[1].tags(), "k=b");
  EXPECT_EQ(values[1].metrictype(), "");
  EXPECT_EQ(values[2].metric(), "sys.host.plugin.timeout");
  EXPECT_EQ(values[2].tags(), std::string("plugin=") + kMetric);
  // The sample is 1 for a run that finished in time. A run that is killed sends 0 under the same
  // metric and tag.
  EXPECT_EQ(values[2].value(), 1);
  EXPECT_EQ(values[2].timestamp(), ts);
  EXPECT_EQ(values[2].endpoint(), kHostIp);
  EXPECT_EQ(values[2].frequency(), 60);
  // Counts decoded records only: 2 here, although three values were sent.
  EXPECT_EQ(PluginProcesNum(), 2);
  EXPECT_THAT(GetFailedNumMap(), IsEmpty());
  EXPECT_THAT(GetCurrentLatencyMap(), ElementsAre(Pair("two.sh", ::testing::Ge(0))));
  std::string log = log_->Text();
  EXPECT_THAT(log,
              HasSubstr("[plugins][checkScript] script " + pluginDir_ +
                        "two.sh not exists,download it success, downloadDomainName: " + domain()));
  EXPECT_THAT(log, HasSubstr("[plugins][PluginRun] start exec plugin:" + pluginDir_ +
                             "two.sh,jobid:7,timeout:1"));

  // The file now matches: the next run uses it without downloading.
  PluginRun(it);
  EXPECT_EQ(requests_.load(), 1);
  EXPECT_EQ(sent().size(), 6u);
}

// A failed download counts a failure, runs nothing and writes nothing: a file already in place
// stays as it was, and no temporary file is left behind.
TEST_F(PluginRunTest, FailedDownloadsWriteNothing) {
  // This body is never published. Its sum is what the item asks for, so neither the old file nor
  // anything the server offers can match it.
  const std::string good = "#!/bin/sh\necho '[]'\n";
  struct Case {
    const char* name;
    std::string route;
    std::function<void()> arrange;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"body with another sum", "s", [&] { publish("p.sh", "#!/bin/sh\necho tampered\n"); },
       "has md5sum"},
      {"not found", "s", [] {}, "download script failed, StatusCode:404"},
      {"redirect loop", "loop", [] {}, "[plugins][downloadScript] http server:"},
      {"server stalls after the headers", "stall",
       [] {
         SetDownloadLimitsForTest({300ms, size_t{64} << 20});
       },
       "Timeout was reached"},
      {"body over the cap", "s",
       [&] {
         publish("p.sh", std::string(5000, '#'));
         SetDownloadLimitsForTest({5s, 4096});
       },
       "over 4096 bytes"},
      {"chunked body over the cap", "chunked",
       [&] {
         publish("p.sh", std::string(5000, '#'));
         SetDownloadLimitsForTest({5s, 4096});
       },
       "over 4096 bytes"},
  };
  for (const auto& c : cases) {
    for (bool present : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (present ? ", old file present" : ", file missing"));
      ResetPluginStatsForTest();
      backend_->ClearRecords();
      {
        std::lock_guard lk(mu_);
        files_.clear();
      }
      // Clears what the previous round left. It has to precede install(), which puts the old file
      // back for the rounds that want one.
      std::filesystem::remove_all(pluginDir_);
      if (present) install("p.sh", "#!/bin/sh\necho old\n");
      // Runs after the file map was emptied, since several rows publish their body here or tighten
      // the limits.
      c.arrange();
      auto it = item("p.sh", Md5Hex(good), 0);
      it.set_downloaddomainname(domain(c.route));
      auto t0 = std::chrono::steady_clock::now();
      PluginRun(it);
      // Well below the 10 seconds for which the stalled handler would wait, so it was the client's
      // 300 ms limit that ended that download.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
      // Restored within the round, so that a short timeout or a small cap does not reach the next
      // row.
      SetDownloadLimitsForTest({});

      EXPECT_EQ(failures("p.sh"), 1);
      // Not even the timeout sample is sent, because the run ended before any script was started.
      EXPECT_THAT(sent(), IsEmpty());
      if (present) {
        EXPECT_THAT(entries(pluginDir_), ElementsAre("p.sh"));
        EXPECT_EQ(agent::testing::ReadFile(pluginDir_ + "p.sh"), "#!/bin/sh\necho old\n");
      } else {
        EXPECT_THAT(entries(pluginDir_), IsEmpty());
      }
      std::string log = log_->Text();
      EXPECT_THAT(log, HasSubstr(c.log));
      EXPECT_THAT(log, HasSubstr("[plugins][PluginRun] check script p.sh failed:"));
      // The log covers the rows so far, so a script started in any of them fails this check.
      EXPECT_THAT(log, Not(HasSubstr("start exec plugin")));
    }
  }
}

TEST_F(PluginRunTest, UpperCaseSumIsDownloadedEveryRunAndStillRuns) {
  const std::string body = "#!/bin/sh\necho '[{\"Value\": 1}]'\n";
  std::string sum = publish("u.sh", body);
  // Changes only the letters a to f, so the sum stands for the same bytes but no longer equals the
  // lower-case text computed for the file on disk.
  for (auto& ch : sum) ch = static_cast<char>(std::toupper(ch));
  auto it = item("u.sh", sum, 0);
  PluginRun(it);
  PluginRun(it);
  // The second run finds the file in place but takes its sum for a wrong one and downloads again.
  // The download itself accepts the upper-case sum, so both runs go on to execute the script.
  EXPECT_EQ(requests_.load(), 2);
  EXPECT_EQ(sent().size(), 4u) << "two runs of a value and the timeout sample";
  EXPECT_THAT(GetFailedNumMap(), IsEmpty());
  EXPECT_THAT(log_->Text(), HasSubstr("u.sh md5sum error,download it success"));
}

TEST_F(PluginRunTest, TimeOutKillsTheWholeGroupAndSendsTheZeroSample) {
  const std::string pidFile = root_.Path("grandchild.pid");
  // The shell starts one sleep in the background, records its process id and then sleeps in the
  // foreground. Killing the shell alone would leave the background sleep running for 30 seconds.
  // The valid output printed before that must not turn the run into a success.
  auto it = installed("slow.sh",
                      "#!/bin/sh\nsleep 30 &\necho $! > " + pidFile + "\necho '[]'\nsleep 30\n", 0);
  auto t0 = std::chrono::steady_clock::now();
  PluginRun(it);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);

  ASSERT_TRUE(
      agent::testing::Eventually([&] { return !agent::testing::ReadFile(pidFile).empty(); }, 1s));
  pid_t grandchild = std::stoi(agent::testing::ReadFile(pidFile));
  // Polled because the kill takes effect a little later. alive() also accepts a process that has
  // ended but is not yet reaped.
  EXPECT_TRUE(agent::testing::Eventually([&] { return !alive(grandchild); }, 2s));
  EXPECT_EQ(failures("slow.sh"), 1);
  auto values = sent();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].metric(), "sys.host.plugin.timeout");
  EXPECT_EQ(values[0].value(), 0);
  EXPECT_EQ(values[0].tags(), std::string("plugin=") + kMetric);
  EXPECT_EQ(PluginProcesNum(), 0);
  EXPECT_THAT(log_->Text(), HasSubstr("[plugins][PluginRun] exec plugin:" + pluginDir_ +
                                      "slow.sh timeout, killed,jobid:7"));
}

// What a finished script's output leads to, by report type: the values sent, the failure count
// and the log line.
TEST_F(PluginRunTest, ReportTypes) {
  struct Case {
    const char* name;
    int64_t type;
    std::string script;                // after "#!/bin/sh\n"
    std::vector<double> values;        // numeric values sent, the timeout sample last
    std::vector<std::string> strings;  // string values sent
    int64_t failed;
    int64_t decoded;  // added to the decoded-value count
    std::string log;  // expected in the log ("" for none)
  };
  // A numeric run that fails to decode or exits with an error sends nothing, not even the timeout
  // sample, though records decoded before the error are counted. Undecodable text output is logged
  // but is not a failure, and standard error output with exit code 0 is only logged. The
  // 17,000,000 zero bytes exceed the cap of 16,777,216 (16 MiB).
  const std::vector<Case> cases = {
      {"numeric",
       0,
       R"(echo '[{"Value": 3}, null, {"Value": 4}]')",
       {3, 4, 1},
       {},
       0,
       2,
       "[scheduler][updateLatency] run plugin:p.sh, latency time:"},
      {"numeric, empty array", 0, "echo '[]'", {1}, {}, 0, 0, ""},
      {"numeric, null document", 0, "echo null", {1}, {}, 0, 0, ""},
      {"numeric, quoted value",
       0,
       R"(echo '[{"Value": 1}, {"Value": "2"}]')",
       {},
       {},
       1,
       1,
       "[plugins][PluginRun] json.Unmarshal stdout of PATH fail. error:"},
      {"numeric, invalid UTF-8",
       0,
       R"(printf '[{"Value": 1, "Tags": "\377"}]')",
       {},
       {},
       1,
       0,
       R"(stdout: )"
       "\n"
       R"("[{\"Value\": 1, \"Tags\": \"\xff\"}]")"},
      {"numeric, stderr with exit 0",
       0,
       "echo oops >&2; echo '[{\"Value\": 5}]'",
       {5, 1},
       {},
       0,
       1,
       "[plugins][PluginRun] exec plugin:PATH stderr, error:\"oops\\n\",jobid:7"},
      {"numeric, exit 1",
       0,
       "echo '[{\"Value\": 5}]'; exit 1",
       {},
       {},
       1,
       0,
       "[plugins][PluginRun] exec plugin:PATH failed, error:exit status 1,jobid:7"},
      {"string",
       1,
       R"(echo '[{"Value": "up", "Tags": "k=v"}, {"Value": "down"}]')",
       {},
       {"up", "down"},
       0,
       0,
       ""},
      {"string, invalid JSON", 1, "echo up", {}, {}, 0, 0, "json.Unmarshal stdout of PATH fail."},
      {"string, bare number",
       1,
       R"(echo '[{"Value": 1}]')",
       {},
       {},
       0,
       0,
       "json.Unmarshal stdout of PATH fail."},
      {"self-reporting",
       2,
       "echo '[{\"Value\": 5}]'",
       {},
       {},
       0,
       0,
       "[plugins][PluginRun] exec plugin:PATH success,jobid:7"},
      {"self-reporting, exit 1", 2, "exit 1", {}, {}, 1, 0, "failed, error:exit status 1"},
      {"unknown type",
       3,
       "echo '[{\"Value\": 5}]'",
       {},
       {},
       0,
       0,
       "[plugins][PluginRun] plugin.ReportType illegal"},
      {"stdout over the cap",
       0,
       "echo '[{\"Value\": 1}'; head -c 17000000 /dev/zero",
       {},
       {},
       1,
       0,
       "failed, error:stdout over 16777216 bytes,jobid:7"},
      {"stderr over the cap",
       0,
       "echo start >&2; yes >&2",
       {},
       {},
       1,
       0,
       // The output is quoted and escaped.
       "output begins:\"start\\ny\\ny\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetPluginStatsForTest();
    backend_->ClearRecords();
    log_.reset();  // one log at a time: a capture drops the current log when it goes
    log_ = std::make_unique<agent::testing::LogCapture>();
    PluginRun(installed("p.sh", "#!/bin/sh\n" + c.script + "\n", c.type));

    std::vector<double> values;
    // sent() flushes, and that same flush delivers the text values, so it must come before
    // StringUpdates() is read below.
    for (const auto& v : sent()) values.push_back(v.value());
    EXPECT_EQ(values, c.values);
    std::vector<std::string> strings;
    for (const auto& r : backend_->StringUpdates()) {
      EXPECT_EQ(r.ip(), kHostIp);
      for (const auto& v : r.metricvalues()) {
        strings.push_back(v.value());
        EXPECT_EQ(v.metric(), kMetric);
        EXPECT_EQ(v.endpoint(), kHostIp);
        EXPECT_NEAR(v.timestamp(), common::NowUnix(), 5);
      }
    }
    EXPECT_EQ(strings, c.strings);
    EXPECT_EQ(failures("p.sh"), c.failed);
    EXPECT_EQ(PluginProcesNum(), c.decoded);
    // The latency is recorded for each script that was executed, also when it failed or its report
    // type is unknown.
    EXPECT_THAT(GetCurrentLatencyMap(), ElementsAre(Pair("p.sh", ::testing::Ge(0))));
    std::string want = c.log;
    // The rows cannot know the temporary directory, so they write PATH, and these four characters
    // are replaced with the script's real path. Only the first occurrence is replaced.
    if (auto p = want.find("PATH"); p != std::string::npos) want.replace(p, 4, pluginDir_ + "p.sh");
    EXPECT_THAT(log_->Text(), HasSubstr(want));
  }
}

// Items that must not run: nothing is downloaded, executed or written outside the directory.
TEST_F(PluginRunTest, RefusedItems) {
  const std::string sum = Md5Hex("x");
  struct Case {
    std::string names;
    std::string sums;
    std::string log;
  };
  // The first row has two names for one sum. The last splits into "a.sh" and an empty name, and
  // gets two sums so that it passes the count check and is refused for the empty name.
  const std::vector<Case> cases = {
      {"check.sh,lib.sh", sum,
       "[plugins][PluginRun] number of scripts is not equal number of md5sum"},
      {"../x", sum,
       "plugin \"../x\" (metric \"plugin.metric\"): script name \"../x\" is not a file name in "
       "the plugin dir"},
      {"a/b", sum, "script name \"a/b\" is not a file name in the plugin dir"},
      {"..", sum, "script name \"..\" is not a file name"},
      {".", sum, "script name \".\" is not a file name"},
      {"a.sh,", sum + "," + sum, "script name \"\" is not a file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    ResetPluginStatsForTest();
    // The file is on offer, so a run that went ahead with the name x would find something to
    // download.
    publish("x", "x");
    auto it = item(c.names, c.sums, 0);
    PluginRun(it);
    // The failure is filed under the whole name list as configured, "check.sh,lib.sh" for example,
    // and not under each script.
    EXPECT_EQ(failures(c.names), 1);
    EXPECT_THAT(log_->Text(), HasSubstr(c.log));
  }
  EXPECT_EQ(requests_.load(), 0);
  // From the plugin directory, "../x" would land directly in the test's root directory, so this is
  // where a stray file would appear.
  EXPECT_THAT(entries(root_.dir()), Not(::testing::Contains("x")));
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_THAT(log_->Text(), Not(HasSubstr("start exec plugin")));
}

TEST_F(PluginRunTest, PluginDirThatCannotBeMadeFailsTheRun) {
  // A regular file stands where a parent directory is needed, so creating the directory fails even
  // for root, whom permission bits would not stop.
  agent::testing::WriteFile(root_.Path("file"), "");
  setConfig([&](core::GlobalConfig& c) { c.Plugin.dir = root_.Path("file") + "/sub/"; });
  PluginRun(item("p.sh", Md5Hex("x"), 0));
  EXPECT_EQ(failures("p.sh"), 1);
  EXPECT_THAT(log_->Text(), HasSubstr("[plugins][PluginRun] check or create plugin dir failed: "));
  // The directory is checked before the script, so nothing has been requested when it cannot be
  // made.
  EXPECT_EQ(requests_.load(), 0);
}

// The script lives inside plugin.dir whether or not it ends with "/", and a relative plugin.dir
// is taken against the working directory.
TEST_F(PluginRunTest, ScriptPathIsInsideTheDirectoryGivenWithoutSeparatorOrRelatively) {
  const std::string abs = root_.Path("plugins");
  const std::string rel = std::filesystem::relative(abs).string();
  // Makes sure that the second and third forms really are relative; otherwise they would only
  // repeat the first.
  ASSERT_NE(rel.front(), '/');
  for (const std::string& configured : {abs, rel, "./" + rel + "/"}) {
    SCOPED_TRACE(configured);
    // Removes the script left by the previous form, so each form has to create the directory and
    // download again.
    std::filesystem::remove_all(abs);
    setConfig([&](core::GlobalConfig& c) { c.Plugin.dir = configured; });
    backend_->ClearRecords();
    PluginRun(item("d.sh", publish("d.sh", "#!/bin/sh\necho '[{\"Value\": 5}]'\n"), 0));
    EXPECT_THAT(entries(abs), ElementsAre("d.sh"));
    // Joining the directory and the name without a separator would give a file named pluginsd.sh
    // beside the folder.
    EXPECT_FALSE(std::filesystem::exists(abs + "d.sh")) << "nothing beside the folder";
    EXPECT_THAT(log_->Text(),
                HasSubstr("[plugins][PluginRun] start exec plugin:" + abs + "/d.sh,jobid:7"));
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_THAT(GetFailedNumMap(), IsEmpty());
  }
}

TEST_F(PluginRunTest, NumericValuesAlsoGoToTheGrayServiceWhenConfigured) {
  auto gray = Backend::Start();
  ASSERT_TRUE(gray.ok());
  // The gray service is found by name, so the name is bound to the second back end's address. It
  // is bound before the first run, which shows that an empty transfer.gray alone keeps values away
  // from it.
  transport::registerNames(transport::kTransferGray, {(*gray)->addr()});
  auto it = installed("g.sh", "#!/bin/sh\necho '[{\"Value\": 9}]'\n", 0);
  PluginRun(it);
  flush();
  EXPECT_EQ((*gray)->Calls(Method::kUpdate), 0) << "transfer.gray is empty";

  setConfig([](core::GlobalConfig& c) { c.transfer.gray = "on"; });
  PluginRun(it);
  flush();
  auto reqs = (*gray)->Updates();
  // One request with two values: the first run's values are not sent to the gray service
  // afterwards.
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].metricvalues_size(), 2);
  EXPECT_EQ(reqs[0].metricvalues(0).value(), 9);
  EXPECT_EQ(reqs[0].metricvalues(1).metric(), "sys.host.plugin.timeout");
  EXPECT_EQ(backend_->Calls(Method::kUpdate), 2);
}

TEST(PluginTimeLimitTest, DefaultsAndClamps) {
  // Zero and negative settings become 30 seconds, and anything above a day is cut to 86400. Values
  // in between, such as 1 and 600, pass unchanged.
  const std::pair<int64_t, int64_t> cases[] = {{0, 30},
                                               {-5, 30},
                                               {1, 1},
                                               {600, 600},
                                               {1'000'000'000'000, 86400},
                                               {std::numeric_limits<int64_t>::max(), 86400}};
  for (auto [in, want] : cases) EXPECT_EQ(pluginTimeLimit(in), want) << in;
}

// Scripts that spin, allocate 1 GiB and open 5000 files, each on its own schedule, are ended by
// their limit every period: counted as failed and per limit, logged with the reason and reported
// with the zero sample. A well-behaved plugin scheduled beside them delivers every period.
TEST_F(PluginRunTest, LimitsEndGreedyRunsWhileAWellBehavedPluginKeepsItsSchedule) {
  // One second of CPU time, 512 MiB of memory and 1024 open files: low enough for each greedy
  // script to hit its own limit soon.
  setConfig([](core::GlobalConfig& c) { c.Plugin.limits = {1, 512, 1024}; });
  struct Plugin {
    std::string name;
    std::string body;
    std::string reason;  // empty for the well-behaved one
  };
  std::vector<Plugin> plugins = {
      {"spin.sh", "#!/bin/sh\nwhile :; do :; done\n", "cpu limit"},
      // dd asks for its whole 1 GiB buffer at once (a stream through tail would spend its CPU
      // seconds first).
      {"alloc.sh", "#!/bin/sh\ndd if=/dev/zero bs=1G count=1 of=/dev/null\n", "memory limit"},
      {"files.sh", "#!/bin/bash\nfor i in $(seq 5000); do exec {fd}</dev/null || exit 1; done\n",
       "open files limit"},
      {"good.sh", "#!/bin/sh\necho '[{\"Value\": 1}]'\n", ""},
  };
  // Where this host gives each run a control group of its own (as root on a host with a memory
  // hierarchy), the group caps the run's memory and kills it; elsewhere each process's address
  // space is capped and the allocation fails.
  const bool inGroup = core::PluginRunGroup::Create("probe", 1 << 30).ok();
  const std::string described = inGroup ? "(cpu 1s, memory 512MiB in group, open files 1024)"
                                        : "(cpu 1s, memory 512MiB, open files 1024)";
  // Python fills its buffer page by page; under a group its CPU second may run out before the
  // group's limit is reached, so it shows the address-space limit only.
  if (!inGroup && ::access("/usr/bin/python3", X_OK) == 0) {
    plugins.push_back(
        {"alloc.py", "#!/usr/bin/python3\nb = bytearray(1 << 30)\nprint('[]')\n", "memory limit"});
  }
  // Schedules follow this clock, which moves only on Advance(), so a slow machine does not cause
  // extra periods.
  common::FakeMonoClock clock;
  common::WorkerPool pool{plugins.size(), "agent-plugin"};
  common::Timer timer{clock};
  // Declared after the clock, the pool and the timer, so the schedulers go first and do not
  // outlive what they refer to.
  std::vector<std::unique_ptr<PluginScheduler>> schedules;
  for (const Plugin& p : plugins) {
    auto it = std::make_shared<orbis3::MonitorItem>(installed(p.name, p.body, 0));
    // Each plugin gets a metric name of its own, because the timeout samples differ only in their
    // tag, plugin=m.spin.sh for example.
    it->set_metricname("m." + p.name);
    it->set_frequency(1);
    it->set_scripttimeout(60);  // the time limit never ends a run here
    schedules.push_back(std::make_unique<PluginScheduler>(it, timer, pool, &PluginRun));
    schedules.back()->Schedule();
  }
  timer.Start();
  const int periods = 3;
  for (int i = 0; i < periods; ++i) {
    clock.Advance(i == 0 ? 8s : 1s);  // the first run comes after the offset (7 here) + 1 s
    // Waits in real time for the period's runs to finish, since the values are counted right
    // afterwards.
    ASSERT_TRUE(timer.WaitIdle(120s));
    int good = 0;
    for (const auto& v : sent()) good += v.metric() == "m.good.sh";
    // The count covers all periods so far, so it must grow by exactly one per round: 1, 2, 3.
    EXPECT_EQ(good, i + 1) << "the well-behaved plugin ran in period " << i;
  }
  timer.Stop();

  std::map<std::string, std::vector<double>> zeroSamples;
  // Nothing was cleared in between, so this collects the samples of all three periods, grouped by
  // plugin.
  for (const auto& v : sent()) {
    if (v.metric() == "sys.host.plugin.timeout") zeroSamples[v.tags()].push_back(v.value());
  }
  const std::string log = log_->Text();
  for (const Plugin& p : plugins) {
    SCOPED_TRACE(p.name);
    const std::string tag = "plugin=m." + p.name;
    if (p.reason.empty()) {
      EXPECT_EQ(failures(p.name), 0);
      // Three samples of 1, one for each period. The greedy plugins below must show three samples
      // of 0.
      EXPECT_EQ(zeroSamples[tag], std::vector<double>(periods, 1));
      continue;
    }
    EXPECT_EQ(failures(p.name), periods);
    EXPECT_THAT(GetLimitNumMap(p.reason), ::testing::Contains(Pair(p.name, periods)));
    EXPECT_EQ(zeroSamples[tag], std::vector<double>(periods, 0));
    EXPECT_THAT(log, HasSubstr("[plugins][PluginRun] exec plugin:" + pluginDir_ + p.name +
                               " ended by its " + p.reason + " " + described + ", error:"));
  }
  for (const char* reason : {"cpu limit", "memory limit", "open files limit"}) {
    EXPECT_EQ(GetLimitNumMap(reason).count("good.sh"), 0u);
  }
}

// Sixteen plugins whose scripts sleep far past their one-second period, beside a canary due every
// second, on a pool of sixteen threads: a sleeping script holds no thread, so the canary keeps
// running; and no sleeper is started again while its first run is alive.
TEST_F(PluginRunTest, SleepingPluginsHoldNoThreadSoACanaryKeepsItsRuns) {
  // With no random offset, the plugins all become due together, so the sleepers start right beside
  // the canary's first run.
  common::SetRandForTest([](int64_t) { return int64_t{0}; });
  common::WorkerPool pool{kPluginPoolThreads, "agent-plugin"};
  common::Timer timer;
  std::atomic<int> canaryRuns{0}, sleeperStarts{0}, started{0}, ended{0};
  // Wraps the real run to count starts and ends. The started count goes up before the script is
  // launched, so the ended count cannot overtake it.
  PluginRunFn run = [&](const orbis3::MonitorItem& it, common::WorkerPool& p,
                        PluginRunFn::Done done) {
    const bool canary = it.metricname() == "canary";
    if (!canary) ++sleeperStarts;
    ++started;
    // canary and done are copied because this callback runs after the wrapper has returned. The
    // counters are held by reference, so the test must not leave before the last callback has run.
    PluginRunAsync(it, p, [&, canary, done] {
      if (canary) ++canaryRuns;
      ++ended;
      // Passes the end of the run on to the scheduler, which does not start a plugin again while
      // its previous run is alive.
      done();
    });
  };
  std::vector<std::unique_ptr<PluginScheduler>> schedules;
  auto schedule = [&](orbis3::MonitorItem item) {
    auto it = std::make_shared<orbis3::MonitorItem>(std::move(item));
    it->set_frequency(1);
    schedules.push_back(std::make_unique<PluginScheduler>(it, timer, pool, run));
    schedules.back()->Schedule();
  };
  // As many sleepers as the pool has threads: if each sleeping script held one, none would be left
  // for the canary.
  for (size_t i = 0; i < kPluginPoolThreads; ++i) {
    orbis3::MonitorItem it =
        installed("sleep" + std::to_string(i) + ".sh", "#!/bin/sh\nexec sleep 600\n", 2);
    // As long as the sleep itself, so the time limit does not end a sleeper during the test.
    it.set_scripttimeout(600);
    schedule(std::move(it));
  }
  orbis3::MonitorItem canary = installed("canary.sh", "#!/bin/sh\nexit 0\n", 2);
  // The wrapper recognises the canary by this metric name.
  canary.set_metricname("canary");
  schedule(std::move(canary));
  timer.Start();

  EXPECT_TRUE(agent::testing::Eventually([&] { return canaryRuns.load() >= 3; }, 60s))
      << "the canary ran " << canaryRuns.load() << " times";
  // Schedules stop before the sleepers are killed, so that an ended sleeper is not started again
  // and the count below stays at one start each.
  for (auto& s : schedules) s->Stop();
  EXPECT_EQ(sleeperStarts.load(), static_cast<int>(kPluginPoolThreads));
  common::KillLiveChildren();  // ends the sleeping scripts
  // The callbacks write to counters on this stack frame, so each started run has to report its end
  // before the test returns.
  EXPECT_TRUE(agent::testing::Eventually([&] { return ended.load() == started.load(); }, 30s));
  common::AllowChildrenForTest();
  timer.Stop();
  pool.Stop();
}

// A plugin without a run group whose `setsid` child outlives the script: the child is ended when
// the run ends (it came back to the agent, which adopts orphans).
TEST_F(PluginRunTest, ASetsidChildOfAPluginEndsWithItsRun) {
  ASSERT_TRUE(common::AdoptOrphans().ok());
  setConfig([](core::GlobalConfig& c) { c.Plugin.limits = {0, 0, 0}; });
  const std::string pidFile = root_.Path("escaped.pid");
  // The child's streams go to /dev/null, so it does not keep the script's output pipes open after
  // the script has exited.
  PluginRun(installed(
      "escape.sh",
      "#!/bin/sh\nsetsid sleep 300 </dev/null >/dev/null 2>&1 &\necho $! > " + pidFile + "\n", 2));
  const std::string text = agent::testing::ReadFile(pidFile);
  ASSERT_FALSE(text.empty());
  const pid_t escaped = std::stoi(text);
  // Stricter than alive(): a zombie still has its /proc entry, so the child has to be reaped as
  // well as ended.
  EXPECT_TRUE(agent::testing::Eventually(
      [&] { return ::access(("/proc/" + std::to_string(escaped)).c_str(), F_OK) != 0; }, 10s))
      << "the setsid child is still there (running or unreaped)";
}

// How an ended run is put down to a limit, from the wait's result, the limits in force, the
// script's standard error and the run group's memory report.
TEST(ClassifyLimitEndingTest, Cases) {
  const common::ChildLimits all{1, 512 << 20, 1024};
  const common::ChildLimits none{};
  const common::ChildLimits grouped{1, 0, 1024};  // memory capped by the run's group
  // Models a process that ended by itself with a non-zero code, which the run reports as an error.
  auto exited = [](int code) {
    common::CmdRunResult r;
    r.error = absl::UnknownError("exit status " + std::to_string(code));
    r.exit_code = code;
    return r;
  };
  auto signalled = [](int sig, std::chrono::milliseconds cpu = 0ms) {
    common::CmdRunResult r;
    r.error = absl::UnknownError("signal");
    r.signal = sig;
    r.cpu = cpu;
    return r;
  };
  // A run ended by the time limit has the killed flag and no error. Its 5 s of CPU time are past
  // the 1 s limit, and it must still not be put down to the CPU limit.
  common::CmdRunResult timedOut = signalled(SIGKILL, 5s);
  timedOut.killed = true;
  timedOut.error = absl::OkStatus();
  struct Case {
    const char* name;
    common::CmdRunResult r;
    common::ChildLimits limits;
    std::string err;
    bool memoryHit;
    LimitEnding want;
  };
  // A shell reports a child killed by signal n as exit code 128 + n. A bare SIGKILL counts as the
  // CPU limit only when the CPU time is past it: 2900 ms against 1 s does, 100 ms does not. Error
  // texts count only if the matching limit is in force, and a group's kill is known from its
  // memory report, not from text.
  const Case cases[] = {
      {"success despite the text", {}, all, "Too many open files", false, LimitEnding::kNone},
      {"SIGXCPU", signalled(SIGXCPU), all, "", false, LimitEnding::kCpu},
      {"shell reports SIGXCPU", exited(128 + SIGXCPU), all, "", false, LimitEnding::kCpu},
      {"SIGKILL past the CPU seconds", signalled(SIGKILL, 2900ms), all, "", false,
       LimitEnding::kCpu},
      {"SIGKILL early", signalled(SIGKILL, 100ms), all, "", false, LimitEnding::kNone},
      {"SIGXCPU without a CPU limit", signalled(SIGXCPU), none, "", false, LimitEnding::kNone},
      {"time limit", timedOut, all, "", false, LimitEnding::kNone},
      {"coreutils", exited(1), all, "dd: memory exhausted by input buffer of size 1073741824",
       false, LimitEnding::kMemory},
      {"python", exited(1), all, "Traceback ...\nMemoryError\n", false, LimitEnding::kMemory},
      {"bash", exited(2), all, "bash: xrealloc: cannot allocate 532324352 bytes", false,
       LimitEnding::kMemory},
      {"C++", signalled(SIGABRT), all, "terminate called after throwing 'std::bad_alloc'", false,
       LimitEnding::kMemory},
      {"allocator text without an address-space limit", exited(1), grouped, "MemoryError", false,
       LimitEnding::kNone},
      {"group OOM kill", signalled(SIGKILL, 10ms), grouped, "", true, LimitEnding::kMemory},
      {"EMFILE", exited(1), all, "bash: /dev/null: Too many open files", false,
       LimitEnding::kOpenFiles},
      {"EMFILE without the limit", exited(1), none, "Too many open files", false,
       LimitEnding::kNone},
      {"ordinary failure", exited(1), all, "no such host", false, LimitEnding::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyLimitEnding(c.r, c.limits, c.err, c.memoryHit), c.want) << c.name;
  }
}

TEST(PluginChildLimitsTest, FromTheConfiguration) {
  struct Case {
    core::PluginLimitsConfig cfg;
    bool inGroup;
    common::ChildLimits want;
    std::string text;
  };
  // 512 MiB become 536870912 bytes. In a group the address space limit is 0, because the group
  // caps the memory. INT64_MAX MiB would overflow when turned into bytes, so it is cut to the
  // largest whole number of MiB that fits, while the description still prints the configured
  // number.
  const Case cases[] = {
      {{60, 512, 1024},
       false,
       {60, int64_t{512} << 20, 1024},
       "cpu 60s, memory 512MiB, open files 1024"},
      {{60, 512, 1024}, true, {60, 0, 1024}, "cpu 60s, memory 512MiB in group, open files 1024"},
      {{0, 0, 0}, false, {0, 0, 0}, "cpu none, memory none, open files none"},
      {{1, INT64_MAX, 5},
       false,
       {1, (INT64_MAX >> 20) << 20, 5},
       "cpu 1s, memory 9223372036854775807MiB, open files 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    common::ChildLimits l = PluginChildLimits(c.cfg, c.inGroup);
    EXPECT_EQ(l.cpu_seconds, c.want.cpu_seconds);
    EXPECT_EQ(l.address_space, c.want.address_space);
    EXPECT_EQ(l.open_files, c.want.open_files);
    EXPECT_EQ(DescribeLimits(c.cfg, c.inGroup), c.text);
  }
  // A negative setting is read as its default; 0 stays "no limit".
  core::GlobalConfig cfg;
  cfg.Plugin.limits = {-1, 0, -5};
  core::PluginLimitsConfig eff = EffectivePluginLimits(cfg);
  EXPECT_EQ(eff.cpu_seconds, 60);
  EXPECT_EQ(eff.memory, 0);
  EXPECT_EQ(eff.open_files, 1024);
}

}  // namespace
}  // namespace agent::plugins
