// The agent's entry point: command line, start order of every subsystem, crash capture and the
// wait for a termination signal. Nothing else lives here.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "proto/metric_value.h"
#include "src/buffer/receive_data.h"
#include "src/buffer/spill.h"
#include "src/collect/kernel_log.h"
#include "src/collect/scheduler.h"
#include "src/common/bounded_queue.h"
#include "src/common/cmd.h"
#include "src/common/file.h"
#include "src/common/leak_check.h"
#include "src/common/local_time.h"
#include "src/common/memory_return.h"
#include "src/common/tasks.h"
#include "src/core/cgroup.h"
#include "src/core/cmdline.h"
#include "src/core/config.h"
#include "src/core/config_check.h"
#include "src/core/gauges.h"
#include "src/core/log.h"
#include "src/core/log_cleaner.h"
#include "src/core/plugin_cgroup.h"
#include "src/core/stdlog.h"
#include "src/core/transfer_stats.h"
#include "src/http/server.h"
#include "src/http/upload.h"
#include "src/plugins/plugin_run.h"
#include "src/plugins/plugin_set.h"
#include "src/sys/meminfo.h"
#include "src/transport/grpc_pool.h"
#include "src/transport/heartbeat_tasks.h"
#include "src/transport/name_service.h"

namespace {

using namespace agent;

// Worker threads for the passes of periodic tasks that can block: the collection groups, the batch
// timer, the refill passes, the name-service fetches. Enough that a refill replaying a long backlog
// and a slow collection group leave room for the others.
constexpr size_t kWorkerThreads = 4;

// Written by the signal handler, read by the main thread's blocking wait.
int gSignalPipe[2] = {-1, -1};

// The signals that end the agent after its termination spill, with exit status 0.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT};
// Signals nobody sends to stop the agent on purpose. Their default action would end it at once,
// losing the batch in hand and the queue; instead it spills as on SIGTERM and then ends with status
// 128 + the signal's number, a failure, so that a service manager that restarts a failed agent
// starts it again.
constexpr int kStraySignals[] = {SIGUSR1, SIGUSR2, SIGALRM};
// The signal that makes the agent read its configuration again (log-rotation scripts and service
// managers send it); the agent goes on running.
constexpr int kReloadSignal = SIGHUP;

void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // The pipe holds many bytes; only the first signal is acted on, and a full pipe (never reached
  // in practice) drops the byte without blocking the handler.
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    case SIGHUP:
      return "hangup";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGALRM:
      return "alarm clock";
    default:
      return "unknown signal";
  }
}

// Hands `sig` to onSignal.
void takeSignal(int sig) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

// Makes the pipe the signal handler writes to and takes kReloadSignal from now on: one that arrives
// before the wait is kept for it, so a hang-up during start-up neither ends the agent nor is lost.
void subscribeReloadSignal() {
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) {
    STDFATAL("[main] cannot create signal pipe:", std::strerror(errno));
  }
  // Only the handler's end is non-blocking; the main thread blocks on the other one.
  ::fcntl(gSignalPipe[1], F_SETFL, ::fcntl(gSignalPipe[1], F_GETFL) | O_NONBLOCK);
  takeSignal(kReloadSignal);
}

// Subscribes the termination signals (after subscribeReloadSignal); a signal that arrives before
// the wait is kept for it.
void subscribeSignals() {
  for (int sig : kStopSignals) takeSignal(sig);
  for (int sig : kStraySignals) takeSignal(sig);
  signal(SIGPIPE, SIG_IGN);
}

// Blocks until a termination signal arrives and returns it; a reload signal meanwhile reloads the
// configuration as GET /api/reload does and the wait goes on. The main thread sleeps in read(2)
// between signals.
int stop() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(gSignalPipe[0], &b, 1);
    if (n == 1 && b == kReloadSignal) {
      core::INFOF("[main] reload config.Signal: %v\n", signalName(b));
      // A broken file is logged and refused; the agent goes on with the configuration it has.
      (void)http::ReloadConfig();
      continue;
    }
    if (n == 1) {
      const char* name = signalName(b);
      STDLOGF("[main] stop begin.Signal: %v\n", name);
      core::INFOF("[main] stop agent.Signal: %v\n", name);
      return b;
    }
    if (n < 0 && errno == EINTR) continue;
    STDFATAL("[main] signal pipe read failed:", n < 0 ? std::strerror(errno) : "end of file");
  }
}

// The exit status after the termination signal `sig`: 0 for the stop signals, 128 + its number for
// the stray ones.
int exitStatusAfter(int sig) {
  for (int stray : kStraySignals) {
    if (sig == stray) return 128 + sig;
  }
  return 0;
}

// "2024-01-15 08:03:07.123456789 +0800 CST m=+0.012345678": local time with fractional seconds
// (trailing zeros dropped), numeric offset, zone abbreviation and the monotonic reading.
std::string startTimeText(const struct timespec& monoStart) {
  const common::TimePoint now = std::chrono::system_clock::now();
  std::string out = common::FormatLocalTime(now, "%Y-%m-%d %H:%M:%S");
  common::AppendSecondFraction(out, now);
  common::AppendLocalTime(out, now, " %z %Z");
  struct timespec mono;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  int64_t ns = (mono.tv_sec - monoStart.tv_sec) * 1000000000LL + (mono.tv_nsec - monoStart.tv_nsec);
  char m[48];
  std::snprintf(m, sizeof m, " m=+%lld.%09lld", static_cast<long long>(ns / 1000000000LL),
                static_cast<long long>(ns % 1000000000LL));
  return out + m;
}

// Points standard error at "fatal.log" in the log directory so that later standard-error lines and
// crash reports are kept.
void catchFatalInfo(const struct timespec& monoStart) {
  std::string dir = core::Config()->log.logdir;
  std::string path = dir.empty() ? "fatal.log" : core::CleanPath(dir + "/fatal.log");
  // Readable and writable by the agent's user and group whatever the file mask.
  absl::StatusOr<int> opened = common::OpenAppend(path, 0660);
  if (!opened.ok()) {
    const std::string err(opened.status().message());
    core::INFOF("[main] open fatal path err: %v \n", err);
    std::printf("[main] open fatal path err: %s \n", err.c_str());
    std::fflush(stdout);
    return;
  }
  const int fd = *opened;
  std::string line = "agent start time: " + startTimeText(monoStart) + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    core::ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: %v\n",
                 std::strerror(errno));
  }
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  struct timespec monoStart;
  clock_gettime(CLOCK_MONOTONIC, &monoStart);
  common::MapLargeBlocksApart();

  // Command line.
  std::vector<std::string> args(argv, argv + argc);
  const std::string program = args.empty() ? "agent" : args[0];
  core::CmdLine cmd;
  cmd.config = core::DefaultConfigPath(program);
  std::string err;
  switch (core::ParseCmdLine(args, &cmd, &err)) {
    case core::CmdLineResult::kOk:
      break;
    case core::CmdLineResult::kHelp:
      std::fputs(core::UsageText(program, cmd.config).c_str(), stderr);
      return 0;
    case core::CmdLineResult::kError:
      std::fprintf(stderr, "%s\n%s", err.c_str(), core::UsageText(program, cmd.config).c_str());
      return 2;
  }

  // Version.
  if (cmd.version) {
    std::printf("%s\n", core::kVersion);
    return 0;
  }

  // The configuration check loads and validates as start-up does, starts nothing and exits.
  if (cmd.test) return core::TestConfigCommand(cmd.config);

  // The upload command ends the process itself.
  if (cmd.upload) {
    core::LoadConfig(cmd.config, false);
    return http::UpdateCommand(cmd.data, core::Config()->http.listen_port);
  }

  // A hang-up from here on is kept for the signal wait (a reload) instead of ending the agent.
  subscribeReloadSignal();

  // Configuration.
  core::LoadConfig(cmd.config, true);

  // The log; start-up only goes on with the prefix "agent". The retry line says why.
  auto initLog = [] {
    auto cfg = core::Config();
    core::InitLogger(cfg->log.logdir, cfg->log.logprefix, cfg->log.logsuffix, cfg->log.logsize,
                     cfg->log.loglevel);
  };
  initLog();
  while (core::LogPrefix() != core::kRequiredLogPrefix) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string retry = "[main] logger init from config failed, retry ... (" +
                              core::LogPrefixProblem(core::LogPrefix()) + ")";
    core::INFO(retry);
    std::printf("%s\n", retry.c_str());
    std::fflush(stdout);
    initLog();
  }
  core::INFO("[main] logger init succeed");
  // Child-process runner lines go to the log; the CPU and load gauges exist from the start.
  common::SetCmdLogger([](int level, const std::string& m) {
    if (core::LogEnabled(level)) core::LogMessage(level, m);
  });
  core::RegisterStartupGauges();

  // Every periodic and delayed task of the agent runs on one timer thread; passes that can block
  // run on a small worker pool. Both live until the process ends.
  static common::WorkerPool workers(kWorkerThreads);
  // Plugin runs check and download their scripts and decode their output on a pool of their own;
  // while a script runs, its run holds no thread (the child loop waits for it).
  static common::WorkerPool pluginWorkers(plugins::kPluginPoolThreads, "agent-plugin");
  // Descendants of plugin runs that leave their run (a `setsid` child) come back to the agent and
  // are ended with their run.
  if (absl::Status s = common::AdoptOrphans(); !s.ok()) {
    core::WARN("[main] orphans of plugin runs are not ended with their run:", s);
  }
  static common::Timer timer(common::RealMonoClock(), &workers);
  timer.Start();

  // The name service (the first fetch completes here, then a refresh task runs).
  transport::InitNameService(timer);

  // The host's own address when the configuration names none, discovered again once later (a
  // failure then keeps the address found now).
  if (!core::IsAddressShaped(core::Config()->ip)) {
    STDLOG("[INFO][main][main] ip is not configured,resolve it");
    core::InitLocalIp(true);
    timer.After(
        "rediscover ip", std::chrono::seconds(600),
        [](std::stop_token) { core::RediscoverLocalIp(); }, common::Timer::kOnWorker);
  }

  // The two connection pools and their expiry tasks.
  core::RegisterConnGauges();
  transport::StartGrpcPools(timer);

  // The self-limit switches; records the kernel release the disk I/O reader needs. The groups
  // live under the root that AGENT_FS_ROOT names ("/" by default).
  static core::CGroup cgroup(core::CGroup::Options{.root = sys::FsRoot::FromEnvironment().root()});
  cgroup.SetCGroupSwitch();

  // The kernel-log rules from the heartbeat service (the watcher waits for the first list).
  transport::cron::UpdateKlogConf(timer);

  // From here on the agent holds samples: termination signals are taken by the wait below (which
  // spills what is held) instead of ending the process at once. Before this point the default
  // action applies, so a start-up stuck in a retry loop still ends on SIGTERM.
  subscribeSignals();

  // The receive queue between the collection groups and the batch sender, its consumer
  // and the batch timer.
  const int64_t queuelen = core::Config()->package.queuelen;
  buffer::ReceiveData& receiveData = buffer::MakeReceiveDataCache(queuelen);
  receiveData.StoreMetricValue(queuelen);
  receiveData.PackageDataTimer(timer, core::Config()->package.frequency);

  // The collection table and the history samplers, reading under the root that AGENT_FS_ROOT
  // names ("/" by default).
  const sys::FsRoot fsRoot = sys::FsRoot::FromEnvironment();
  collect::Mappers mappers = collect::BuildMappers(*core::Config(), fsRoot);
  collect::InitDataHistory(timer, fsRoot);
  // The kernel-log watcher, on a thread of its own; it starts following once the rules arrive
  // (the kernel's log device where the system log file is missing).
  collect::CollectKernelLog(core::Config()->log.logdir, fsRoot.Path(collect::kKernelLogWatchedFile),
                            fsRoot.Path(sys::kDevKmsg), fsRoot.Path(sys::kBootIdFile));

  // The refill tasks of the spill directories (the text samples' one included).
  buffer::FillPointTimmer(timer, core::Config()->resend.datadir, "");
  buffer::FillPointTimmer(timer, buffer::StringSpillDir(core::Config()->resend.datadir),
                          std::string(buffer::kStringKind));
  if (!core::Config()->transfer.gray.empty()) {
    buffer::FillPointTimmer(timer, core::Config()->resend.datadirgray,
                            std::string(buffer::kGrayKind));
  }

  // Plugin run groups a crashed agent left go before the first run makes its own (runs make
  // theirs on the host's own hierarchy).
  core::SweepRunGroups();
  // The plugin set: synchronised with the heartbeat service's list, each plugin on its schedule.
  plugins::SyncMinePlugins(timer, pluginWorkers, plugins::PluginRunAsync);

  // The version report and the alive signal to the heartbeat service.
  transport::cron::ReportVersion(timer);
  transport::cron::UpdateHeartbeatAlive(timer);

  // The log directory cleaner: a first pass now, then every 600 seconds.
  core::CleanLog(timer);
  // Counts of repeated log lines come out when their minute ends, not with some later line.
  timer.Every(
      "log repeats", core::kLogEndedRepeatsPeriod, core::kLogEndedRepeatsPeriod,
      [](std::stop_token) { core::LogEndedRepeats(); }, common::Timer::kOnWorker);

  // The local HTTP interface serves on threads of its own for the life of the process.
  std::thread(http::StartHttp).detach();

  // The collection groups (they run until the process ends).
  collect::Collect(mappers, receiveData.Sink(), timer);

  // Host memory size for the self-limits.
  int64_t memTotalKb = 0;
  if (auto mem = sys::MemInfo(fsRoot); mem.ok()) {
    memTotalKb = static_cast<int64_t>(mem->MemTotal);
  } else {
    core::ERROR("[main] get memory info failed:", mem.status());
  }

  // The old groups are removed and the self-limits applied a few seconds from now, on the
  // timer, so the start order goes on meanwhile.
  core::ScheduleCGroup(timer, cgroup, memTotalKb);

  // Announce.
  const char* httpProxy = std::getenv("http_proxy");
  const char* httpsProxy = std::getenv("https_proxy");
  std::printf("%s\n%s\n[main] start agent success\n", httpProxy ? httpProxy : "",
              httpsProxy ? httpsProxy : "");
  std::fflush(stdout);
  core::INFO("[main] start agent success");

  // Crash capture.
  catchFatalInfo(monoStart);

  // Wait for a termination signal (reloading on each hang-up meanwhile).
  const int sig = stop();
  // Children still running (plugin runs above all) end with the agent, each with its whole process
  // group, and nothing starts after this.
  if (int n = common::KillLiveChildren(); n > 0) {
    core::INFOF("[main] killed %d running child process groups\n", n);
  }
  // And so does what they left behind: orphans that came back to the agent.
  if (!common::EndOrphansWithin(std::chrono::seconds(2))) {
    core::WARN("[main] child processes still ending at stop");
  }
  // Their runs' control groups go too: the runs may not get to remove them before the end.
  if (int n = core::RemoveLiveRunGroups(); n > 0) {
    core::INFOF("[main] removed %d plugin run control groups\n", n);
  }
  // What is still queued or batched goes to the spill files, so the next start replays it.
  buffer::SpillReceiveDataCacheWithin(std::chrono::seconds(5));
  STDLOG("[main] stopping agent ok");
  core::LogHeldRepeats();
  core::FlushLog();
  std::fflush(stdout);
  // Tasks are abandoned, not joined: end without running static destructors under them.
  common::LeakCheckBeforeExit();
  std::_Exit(exitStatusAfter(sig));
}
