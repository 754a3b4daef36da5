/*
 * Turns watched processes, process states, the thread total, ports and the top consumers into
 * gauge samples. Process CPU usage takes two steps that share one process-wide table:
 * UpdateCommonProcessStat picks pids from ps output, measures them and stores the results, and
 * ProcessMetricsSafe later looks up the pids it matched by command line. A pid the first step has
 * not stored yet gets no CPU sample. Between passes ProcessDataMap keeps a history per watched
 * name, which decides whether samples carry the real pid or, for a name whose processes keep being
 * replaced, pid -1.
 */
#include "src/collect/process.h"

#include <unistd.h>

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "src/common/cmd.h"
#include "src/common/file.h"
#include "src/common/log_quote.h"
#include "src/core/gauges.h"
#include "src/core/log.h"
#include "src/core/watch_lists.h"
#include "src/sys/parse.h"
#include "src/sys/shell.h"
#include "src/sys/top.h"

namespace agent::collect {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// More new process ids than this since a name was last healthy put it to sleep.
constexpr int64_t kSleepThreshold = 5;
// A name reports pid -1 for at least this long after it last fell asleep.
constexpr int64_t kSleepTagWindow = 180;
// Each sighting of a pid renews its hour in ThreadsMap, and each pass with a match renews the
// name's eight hours in ProcessDataMap. The sweep times are checked when ProcessMetricsSafe runs,
// so they are minimum distances, not exact periods.
constexpr auto kThreadsTtl = hours(1);
constexpr auto kThreadsSweep = hours(2);
constexpr auto kDataTtl = hours(8);
constexpr auto kDataSweep = hours(24);

prometheus::Family<prometheus::Gauge>* aliveGauge() {
  return core::GaugeFamily("sys_host_process_alive", "");
}

void setAlive(const std::string& name, const std::string& pid, double v) {
  if (auto* f = aliveGauge()) f->Add({{"process", name}, {"pid", pid}}).Set(v);
}

// The compact text form of a watched process, fields at their zero value left out.
std::string monitorProcessText(const orbis3::MonitorProcess& p) {
  // A process named nginx of type 1 reads ProcessName:"nginx" ProcessType:1. The name is escaped
  // so that quotes or line breaks in it cannot blur where it ends.
  std::vector<std::string> parts;
  if (!p.processname().empty()) {
    parts.push_back(absl::StrCat("ProcessName:\"", absl::CEscape(p.processname()), "\""));
  }
  if (p.processtype() != 0) parts.push_back(absl::StrCat("ProcessType:", p.processtype()));
  return absl::StrJoin(parts, " ");
}

// A list written as its elements separated by blanks inside square brackets.
std::string listText(const std::vector<std::string>& v, size_t from = 0) {
  std::string out = "[";
  for (size_t i = from; i < v.size(); ++i) {
    if (i > from) out += ' ';
    out += v[i];
  }
  out += ']';
  return out;
}

// The last element of a slash-separated path: trailing slashes removed first, "." for an empty
// text, "/" for a text of slashes only.
std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Decided by the message text, in any letter case, because a process that ends between listing and
// reading shows up as a missing /proc file.
bool endedMeanwhile(const absl::Status& s) {
  return absl::StrContains(absl::AsciiStrToLower(s.message()), "no such file or directory");
}

}  // namespace

// Types other than 1 and 2 give an empty text, so their tags end in "type="; getInfoByProcName
// matches no process for them.
std::string ProcessType(int32_t type) {
  switch (type) {
    case 1:
      return "cmd";
    case 2:
      return "arg";
    default:
      return "";
  }
}

// ---- CPU table ----

void ProcessCPUMap::addProcessStat(int32_t pid, double percent) {
  absl::WriterMutexLock lock(&GProcessCPUMapLocker);
  m_[pid] = percent;
}

// The lookup has a scope of its own so that the lock is released before the error is logged.
absl::StatusOr<double> ProcessCPUMap::getProcessStat(int32_t pid) const {
  {
    absl::ReaderMutexLock lock(&GProcessCPUMapLocker);
    auto it = m_.find(pid);
    if (it != m_.end()) return it->second;
  }
  core::ERRORF("[funcs][getProcessStat] Pid is not existed.\n");
  return absl::NotFoundError("[getProcessStat] GProcessCPUMap no this pid");
}

void ProcessCPUMap::Keep(int32_t pid) {
  absl::WriterMutexLock lock(&GProcessCPUMapLocker);
  kept_.insert(pid);
}

size_t ProcessCPUMap::DropEnded(const std::function<bool(int32_t)>& alive) {
  std::vector<int32_t> pids;
  {
    absl::ReaderMutexLock lock(&GProcessCPUMapLocker);
    for (const auto& [pid, v] : m_) {
      // Kept pids are left out before the existence check, so `alive` is not even asked about
      // them.
      if (!kept_.contains(pid)) pids.push_back(pid);
    }
  }
  // The existence checks run outside the lock; a pid measured again meanwhile is dropped only if
  // its process is gone, which the next measurement would find as well.
  std::vector<int32_t> gone;
  for (int32_t pid : pids) {
    if (!alive(pid)) gone.push_back(pid);
  }
  absl::WriterMutexLock lock(&GProcessCPUMapLocker);
  for (int32_t pid : gone) m_.erase(pid);
  return gone.size();
}

size_t ProcessCPUMap::Size() const {
  absl::ReaderMutexLock lock(&GProcessCPUMapLocker);
  return m_.size();
}

ProcessCPUMap& GProcessCPUMap() {
  // Never destroyed: sampler tasks may outlive main's scope.
  static ProcessCPUMap* m = [] {
    auto* t = new ProcessCPUMap();
    // The agent's own pid is kept before the table is handed out, so its entry survives DropEnded
    // whatever the existence check says.
    t->Keep(static_cast<int32_t>(::getpid()));
    return t;
  }();
  return *m;
}

void addProcessStat(int32_t pid, double percent) { GProcessCPUMap().addProcessStat(pid, percent); }

absl::StatusOr<double> getProcessStat(int32_t pid) { return GProcessCPUMap().getProcessStat(pid); }

// Failures give 0 as well as a log line. UpdateCommonProcessStat stores that 0 like a measurement,
// so the process then reports 0 usage instead of lacking a CPU sample.
double GetPIDCPUPercent(int32_t pid, const sys::FsRoot& root, std::chrono::milliseconds wait) {
  sys::Process p(root, pid);
  if (!common::IsExist(root.Path("proc/" + std::to_string(pid)))) {
    core::ERRORF("[funcs][GetPIDCPUPercent] Get process error: %v \n",
                 absl::NotFoundError("process not found"));
    return 0;
  }
  auto percent = p.CpuPercent(wait);
  if (!percent.ok()) {
    core::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: %v \n", percent.status());
    return 0;
  }
  return *percent;
}

// ---- matching and records ----

absl::StatusOr<std::vector<sys::Process*>> getInfoByProcName(const orbis3::MonitorProcess& process,
                                                             std::vector<sys::Process>& all) {
  // The result points into `all`, so the caller must keep that vector alive and unresized while it
  // uses the matches.
  std::vector<sys::Process*> out;
  const bool debug = core::LogEnabled(core::kLevelDebug);
  for (sys::Process& p : all) {
    auto cmd = p.Cmdline();
    if (!cmd.ok()) {
      // A process that has just ended is skipped; another read error gives up the search for this
      // name, and the caller then sends no samples for it in this pass.
      if (endedMeanwhile(cmd.status())) {
        core::ERRORF("[funcs][getInfoByProcName] failed: %s\n", cmd.status());
        continue;
      }
      return cmd.status();
    }
    std::vector<std::string> cmdline = *std::move(cmd);
    // Kernel threads have an empty command line, and the code below relies on cmdline[0] being
    // there.
    if (cmdline.empty()) continue;
    // A program that rewrote its title as one string ("nginx: worker process").
    if (cmdline.size() == 1 && cmdline[0].find(' ') != std::string::npos) {
      // "nginx: worker process" becomes three elements: the command target is then "nginx:" and
      // the argument target "worker process".
      cmdline = absl::StrSplit(cmdline[0], ' ');
    }
    if (debug) {
      core::DEBUGF("getInfoByProcName pid:%d, cmdline:%v, cmd:%s, arg:%v", p.Pid(),
                   common::QuoteForLog(listText(cmdline)), common::QuoteForLog(cmdline[0]),
                   common::QuoteForLog(listText(cmdline, 1)));
    }
    if (process.processtype() == 1) {
      // Type 1 compares the whole last path element: "/usr/sbin/sshd" matches "sshd" but not
      // "ssh".
      const std::string target = baseName(cmdline[0]);
      core::DEBUG("getInfoByProcName cmd target", common::QuoteForLog(target));
      if (target == process.processname()) out.push_back(&p);
    } else if (process.processtype() == 2 && cmdline.size() >= 2) {
      // Type 2 searches the arguments joined by blanks, program excluded, so a watched text may
      // span several of them: "-jar app.jar" is found in "java -jar app.jar -v".
      const std::string target =
          absl::StrJoin(std::vector<std::string>(cmdline.begin() + 1, cmdline.end()), " ");
      core::DEBUG("getInfoByProcName arg target", common::QuoteForLog(target));
      if (absl::StrContains(target, process.processname())) out.push_back(&p);
    }
  }
  return out;
}

// Searches the entire ps line, user column and arguments included, so it can select more pids than
// getInfoByProcName matches. The extra ones are measured and stored but not reported under the
// name.
std::vector<std::string> getProcessBytes(std::string_view output, std::string_view name) {
  std::vector<std::string> out;
  sys::ForEachLine(output, [&](std::string_view line) {
    if (line.find(name) != std::string_view::npos) out.emplace_back(line);
  });
  return out;
}

// Called once per matching pid. While the name is awake (status true) it counts unknown pids in
// newThreadNum; while asleep it counts known ones in the caller's `count`, which the recovery
// check needs. On the pass that creates the history neither is counted, since every pid would look
// new.
void ProcHistoryWithName::setProcRecord(int64_t& count, int32_t pid) {
  const std::string type = ProcessType(Type);
  if (status) Tag = absl::StrCat("process=", Name, ",pid=", pid, ",type=", type);
  if (!newCreate) {
    const bool known = ThreadsMap.Get(pid).has_value();
    if (status && !known) ++newThreadNum;
    if (!status && known) ++count;
  }
  // Must follow the lookup above, or each pid would already count as known.
  ThreadsMap.Set(pid, true, kThreadsTtl);
  // Comes last because it overrides the tag set above: a name that has recovered still reports pid
  // -1 until 180 seconds have passed since sleepTime.
  if (common::NowUnix() - sleepTime < kSleepTagWindow) {
    Tag = absl::StrCat("process=", Name, ",pid=-1,type=", type);
  }
}

// A new history is not stored here; ProcessMetricsSafe stores it at the end of a pass that found
// matches. A stored one is shared, so changes made through the returned pointer persist.
std::shared_ptr<ProcHistoryWithName> ProcessCollector::getProcRecordByName(
    const orbis3::MonitorProcess& process) {
  const std::string type = ProcessType(process.processtype());
  if (auto stored = ProcessDataMap.Get(process.processname())) {
    std::shared_ptr<ProcHistoryWithName> rec = *stored;
    rec->newCreate = false;
    // newThreadNum adds up over passes and goes back to 0 on recovery. Three workers replaced
    // twice make 6, which is above 5, and the name falls asleep. Until it recovers, each pass
    // comes through here again and renews sleepTime.
    if (rec->newThreadNum > kSleepThreshold) {
      rec->Tag = absl::StrCat("pid=-1,process=", rec->Name, ",type=", type);
      rec->status = false;
      rec->sleepTime = common::NowUnix();
      core::INFOF(
          "[funcs][getProcRecordByName] thread num more than threshold: %d, process tag be set as "
          "-1, name: %s\n",
          kSleepThreshold, common::QuoteForLog(rec->Name));
    }
    return rec;
  }
  auto rec = std::make_shared<ProcHistoryWithName>();
  rec->Name = process.processname();
  rec->Type = process.processtype();
  rec->Tag = absl::StrCat("process=", rec->Name, ",type=", type);
  rec->nextThreadsSweep = common::Now() + kThreadsSweep;
  return rec;
}

CollectResult ProcessCollector::ProcessMetricsSafe(const sys::FsRoot& root) {
  core::INFO("[ProcessMetricsSafe] start");
  const common::TimePoint now = common::Now();
  if (now >= nextDataSweep_) {
    // On the first call nextDataSweep_ still has its default value, so the sweep is merely
    // scheduled.
    if (nextDataSweep_ != common::TimePoint{}) ProcessDataMap.Sweep();
    nextDataSweep_ = now + kDataSweep;
  }
  auto all = sys::Processes(root);
  if (!all.ok()) {
    core::ERRORF("[ProcessMetricsSafe] get all process info failed, err: %s", all.status());
    return MetricValueList();
  }
  const auto watched = core::MonitorProcesses();
  if (core::LogEnabled(core::kLevelInfo)) {
    std::vector<std::string> texts;
    for (const auto& p : *watched) texts.push_back("{" + monitorProcessText(p) + "}");
    core::INFO("MonitorProcesses", common::QuoteForLog(listText(texts)));
  }

  MetricValueList out;
  for (const orbis3::MonitorProcess& process : *watched) {
    core::INFO("monitorProcess", common::QuoteForLog(monitorProcessText(process)));
    std::shared_ptr<ProcHistoryWithName> rec = getProcRecordByName(process);
    if (now >= rec->nextThreadsSweep) {
      rec->ThreadsMap.Sweep();
      rec->nextThreadsSweep = now + kThreadsSweep;
    }
    auto matches = getInfoByProcName(process, *all);
    if (!matches.ok()) {
      core::ERRORF("[funcs][getInfoByProcName] failed: %s\n", matches.status());
      continue;
    }
    const std::string& name = rec->Name;
    if (matches->empty()) {
      out.push_back(NewMetricValue("sys.host.process.alive", kGaugeType, {rec->Tag}, 0));
      setAlive(name, "", 0);
      core::INFOF("[funcs][ProcessMetricsSafe] get process bytes empty: %s\n",
                  common::QuoteForLog(name));
      continue;
    }

    // One sample for the name itself, ahead of those per pid. It carries the tag as the last pass
    // left it, or one without a pid for a new history.
    out.push_back(NewMetricValue("sys.host.process.alive", kGaugeType, {rec->Tag}, 1));
    int64_t stable = 0, seen = 0;
    auto failed = [](std::string_view what, const absl::Status& s) {
      core::ERRORF("[funcs][ProcessMetricsSafe] collect %s failed, err: %s\n", what, s);
    };
    for (sys::Process* p : *matches) {
      const int32_t pid = p->Pid();
      rec->setProcRecord(stable, pid);
      // The tag is rewritten for every pid. Samples already in the list are unaffected, because
      // NewMetricValue copies the text into the value.
      const std::string& tag = rec->Tag;
      // Each reading stands alone: a failed one is logged and drops its own sample, while the
      // others and the alive sample still go out.
      if (auto fds = p->NumFDs(); fds.ok()) {
        out.push_back(NewMetricValue("sys.host.process.open.file", kGaugeType, {tag}, *fds));
      } else {
        failed("process open file", fds.status());
      }
      if (auto created = p->CreateTime(); created.ok()) {
        // The creation time is divided by 1000 to match the seconds of NowUnix.
        out.push_back(NewMetricValue("sys.host.process.etime", kGaugeType, {tag},
                                     static_cast<double>(common::NowUnix() - *created / 1000)));
      } else {
        failed("process execute time", created.status());
      }
      if (auto cpu = getProcessStat(pid); cpu.ok()) {
        out.push_back(NewMetricValue("sys.host.process.cpu.usage", kGaugeType, {tag}, *cpu));
      } else {
        failed("process cpu usage", cpu.status());
      }
      if (auto mem = p->MemoryPercent(); mem.ok()) {
        out.push_back(NewMetricValue("sys.host.process.memory.usage", kGaugeType, {tag}, *mem));
      } else {
        failed("sys.host.process.memory.usage", mem.status());
      }
      if (auto rss = p->Rss(); rss.ok()) {
        out.push_back(
            NewMetricValue("sys.host.process.rss", kGaugeType, {tag}, static_cast<double>(*rss)));
      } else {
        failed("sys.host.process.rss", rss.status());
      }
      out.push_back(NewMetricValue("sys.host.process.alive", kGaugeType, {tag}, 1));
      setAlive(name, std::to_string(pid), 1);
      ++seen;
    }
    // Holds when every process of this pass was known from before, which means the name has
    // settled. `stable` grows only while the name is asleep and `seen` is at least 1 here, so an
    // awake name does not get in. With 3 processes of which one is new, 2 != 3 keeps it asleep.
    if (stable == seen) {
      rec->status = true;
      rec->newThreadNum = 0;
      core::INFOF(
          "[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: %s, stable proc "
          "num %d, sleep %d\n",
          common::QuoteForLog(name), stable, rec->sleepTime);
    }
    // Inserts a new history or renews the lifetime of a stored one. Names without a match leave
    // the loop earlier, so their history is not renewed and can expire.
    ProcessDataMap.Set(name, rec, kDataTtl);
  }
  core::INFO("[ProcessMetricsSafe] end");
  return out;
}

// Runs ps once for all watched names and measures each selected pid under `root`. The cleanup at
// the end also runs when nothing is watched, so entries of names no longer watched go once their
// processes end.
void ProcessCollector::UpdateCommonProcessStat(const sys::FsRoot& root,
                                               std::chrono::milliseconds wait) {
  const auto watched = core::MonitorProcesses();
  // Nothing watched: nothing to measure, and no need to run ps.
  if (!watched->empty()) {
    auto ps = common::getCmdOutBytes("ps aux");
    // A failed ps leaves the table as it was.
    if (!ps.ok()) return;
    std::set<int32_t> measured;
    std::vector<std::string_view> f;
    for (const orbis3::MonitorProcess& process : *watched) {
      for (const std::string& line : getProcessBytes(*ps, process.processname())) {
        sys::SplitFields(line, f);
        // The pid is the second column of ps aux; lines too short to be a process row are passed
        // over.
        if (f.size() < 4) continue;
        auto pid = sys::ParseUint(f[1]);
        // The range is checked before the cast below, which would otherwise turn a large number
        // into some other pid.
        if (!pid.ok() || *pid > static_cast<uint64_t>(INT32_MAX)) {
          core::ERROR("[funcs][ProcessMetrics] strconv.Atoi failed:",
                      pid.ok() ? absl::OutOfRangeError("parsing " + common::QuoteForLog(f[1]) +
                                                       ": value out of range")
                               : pid.status());
          continue;
        }
        const auto id = static_cast<int32_t>(*pid);
        // A process listed under several watched names is measured once per pass.
        if (!measured.insert(id).second) continue;
        addProcessStat(id, GetPIDCPUPercent(id, root, wait));
      }
    }
  }
  // The table would otherwise keep every process id ever measured.
  GProcessCPUMap().DropEnded(
      [&root](int32_t pid) { return common::IsExist(root.Path("proc/" + std::to_string(pid))); });
}

// ---- process states and threads ----

CollectResult ProcessStatus(const sys::FsRoot& root) {
  auto all = sys::Processes(root);
  if (!all.ok()) {
    core::ERRORF("[ProcessStatus] get all process info failed, err: %s", all.status());
    return std::nullopt;
  }
  std::map<char, int64_t> counts;
  for (const sys::Process& p : *all) {
    auto ppid = p.Ppid();
    // Pid 2 is the parent of the kernel's threads on Linux, so its children are left out of the
    // counts. If the parent cannot be read, the process is counted.
    if (ppid.ok() && *ppid == 2) {
      core::DEBUGF("[processStatus] kernel process %s", absl::StrCat("{\"pid\":", p.Pid(), "}"));
      continue;
    }
    auto state = p.Status();
    if (!state.ok()) {
      core::ERRORF("[processStatus] get process status failed, err: %s", state.status());
      continue;
    }
    if (state->empty()) continue;
    // The first letter alone decides. Letters missing from the table below are counted too but not
    // reported.
    ++counts[(*state)[0]];
  }
  static constexpr std::pair<char, std::string_view> kStatusMetrics[] = {
      {'D', "sys.host.process.count.status.d"},
      {'R', "sys.host.process.count.status.r"},
      {'S', "sys.host.process.count.status.s"},
      {'Z', "sys.host.process.count.status.z"}};
  MetricValueList out;
  out.reserve(4);
  for (const auto& [letter, metric] : kStatusMetrics) {
    // Indexing the map yields 0 for a state no process is in, so all four samples go out on every
    // successful run.
    out.push_back(NewMetricValue(metric, kGaugeType, {}, static_cast<double>(counts[letter])));
  }
  return out;
}

// Compares threads, not processes, with pid_max, because on Linux every thread takes an id from
// that range. 1200 threads against a limit of 32768 give about 3.66, sent as 3.7. A limit of 0
// gives 0 instead of a division by zero.
absl::StatusOr<Process> ProcessPercentThread(const sys::FsRoot& root) {
  auto text = common::ToTrimString(root.Path(sys::kProcPidMax));
  if (!text.ok()) return text.status();
  auto limit = sys::ParseFloat(*text);
  if (!limit.ok()) return limit.status();
  auto threads = sys::CountThreads(root);
  if (!threads.ok()) return threads.status();
  Process p;
  p.Count = static_cast<double>(*threads);
  p.UsedPercent = *limit > 0 ? p.Count * 100 / *limit : 0;
  return p;
}

CollectResult ProcessPercent(const sys::FsRoot& root) {
  auto p = ProcessPercentThread(root);
  if (!p.ok()) {
    core::ERROR("[funcs][ProcessPercent] get process percent failed:", p.status());
    return std::nullopt;
  }
  MetricValueList out;
  out.reserve(2);
  out.push_back(NewMetricValue("sys.host.process.count.percent", kGaugeType, {}, p->UsedPercent));
  out.push_back(NewMetricValue("sys.host.process.count", kGaugeType, {}, p->Count));
  return out;
}

// ---- ports and top ----

std::string PortCommand(uint32_t port) {
  return absl::StrCat("ss -tlnua 2>/dev/null|awk '$(NF-1)~/:", port, "$/'|wc -l");
}

CollectResult PortMetrics(std::chrono::milliseconds timeout) {
  const auto ports = core::Ports();
  MetricValueList out;
  for (uint32_t port : *ports) {
    const std::string command = PortCommand(port);
    sys::ShellRun r = sys::RunShell(command, timeout);
    // A command killed at the timeout does not end the pass: whatever it printed is still
    // evaluated. Another failure ends it, and the samples of the ports before it are returned.
    if (r.killed) {
      core::ERRORF("[sys][PortMetrics] exec cmd:%s timeout, killed", command);
    } else if (!r.error.ok()) {
      core::ERRORF("[sys][PortMetrics] exec cmd:%s failed, error:%s", command, r.error);
      return out;
    }
    // The line count ends in a newline, hence the stripping. "2" gives alive 1; "0" or text that
    // is no number gives alive 0.
    auto n = sys::ParseFloat(common::StdView(absl::StripAsciiWhitespace(common::AbslView(r.out))));
    const double listeners = n.ok() ? *n : 0;
    out.push_back(NewMetricValue("sys.host.port.alive", kGaugeType, {absl::StrCat("port=", port)},
                                 listeners != 0 ? 1 : 0));
  }
  return out;
}

CollectResult Top(std::chrono::milliseconds timeout) {
  auto top = sys::Top(timeout);
  if (!top.ok()) {
    core::ERROR("[funcs][Top] get top5 info failed:", top.status());
    return std::nullopt;
  }
  // An empty result is reported as no list, the same as a failure.
  if (top->empty()) return std::nullopt;
  MetricValueList out;
  out.reserve(top->size() * 3);
  for (const sys::TopUsage& u : *top) {
    const std::string tag = absl::StrCat("pid=", u.Pid, ",process=", u.Process, ",user=", u.User);
    out.push_back(NewMetricValue("sys.host.topprocess.cpu.usage", kGaugeType, {tag}, u.Cpu));
    out.push_back(NewMetricValue("sys.host.topprocess.memory.usage", kGaugeType, {tag}, u.Mem));
    out.push_back(NewMetricValue("sys.host.topprocess.open.file", kGaugeType, {tag}, u.File));
  }
  return out;
}

}  // namespace agent::collect
