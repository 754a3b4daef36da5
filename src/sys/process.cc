/*
 * Reads facts about single processes and the whole system from the proc tree under a given root.
 * listDir is the directory walk behind Processes, NumFDs and CountThreads, while the Parse
 * functions work on text alone. Process methods load a file from the process's directory and parse
 * it; stat is read anew for each call that needs it, and just the command line is kept. CreateTime
 * combines a process's start ticks with BootTime, whose per-root cache, guarded by a mutex, is
 * shared between callers.
 */
#include "src/sys/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "src/common/clock.h"
#include "src/common/file.h"
#include "src/core/log.h"
#include "src/sys/meminfo.h"
#include "src/sys/parse.h"

namespace agent::sys {
namespace {

// The kernel's fixed unit of the tick counters of /proc/<pid>/stat.
constexpr double kTicksPerSecond = 100;

absl::Status errnoStatus(std::string_view what, const std::string& path, int err) {
  return absl::ErrnoToStatus(err, std::string(what) + " " + path);
}

bool isNumber(const char* s) {
  if (*s == 0) return false;
  for (; *s != 0; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Calls fn(name) for each entry of `dir` other than "." and "..".
template <typename F>
absl::Status listDir(const std::string& dir, F&& fn) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errnoStatus("open", dir, errno);
  // readdir returns null both at the end and on failure, so errno has to be 0 beforehand to tell
  // the two apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    fn(n);
    // fn may have left errno set, as a failed readlink or open does, and that would pass for a
    // readdir failure at the end of the directory.
    errno = 0;
  }
  // Saved first, since closedir may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return errnoStatus("readdirent", dir, err);
  return absl::OkStatus();
}

// A text such as "350.75 1200.10" gives 350.75; later fields are not looked at.
absl::StatusOr<double> parseFirstFloat(std::string_view text) {
  std::vector<std::string_view> f;
  SplitFields(text, f);
  if (f.empty()) return absl::InvalidArgumentError("empty file");
  return ParseFloat(f[0]);
}

}  // namespace

// Fields are counted from the last ")", so a command name such as "a) b" cannot shift them. The
// highest index used is f[19], which is field 22, hence the minimum of 20.
absl::StatusOr<PidStat> ParsePidStat(std::string_view text) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return absl::InvalidArgumentError("malformed stat: no command name");
  }
  std::vector<std::string_view> f;
  SplitFields(text.substr(close + 1), f);
  // f[0] is field 3 (state); field n is f[n - 3].
  if (f.size() < 20) return absl::InvalidArgumentError("malformed stat: too few fields");
  PidStat s;
  s.State = f[0].empty() ? 0 : f[0][0];
  // The bounds are those of int64_t, with 2^63 itself excluded, so the cast below is defined; a
  // fractional part would be cut off.
  auto ppid = ParseFloatIn(f[1], -0x1p63, 0x1p63);
  if (!ppid.ok()) return ppid.status();
  s.Ppid = static_cast<int64_t>(*ppid);
  auto utime = ParseUint(f[11]);
  if (!utime.ok()) return utime.status();
  auto stime = ParseUint(f[12]);
  if (!stime.ok()) return stime.status();
  auto start = ParseUint(f[19]);
  if (!start.ok()) return start.status();
  s.Utime = *utime;
  s.Stime = *stime;
  s.StartTime = *start;
  return s;
}

// "sh\0-c\0" gives "sh" and "-c". Just one trailing NUL is dropped, so empty arguments survive:
// "a\0\0" gives "a" and "", and a lone NUL gives one empty string.
std::vector<std::string> ParseCmdline(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  if (text.back() == '\0') text.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t nul = text.find('\0', start);
    out.emplace_back(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return out;
}

std::string ParseStatusState(std::string_view text) {
  std::string state;
  bool found = false;
  ForEachLine(text, [&](std::string_view line) {
    // ForEachLine has no early exit, so `found` turns the remaining lines into no-ops and the
    // first match wins. "State:\tS (sleeping)" gives "S".
    if (found || !line.starts_with("State:")) return;
    found = true;
    line.remove_prefix(6);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty()) state.assign(1, line.front());
  });
  return state;
}

Process::Process(const FsRoot& root, int32_t pid)
    : root_(root), pid_(pid), dir_(root.Path("proc/" + std::to_string(pid) + "/")) {}

std::string Process::path(std::string_view file) const { return dir_ + std::string(file); }

// Reads the file afresh each time; CpuPercent relies on this to see the counters move.
absl::StatusOr<PidStat> Process::stat() const {
  auto text = common::ToString(path("stat"));
  if (!text.ok()) return text.status();
  return ParsePidStat(*text);
}

absl::StatusOr<std::vector<std::string>> Process::Cmdline() {
  // A failed read leaves cmdline_ unset, so the next call tries again; an empty command line
  // counts as read.
  if (!cmdline_) {
    auto text = common::ToString(path("cmdline"));
    if (!text.ok()) return text.status();
    cmdline_ = ParseCmdline(*text);
  }
  return *cmdline_;
}

absl::StatusOr<int64_t> Process::Ppid() const {
  auto s = stat();
  if (!s.ok()) return s.status();
  return s->Ppid;
}

absl::StatusOr<std::string> Process::Status() const {
  auto text = common::ToString(path("status"));
  if (!text.ok()) return text.status();
  return ParseStatusState(*text);
}

absl::StatusOr<int32_t> Process::NumFDs() const {
  const std::string dir = path("fd");
  int32_t n = 0;
  char target[PATH_MAX];
  std::string link = dir + "/";
  const size_t base = link.size();
  absl::Status s = listDir(dir, [&](const char* name) {
    link.resize(base);
    link += name;
    // Only success matters, so a target cut at the buffer size still counts, while an entry closed
    // since it was listed does not.
    if (::readlink(link.c_str(), target, sizeof target) >= 0) ++n;
  });
  if (!s.ok()) return s;
  return n;
}

absl::StatusOr<int64_t> Process::CreateTime() const {
  auto s = stat();
  if (!s.ok()) return s.status();
  auto boot = BootTime(root_);
  if (!boot.ok()) return boot.status();
  // The integer division drops partial seconds: a boot time of 1000 and 250 ticks give (1000 + 2)
  // * 1000 = 1002000.
  return (*boot + static_cast<int64_t>(s->StartTime / 100)) * 1000;
}

absl::StatusOr<double> Process::CpuSeconds() const {
  auto s = stat();
  if (!s.ok()) return s.status();
  return static_cast<double>(s->Utime + s->Stime) / kTicksPerSecond;
}

absl::StatusOr<uint64_t> Process::Rss() const {
  auto text = common::ToString(path("statm"));
  if (!text.ok()) return text.status();
  std::vector<std::string_view> f;
  SplitFields(*text, f);
  if (f.size() < 2) return absl::InvalidArgumentError("malformed statm: too few fields");
  auto pages = ParseUint(f[1]);
  if (!pages.ok()) return pages.status();
  return *pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

absl::StatusOr<float> Process::MemoryPercent() const {
  auto mem = MemInfo(root_);
  if (!mem.ok()) return mem.status();
  auto rss = Rss();
  if (!rss.ok()) return rss.status();
  // The factor 1024 brings MemTotal to bytes, the unit of Rss: 2048 becomes 2097152, of which an
  // Rss of 524288 is 25 percent.
  const float total = static_cast<float>(mem->MemTotal) * 1024.0F;
  if (total == 0) return absl::InvalidArgumentError("MemTotal is 0");
  return 100.0F * (static_cast<float>(*rss) / total);
}

absl::StatusOr<double> Process::CpuPercent(std::chrono::milliseconds wait) const {
  auto before = CpuSeconds();
  if (!before.ok()) return before.status();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(wait);
  auto after = CpuSeconds();
  if (!after.ok()) return after.status();
  // The measured time is used because sleep_for may last longer than `wait`. A rise from 2.0 to
  // 2.5 CPU seconds within 1 second gives 50; a process busy on several CPUs can exceed 100.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (elapsed <= 0) return 0.0;
  return (*after - *before) / elapsed * 100;
}

absl::StatusOr<std::vector<Process>> Processes(const FsRoot& root) {
  const std::string dir = root.Path("proc");
  std::vector<Process> out;
  std::string sub = dir + "/";
  const size_t base = sub.size();
  absl::Status s = listDir(dir, [&](const char* name) {
    if (!isNumber(name)) return;
    sub.resize(base);
    sub += name;
    // An entry whose directory cannot be opened (the process ended) is not listed.
    int fd = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::close(fd);
    out.emplace_back(root, static_cast<int32_t>(std::strtol(name, nullptr, 10)));
  });
  if (!s.ok()) return s;
  // In pid order, as /proc itself lists them (other trees list in any order).
  std::sort(out.begin(), out.end(),
            [](const Process& a, const Process& b) { return a.Pid() < b.Pid(); });
  return out;
}

bool InContainer(const FsRoot& root) {
  if (common::IsExist(root.Path(".dockerenv"))) return true;
  // A file that cannot be read is passed over, so the answer is false when neither one gives
  // evidence.
  for (std::string_view file : {"proc/1/environ", "proc/1/cgroup"}) {
    auto text = common::ToString(root.Path(file));
    if (!text.ok()) continue;
    if (absl::StrContains(*text, "container=lxc") || absl::StrContains(*text, "container=docker") ||
        absl::StrContains(*text, "/docker") || absl::StrContains(*text, "/lxc")) {
      return true;
    }
  }
  return false;
}

absl::StatusOr<int64_t> BootTime(const FsRoot& root) {
  // Whether the root is a guest, and its btime, are read once per root.
  struct Known {
    bool guest = false;
    int64_t btime = 0;
  };
  static std::mutex mu;
  // Allocated once and not freed, so it stays usable while static objects are destroyed at exit.
  static auto* known = new std::map<std::string, Known>();
  Known k;
  {
    // Held across the file reads, so callers arriving together do not repeat them once a root is
    // cached. The error returns below cache nothing, and the next call tries again.
    std::lock_guard lock(mu);
    auto it = known->find(root.root());
    if (it != known->end()) {
      k = it->second;
    } else {
      k.guest = InContainer(root);
      if (!k.guest) {
        auto text = common::ToString(root.Path(kProcStat));
        if (!text.ok()) return text.status();
        bool found = false;
        std::vector<std::string_view> f;
        ForEachLine(*text, [&](std::string_view line) {
          if (found || !line.starts_with("btime")) return;
          SplitFields(line, f);
          if (f.size() < 2 || f[0] != "btime") return;
          auto v = ParseUint(f[1]);
          if (v.ok()) {
            k.btime = static_cast<int64_t>(*v);
            found = true;
          }
        });
        if (!found) return absl::NotFoundError("btime not found in " + root.Path(kProcStat));
      }
      known->emplace(root.root(), k);
    }
  }
  // For a guest only the flag is cached and the time is worked out on each call: at Unix time
  // 1700000000 an uptime of 350.75 gives 1699999650.
  if (!k.guest) return k.btime;
  auto up = common::ToString(root.Path("proc/uptime"));
  if (!up.ok()) return up.status();
  auto secs = parseFirstFloat(*up);
  if (!secs.ok()) return secs.status();
  return common::NowUnix() - static_cast<int64_t>(*secs);
}

absl::StatusOr<size_t> CountThreads(const FsRoot& root) {
  const std::string dir = root.Path("proc");
  std::vector<std::string> entries;
  absl::Status s = listDir(dir, [&](const char* name) {
    if (name[0] >= '0' && name[0] <= '9') entries.emplace_back(name);
  });
  if (!s.ok()) {
    core::ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return s;
  }
  // A set, so an id met under two entries counts once: tasks 12 and 13 under "12" and task 20
  // under "20" give 3.
  std::unordered_set<std::string> threads;
  for (const std::string& e : entries) {
    const std::string task = dir + "/" + e + "/task";
    s = listDir(task, [&](const char* name) {
      if (name[0] >= '0' && name[0] <= '9') threads.emplace(name);
    });
    // No partial total is returned: one task directory that cannot be listed ends the count.
    if (!s.ok()) {
      core::ERRORF("[sys][ProcessPercentThread] read file %s error", task);
      return s;
    }
  }
  return threads.size();
}

}  // namespace agent::sys
