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

#include <re2/re2.h>

#include "proto/metric_value.h"
#include "src/buffer/receive_data.h"
#include "src/buffer/spill.h"
#include "src/collect/scheduler.h"
#include "src/common/bounded_queue.h"
#include "src/common/cmd.h"
#include "src/core/cmdline.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/core/gauges.h"
#include "src/core/stdlog.h"
#include "src/core/transfer_stats.h"
#include "src/transport/grpc_pool.h"
#include "src/transport/name_service.h"
#include "src/sys/meminfo.h"

namespace {

using namespace agent;

int gSignalPipe[2] = {-1, -1};

void onSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  // Capacity 1: further signals while one is pending are dropped.
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &b, 1);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "unknown signal";
  }
}

// Subscribes the three termination signals; a signal that arrives before the wait is kept for it.
void subscribeSignals() {
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    STDFATAL("[main] cannot create signal pipe:", std::strerror(errno));
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// Blocks until a termination signal arrives and returns it.
int stop() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(gSignalPipe[0], &b, 1);
    if (n == 1) {
      const char* name = signalName(b);
      STDLOGF("[main] stop begin.Signal: %v\n", name);
      core::INFOF("[main] stop agent.Signal: %v\n", name);
      return b;
    }
    struct timespec ts {0, 200 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

// "2024-01-15 08:03:07.123456789 +0800 CST m=+0.012345678": local time with fractional seconds
// (trailing zeros dropped), numeric offset, zone abbreviation and the monotonic reading.
std::string startTimeText(const struct timespec& monoStart) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm tm;
  localtime_r(&now.tv_sec, &tm);
  char date[64];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (now.tv_nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", now.tv_nsec);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  char zone[32];
  strftime(zone, sizeof zone, " %z %Z", &tm);
  out += zone;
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
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) {
    std::string err = "open " + path + ": " + std::strerror(errno);
    core::INFOF("[main] open fatal path err: %v \n", err);
    std::printf("[main] open fatal path err: %s \n", err.c_str());
    std::fflush(stdout);
    return;
  }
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

  // Steps 1-2: the standard-error logger needs no set-up; the address-shape pattern.
  static const RE2 kAddrShape(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");

  // Step 3: command line.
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

  // Step 4: version.
  if (cmd.version) {
    std::printf("%s\n", core::kVersion);
    return 0;
  }

  // Step 5: the upload command ends the process itself.
  if (cmd.upload) {
    core::LoadConfig(cmd.config, false);
    STDLOG("[main] the upload command is not available in this build");
    return 1;
  }

  // Step 6: configuration.
  core::LoadConfig(cmd.config, true);

  // Steps 7-9: the log; start-up only goes on with the prefix "agent".
  auto initLog = [] {
    auto cfg = core::Config();
    core::InitLogger(cfg->log.logdir, cfg->log.logprefix, cfg->log.logsuffix, cfg->log.logsize,
                     cfg->log.loglevel);
  };
  initLog();
  while (core::LogPrefix() != "agent") {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    core::INFO("[main] logger init from config failed, retry ...");
    std::printf("[main] logger init from config failed, retry ...\n");
    std::fflush(stdout);
    initLog();
  }
  core::INFO("[main] logger init succeed");
  // Child-process runner lines go to the log; the CPU and load gauges exist from the start.
  common::SetCmdLogger([](int level, const std::string& m) {
    if (core::LogEnabled(level)) core::LogMessage(level, m);
  });
  core::RegisterStartupGauges();

  // Step 10: the name service (first fetch completes here, then a refresh task runs).
  transport::InitNameService();

  // Step 11: the host's own address when the configuration names none.
  {
    std::string ip = core::Config()->ip;
    if (ip.empty() || !RE2::PartialMatch(ip, kAddrShape)) {
      STDLOG("[INFO][main][main] ip is not configured,resolve it");
      core::InitLocalIp(true);
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(600));
        core::InitLocalIp(false);
      }).detach();
    }
  }

  // Step 12: the two connection pools and their expiry tasks.
  core::RegisterConnGauges();
  std::vector<std::jthread> poolTasks = transport::StartGrpcPools();

  // From here on the agent holds samples: termination signals are taken by the wait below (which
  // spills what is held) instead of ending the process at once. Before this point the default
  // action applies, so a start-up stuck in a retry loop still ends on SIGTERM.
  subscribeSignals();

  // Step 15: the receive queue between the collection groups and the batch sender, its consumer
  // and the batch timer.
  const int64_t queuelen = core::Config()->package.queuelen;
  buffer::ReceiveData& receiveData = buffer::MakeReceiveDataCache(queuelen);
  receiveData.StoreMetricValue(queuelen);
  receiveData.PackageDataTimer(core::Config()->package.frequency);

  // Steps 16-17: the collection table and the history samplers, reading under the root that
  // AGENT_FS_ROOT names ("/" by default).
  const sys::FsRoot fsRoot = sys::FsRoot::FromEnvironment();
  collect::Mappers mappers = collect::BuildMappers(*core::Config(), fsRoot);
  std::jthread history(collect::InitDataHistory, fsRoot);

  // Step 18: the refill tasks of the spill directories.
  std::vector<std::jthread> refillTasks;
  refillTasks.push_back(buffer::FillPointTimmer(core::Config()->resend.datadir, ""));
  if (!core::Config()->transfer.gray.empty()) {
    refillTasks.push_back(buffer::FillPointTimmer(core::Config()->resend.datadirgray,
                                                  std::string(buffer::kGrayKind)));
  }

  // Step 21: the collection groups (they run until the process ends).
  std::vector<std::jthread> groups = collect::Collect(mappers, receiveData.Sink());

  // Step 22: host memory size for the self-limits.
  int64_t memTotalKb = 0;
  if (auto mem = sys::MemInfo(fsRoot); mem.ok()) {
    memTotalKb = static_cast<int64_t>(mem->MemTotal);
  } else {
    core::ERROR("[main] get memory info failed:", mem.status());
  }
  (void)memTotalKb;

  // Step 25: announce.
  const char* httpProxy = std::getenv("http_proxy");
  const char* httpsProxy = std::getenv("https_proxy");
  std::printf("%s\n%s\n[main] start agent success\n", httpProxy ? httpProxy : "",
              httpsProxy ? httpsProxy : "");
  std::fflush(stdout);
  core::INFO("[main] start agent success");

  // Step 26: crash capture.
  catchFatalInfo(monoStart);

  // Step 27: wait for a termination signal.
  stop();
  // What is still queued or batched goes to the spill files, so the next start replays it.
  buffer::SpillReceiveDataCacheWithin(std::chrono::seconds(5));
  STDLOG("[main] stopping agent ok");
  core::FlushLog();
  std::fflush(stdout);
  // Tasks are abandoned, not joined: end without running static destructors under them.
  std::_Exit(0);
}
