// The process collectors against real child processes with chosen titles (matching, per-pid
// facts), a fixture /proc tree with an injected clock (the sleep-state tag sequence, state and
// thread counts), a real loopback listener (ports) and stand-in programs first on PATH (ps).
#include "src/collect/process.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/common/clock.h"
#include "src/core/watch_lists.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/ports.h"
#include "tests/support/subprocess.h"

namespace agent::collect {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
namespace fs = std::filesystem;

orbis3::MonitorProcess watch(std::string name, int32_t type) {
  orbis3::MonitorProcess p;
  p.set_processname(std::move(name));
  p.set_processtype(type);
  return p;
}

// "metric tags=value" per record, in order.
std::vector<std::string> lines(const CollectResult& r) {
  std::vector<std::string> out;
  if (!r) return out;
  for (const auto& v : *r) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v->value());
    out.push_back(v->metric() + " " + v->tags() + "=" + buf);
  }
  return out;
}

std::vector<std::string> withMetric(const CollectResult& r, std::string_view metric) {
  std::vector<std::string> out;
  for (const std::string& l : lines(r)) {
    if (l.rfind(std::string(metric) + " ", 0) == 0) out.push_back(l);
  }
  return out;
}

// Clears the watch lists and the injected clock after each test.
class ProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    core::SetMonitorProcesses({});
    core::SetPorts({});
    common::SetClockForTest(nullptr);
  }
};

// ---- real child processes ----

// A child running perl under `argv` (argv[0] may be a link to perl with another name); waits
// until its command line shows `marker` (or is exactly `marker`).
std::unique_ptr<testing::Subprocess> spawn(std::vector<std::string> argv, std::string marker,
                                           bool exact = false) {
  auto p = std::make_unique<testing::Subprocess>(std::move(argv));
  const std::string path = "/proc/" + std::to_string(p->pid()) + "/cmdline";
  EXPECT_TRUE(testing::Eventually([&] {
    const std::string cmd = testing::ReadFile(path);
    return exact ? cmd == marker : cmd.find(marker) != std::string::npos;
  })) << "child never showed "
      << marker;
  return p;
}

std::string perlPath() {
  for (const char* d : {"/usr/bin/perl", "/bin/perl"}) {
    if (fs::exists(d)) return d;
  }
  return "";
}

TEST_F(ProcessTest, MatchingByProgramNameAndArguments) {
  const std::string perl = perlPath();
  if (perl.empty()) GTEST_SKIP() << "no perl to give children chosen titles";
  testing::TempDir dir("proc-match");
  fs::create_directories(dir.Path("usr/sbin"));
  fs::create_symlink(perl, dir.Path("usr/sbin/nginx"));
  fs::create_symlink(perl, dir.Path("nginx-proxy"));
  const std::string sleeper = "sleep 1000";

  auto nginx = spawn({dir.Path("usr/sbin/nginx"), "-e", sleeper}, "usr/sbin/nginx");
  auto proxy = spawn({dir.Path("nginx-proxy"), "-e", sleeper}, "nginx-proxy");
  // A program that rewrote its title as one string.
  auto title = spawn({perl, "-e", "$0 = 'nginx master process'; " + sleeper},
                     std::string("nginx master process\0", 21), true);
  // "--" ends perl's own options.
  auto conf = spawn({perl, "-e", sleeper, "--", "-c", "/etc/app.conf"}, "app.conf");

  std::vector<sys::Process> all;
  for (auto* c : {nginx.get(), proxy.get(), title.get(), conf.get()}) {
    all.emplace_back(sys::FsRoot(), c->pid());
  }
  const pid_t n = nginx->pid(), p = proxy->pid(), t = title->pid(), c = conf->pid();
  struct Case {
    std::string name;
    int32_t type;
    std::vector<pid_t> want;
  } cases[] = {
      {"nginx", 1, {n, t}},        // the path's last element; the split single-string title
      {"nginx-proxy", 1, {p}},     // exact name only: nginx does not match nginx-proxy
      {"ngin", 1, {}},             // no partial program names
      {"conf", 2, {c}},            // inside the joined arguments "... -- -c /etc/app.conf"
      {"master process", 2, {t}},  // the title's pieces after the first, joined again
      {"nginx", 2, {}},            // the program name is not an argument
      {"", 2, {n, p, t, c}},       // an empty name of type 2 matches every process with arguments
      {"", 1, {}},                 // ... and of type 1 nothing
      {"nginx", 3, {}},            // other types never match
  };
  for (const Case& tc : cases) {
    auto got = getInfoByProcName(watch(tc.name, tc.type), all);
    ASSERT_TRUE(got.ok()) << got.status();
    std::vector<pid_t> pids;
    for (sys::Process* m : *got) pids.push_back(m->Pid());
    EXPECT_THAT(pids, UnorderedElementsAreArray(tc.want)) << tc.name << " type " << tc.type;
  }
}

TEST_F(ProcessTest, EndedProcessIsSkippedAndOtherReadErrorsEndTheMatch) {
  testing::LogCapture log;
  testing::TempDir root("proc-ended");
  root.Write("proc/7/cmdline", std::string("/bin/app\0", 9));
  std::vector<sys::Process> all{sys::Process(sys::FsRoot(root.dir()), 6),  // no directory at all
                                sys::Process(sys::FsRoot(root.dir()), 7)};
  auto got = getInfoByProcName(watch("app", 1), all);
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0]->Pid(), 7);
  EXPECT_TRUE(log.Contains("[funcs][getInfoByProcName] failed: open "));

  // A command line that is a directory cannot be read for another reason: the whole call fails.
  fs::create_directories(root.Path("proc/8/cmdline"));
  all.emplace_back(sys::FsRoot(root.dir()), 8);
  EXPECT_FALSE(getInfoByProcName(watch("app", 1), all).ok());
}

TEST_F(ProcessTest, WatchedRunningProgramReportsItsFactsAndAMissingOneAlive0) {
  const std::string perl = perlPath();
  if (perl.empty()) GTEST_SKIP() << "no perl to give children chosen titles";
  testing::LogCapture log("info");
  testing::TempDir dir("proc-watch");
  // A name nothing else on the host runs.
  const std::string name = "watched-" + std::to_string(::getpid());
  fs::create_symlink(perl, dir.Path(name));
  auto child = spawn({dir.Path(name), "-e", "sleep 1000"}, name);
  const int32_t pid = child->pid();
  addProcessStat(pid, 12.34);
  core::SetMonitorProcesses({watch(name, 1), watch(name + "-missing", 1)});

  ProcessCollector pc;
  CollectResult r = pc.ProcessMetricsSafe();
  ASSERT_TRUE(r.has_value());
  const std::string first = "process=" + name + ",type=cmd";
  const std::string perPid = "process=" + name + ",pid=" + std::to_string(pid) + ",type=cmd";
  const std::string missing = "process=" + name + "-missing,type=cmd";
  // First run of a new name: the first alive record has no pid, the per-pid ones do.
  EXPECT_THAT(withMetric(r, "sys.host.process.alive"),
              ElementsAre("sys.host.process.alive " + first + "=1",
                          "sys.host.process.alive " + perPid + "=1",
                          "sys.host.process.alive " + missing + "=0"));
  EXPECT_THAT(withMetric(r, "sys.host.process.cpu.usage"),
              ElementsAre("sys.host.process.cpu.usage " + perPid + "=12.3"));
  std::map<std::string, double> v;
  for (const auto& m : *r) {
    if (m->tags() == perPid) v[m->metric()] = m->value();
  }
  EXPECT_GE(v["sys.host.process.open.file"], 3) << "stdin, stdout and stderr at least";
  EXPECT_GE(v["sys.host.process.etime"], 0);
  EXPECT_LE(v["sys.host.process.etime"], 60);
  EXPECT_GT(v["sys.host.process.rss"], 100000) << "perl's resident set is more than 100 kB";
  EXPECT_EQ(v.count("sys.host.process.memory.usage"), 1u);
  EXPECT_EQ(v.size(), 6u);

  // The missing name's new record was not kept; the running one was.
  EXPECT_EQ(pc.Records(), 1u);
  EXPECT_TRUE(log.Contains("[funcs][ProcessMetricsSafe] get process bytes empty: \"" + name +
                           "-missing\"\n"));
  EXPECT_TRUE(log.Contains("[ProcessMetricsSafe] end"));

  // The second run's first alive record carries the tag the first run left.
  r = pc.ProcessMetricsSafe();
  EXPECT_EQ(lines(r)[0], "sys.host.process.alive " + perPid + "=1");

  // The child ends: alive 0 with the last tag.
  child->Signal(SIGKILL);
  child->Wait(std::chrono::seconds(5));
  r = pc.ProcessMetricsSafe();
  EXPECT_THAT(withMetric(r, "sys.host.process.alive"),
              ElementsAre("sys.host.process.alive " + perPid + "=0",
                          "sys.host.process.alive " + missing + "=0"));
}

TEST_F(ProcessTest, NothingWatchedGivesAnEmptyListAndAnUnreadableProcAnEmptyList) {
  ProcessCollector pc;
  auto r = pc.ProcessMetricsSafe();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  core::SetMonitorProcesses({watch("x", 1)});
  testing::TempDir empty("proc-none");
  r = pc.ProcessMetricsSafe(sys::FsRoot(empty.dir()));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

// ---- a fixture /proc tree ----

// Writes a process directory under `root`: cmdline, stat, statm, status and three descriptors.
void writeProc(const testing::TempDir& root, int pid, std::string_view cmdline,
               std::string_view state = "S", int ppid = 1) {
  const std::string d = "proc/" + std::to_string(pid) + "/";
  root.Write(d + "cmdline", cmdline);
  // utime 150, stime 50 ticks; started 1000 ticks (10 s) after boot.
  root.Write(d + "stat", std::to_string(pid) + " (app) " + std::string(state) + " " +
                             std::to_string(ppid) +
                             " 1 1 0 -1 4194304 100 0 0 0 150 50 0 0 20 0 1 0 1000 10000 250 "
                             "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n");
  root.Write(d + "statm", "1000 250 100 10 0 200 0\n");
  if (!state.empty()) {
    root.Write(d + "status", "Name:\tapp\nState:\t" + std::string(state) + " (x)\n");
  }
  fs::create_directories(root.Path(d + "fd"));
  for (int fd = 0; fd < 3; ++fd) {
    fs::create_symlink("/dev/null", root.Path(d + "fd/" + std::to_string(fd)));
  }
  fs::create_directories(root.Path(d + "task/" + std::to_string(pid)));
}

void writeHost(const testing::TempDir& root) {
  root.Write("proc/stat", "cpu  1 2 3 4 5 6 7 8 9 10\nbtime 1700000000\n");
  root.Write("proc/meminfo", "MemTotal:        1000000 kB\nMemFree:          500000 kB\n");
  root.Write("proc/sys/kernel/pid_max", "1000\n");
}

TEST_F(ProcessTest, ManyNewIdsPutANameToSleepUnderPidMinus1UntilStableAnd180Seconds) {
  testing::LogCapture log("info");
  testing::TempDir root("proc-sleep");
  writeHost(root);
  const std::string cmd = std::string("/usr/bin/app\0--serve\0", 21);
  writeProc(root, 101, cmd);
  // Atomic: the log's rotation thread reads the clock too.
  std::atomic<int64_t> now = 1700001000;
  common::SetClockForTest([&now] { return common::TimePoint(std::chrono::seconds(now.load())); });
  core::SetMonitorProcesses({watch("app", 1)});
  ProcessCollector pc;
  const sys::FsRoot fsRoot(root.dir());

  // Alive tags of one run: the first (before any match) and each per-pid one.
  auto aliveTags = [&] {
    std::vector<std::string> out;
    for (const std::string& l :
         withMetric(pc.ProcessMetricsSafe(fsRoot), "sys.host.process.alive")) {
      out.push_back(l.substr(l.find(' ') + 1));
    }
    return out;
  };

  EXPECT_THAT(aliveTags(), ElementsAre("process=app,type=cmd=1", "process=app,pid=101,type=cmd=1"));
  const std::string etime = withMetric(pc.ProcessMetricsSafe(fsRoot), "sys.host.process.etime")[0];
  // now - (btime + 1000 ticks div 100)
  EXPECT_EQ(etime, "sys.host.process.etime process=app,pid=101,type=cmd=990");

  // Six new ids within the healthy period.
  fs::remove_all(root.Path("proc/101"));
  for (int pid = 201; pid <= 206; ++pid) writeProc(root, pid, cmd);
  now += 60;
  auto tags = aliveTags();
  EXPECT_EQ(tags[0], "process=app,pid=101,type=cmd=1");
  EXPECT_EQ(tags[1], "process=app,pid=201,type=cmd=1");

  // The next run puts the name to sleep: every record carries pid -1.
  now += 60;
  tags = aliveTags();
  ASSERT_EQ(tags.size(), 7u);
  EXPECT_EQ(tags[0], "pid=-1,process=app,type=cmd=1");
  for (size_t i = 1; i < tags.size(); ++i) EXPECT_EQ(tags[i], "process=app,pid=-1,type=cmd=1");
  EXPECT_TRUE(log.Contains(
      "[funcs][getProcRecordByName] thread num more than threshold: 5, process tag be set as -1, "
      "name: \"app\"\n"));
  // Only known ids: it recovers at once, but keeps pid -1 for 180 seconds after falling asleep.
  EXPECT_TRUE(
      log.Contains("process recovery from sleep state, Name: \"app\", stable proc num 6, "
                   "sleep 1700001120\n"));
  now += 179;
  tags = aliveTags();
  EXPECT_EQ(tags[1], "process=app,pid=-1,type=cmd=1");
  now += 1;
  tags = aliveTags();
  EXPECT_EQ(tags[0], "process=app,pid=-1,type=cmd=1") << "the tag the previous run left";
  EXPECT_EQ(tags[1], "process=app,pid=201,type=cmd=1");
  EXPECT_EQ(tags[6], "process=app,pid=206,type=cmd=1");
}

TEST_F(ProcessTest, FactsThatCannotBeReadAreLoggedAndLeftOut) {
  testing::LogCapture log;
  testing::TempDir root("proc-facts");
  writeHost(root);
  writeProc(root, 301, std::string("/usr/bin/app\0", 13));
  fs::remove(root.Path("proc/301/statm"));
  fs::remove_all(root.Path("proc/301/fd"));
  core::SetMonitorProcesses({watch("app", 1)});
  ProcessCollector pc;
  auto r = pc.ProcessMetricsSafe(sys::FsRoot(root.dir()));
  std::vector<std::string> metrics;
  for (const auto& v : *r) metrics.push_back(v->metric());
  EXPECT_THAT(metrics, ElementsAre("sys.host.process.alive", "sys.host.process.etime",
                                   "sys.host.process.alive"));
  for (const char* what : {"process open file", "process cpu usage",
                           "sys.host.process.memory.usage", "sys.host.process.rss"}) {
    EXPECT_TRUE(
        log.Contains(std::string("[funcs][ProcessMetricsSafe] collect ") + what + " failed, err: "))
        << what;
  }
  EXPECT_TRUE(log.Contains("[funcs][getProcessStat] Pid is not existed.\n"));
}

TEST_F(ProcessTest, ProcessStatusCountsFourStatesWithoutKernelThreads) {
  testing::LogCapture log;
  testing::TempDir root("proc-states");
  writeHost(root);
  int pid = 10;
  for (const char* s : {"R", "S", "S", "Z", "D", "I", "T"}) writeProc(root, pid++, "x", s);
  writeProc(root, pid++, "", "R", 2);  // a kernel thread: not counted
  writeProc(root, pid++, "x", "");     // no status file: logged and skipped
  root.Write("proc/" + std::to_string(pid++) + "/status", "Name:\tx\n");  // no State line
  auto r = ProcessStatus(sys::FsRoot(root.dir()));
  EXPECT_THAT(
      lines(r),
      ElementsAre("sys.host.process.count.status.d =1", "sys.host.process.count.status.r =1",
                  "sys.host.process.count.status.s =2", "sys.host.process.count.status.z =1"));
  EXPECT_TRUE(log.Contains("[processStatus] kernel process {\"pid\":17}"));
  EXPECT_TRUE(log.Contains("[processStatus] get process status failed, err: open "));

  testing::TempDir none("proc-nostate");
  EXPECT_FALSE(ProcessStatus(sys::FsRoot(none.dir())).has_value());
  EXPECT_TRUE(log.Contains("[ProcessStatus] get all process info failed, err: "));
}

TEST_F(ProcessTest, ProcessPercentCountsDistinctThreadsAgainstPidMax) {
  testing::LogCapture log;
  testing::TempDir root("proc-threads");
  writeHost(root);
  writeProc(root, 40, "x");
  writeProc(root, 50, "x");
  fs::create_directories(root.Path("proc/50/task/51"));
  fs::create_directories(root.Path("proc/50/task/.hidden"));
  EXPECT_THAT(lines(ProcessPercent(sys::FsRoot(root.dir()))),
              ElementsAre("sys.host.process.count.percent =0.3", "sys.host.process.count =3"));

  // A process that ended during the count (no task folder): no list.
  root.Write("proc/60/stat", "60 (x) S 1");
  EXPECT_FALSE(ProcessPercent(sys::FsRoot(root.dir())).has_value());
  EXPECT_TRUE(log.Contains("[sys][ProcessPercentThread] read file " + root.Path("proc") +
                           "/60/task error"));
  EXPECT_TRUE(log.Contains("[funcs][ProcessPercent] get process percent failed: "));

  fs::remove(root.Path("proc/sys/kernel/pid_max"));
  EXPECT_FALSE(ProcessPercent(sys::FsRoot(root.dir())).has_value());
}

// ---- CPU table and its sampler ----

TEST_F(ProcessTest, CpuTableKeepsTheLastValueAndDropsEndedProcesses) {
  testing::LogCapture log;
  ProcessCPUMap m;
  EXPECT_EQ(m.getProcessStat(5).status().message(), "[getProcessStat] GProcessCPUMap no this pid");
  m.addProcessStat(5, 1.5);
  m.addProcessStat(5, 2.5);
  m.addProcessStat(6, 3);
  m.addProcessStat(7, 4);
  m.Keep(7);
  EXPECT_EQ(*m.getProcessStat(5), 2.5);
  EXPECT_EQ(m.DropEnded([](int32_t pid) { return pid == 5; }), 1u);
  EXPECT_EQ(m.Size(), 2u);
  EXPECT_FALSE(m.getProcessStat(6).ok());
  EXPECT_TRUE(m.getProcessStat(7).ok()) << "a kept pid stays";
}

// A folder with a stand-in `ps` printing `table`, first on PATH for the test's life.
class StandInPath {
 public:
  StandInPath(std::string_view program, std::string_view script) : dir_("proc-bin") {
    const std::string p = dir_.Write(program, script);
    fs::permissions(p, fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    old_ = old ? old : "/usr/bin:/bin";
    ::setenv("PATH", (dir_.dir() + ":" + old_).c_str(), 1);
  }
  ~StandInPath() { ::setenv("PATH", old_.c_str(), 1); }
  const testing::TempDir& dir() const { return dir_; }

 private:
  testing::TempDir dir_;
  std::string old_;
};

TEST_F(ProcessTest, SamplerMeasuresEveryPsLineOfAWatchedNameOnce) {
  testing::LogCapture log;
  testing::TempDir root("proc-sampler");
  writeHost(root);
  writeProc(root, 401, "x");
  writeProc(root, 402, "x");
  StandInPath ps("ps",
                 "#!/bin/sh\ncat <<'EOF'\n"
                 "USER  PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n"
                 "root  401 0.0 0.1 1 1 ? S 10:00 0:00 /usr/bin/app --serve\n"
                 "root  402 0.0 0.1 1 1 ? S 10:00 0:00 /usr/bin/app --serve app\n"
                 "root  abc 0.0 0.1 1 1 ? S 10:00 0:00 /usr/bin/app\n"
                 "app\n"
                 "root  499 0.0 0.1 1 1 ? S 10:00 0:00 /usr/bin/other\n"
                 "EOF\n");
  // 403 was measured before and has ended since.
  addProcessStat(403, 9);
  core::SetMonitorProcesses({watch("app", 1), watch("serve", 2)});
  ProcessCollector pc;
  pc.UpdateCommonProcessStat(sys::FsRoot(root.dir()), std::chrono::milliseconds(1));
  // The fixture's counters do not move: 0 percent, stored.
  EXPECT_EQ(*getProcessStat(401), 0);
  EXPECT_EQ(*getProcessStat(402), 0);
  EXPECT_FALSE(getProcessStat(499).ok()) << "not a watched name's line";
  EXPECT_FALSE(getProcessStat(403).ok()) << "an ended process leaves the table";
  EXPECT_TRUE(log.Contains("[funcs][ProcessMetrics] strconv.Atoi failed: parsing \"abc\""));

  // A failing ps leaves the table as it was, ended processes included.
  addProcessStat(403, 9);
  {
    StandInPath failing("ps", "#!/bin/sh\nexit 1\n");
    pc.UpdateCommonProcessStat(sys::FsRoot(root.dir()), std::chrono::milliseconds(1));
  }
  EXPECT_EQ(*getProcessStat(403), 9);
  // Nothing watched: nothing is measured, but ended processes still leave.
  core::SetMonitorProcesses({});
  pc.UpdateCommonProcessStat(sys::FsRoot(root.dir()), std::chrono::milliseconds(1));
  EXPECT_FALSE(getProcessStat(403).ok());

  // A pid whose process is gone by the time it is measured is stored as 0, with the error line.
  EXPECT_EQ(GetPIDCPUPercent(999999, sys::FsRoot(root.dir()), std::chrono::milliseconds(1)), 0);
  EXPECT_TRUE(log.Contains("[funcs][GetPIDCPUPercent] Get process error: "));
}

TEST_F(ProcessTest, GetPidCpuPercentMeasuresARealBusyProcess) {
  auto busy = std::make_unique<testing::Subprocess>(
      std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"});
  // Measured over a short window rather than the production second.
  const double percent =
      GetPIDCPUPercent(busy->pid(), sys::FsRoot(), std::chrono::milliseconds(300));
  // How much it gets depends on the machine's load; one thread never gets more than one CPU.
  EXPECT_GT(percent, 0) << "a busy loop uses some CPU";
  EXPECT_LE(percent, 101);
}

// ---- ports ----

TEST_F(ProcessTest, PortAliveForAListenerAndNotForAClosedPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint32_t open = ntohs(a.sin_port);
  const auto closed = static_cast<uint32_t>(testing::ClosedLoopbackPort());

  core::SetPorts({open, closed});
  EXPECT_THAT(lines(PortMetrics()),
              ElementsAre("sys.host.port.alive port=" + std::to_string(open) + "=1",
                          "sys.host.port.alive port=" + std::to_string(closed) + "=0"));
  ::close(fd);

  core::SetPorts({});
  auto r = PortMetrics();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST_F(ProcessTest, PortCommandFailuresAndAMissingSs) {
  EXPECT_EQ(PortCommand(8080), "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:8080$/'|wc -l");
  testing::LogCapture log;
  core::SetPorts({22, 80});
  {
    // `ss` missing from PATH: the pipeline still prints 0 lines.
    testing::TempDir bin("proc-nothing");
    for (const char* tool : {"sh", "awk", "wc"}) {
      fs::create_symlink(std::string("/usr/bin/") + tool, bin.Path(tool));
    }
    const char* old = std::getenv("PATH");
    const std::string keep = old ? old : "";
    ::setenv("PATH", bin.dir().c_str(), 1);
    auto r = PortMetrics();
    ::setenv("PATH", keep.c_str(), 1);
    EXPECT_THAT(lines(r),
                ElementsAre("sys.host.port.alive port=22=0", "sys.host.port.alive port=80=0"));
  }
  {
    // A pipeline past its time limit is killed and the run goes on with what it printed.
    StandInPath ss("ss", "#!/bin/sh\nexec sleep 30\n");
    auto r = PortMetrics(std::chrono::milliseconds(200));
    EXPECT_THAT(lines(r),
                ElementsAre("sys.host.port.alive port=22=0", "sys.host.port.alive port=80=0"));
    EXPECT_TRUE(
        log.Contains("[sys][PortMetrics] exec cmd:ss -tlnua 2>/dev/null|awk "
                     "'$(NF-1)~/:80$/'|wc -l timeout, killed"));
  }
  {
    // A failing pipeline ends the run: no records for this or later ports.
    StandInPath wc("wc", "#!/bin/sh\nexit 3\n");
    auto r = PortMetrics();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(
        log.Contains("[sys][PortMetrics] exec cmd:ss -tlnua 2>/dev/null|awk "
                     "'$(NF-1)~/:22$/'|wc -l failed, error:exit status 3"));
  }
}

}  // namespace
}  // namespace agent::collect
