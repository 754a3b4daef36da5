// The profiling pages under /debug/pprof/: a CPU profile in the profiler's own format (read by
// pprof tools), the allocator's statistics, the agent's threads, the command line and symbol
// lookup. Kinds that have no counterpart in this process answer so in plain text.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <gperftools/profiler.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/debugging/symbolize.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "src/common/file.h"
#include "src/http/routes.h"

namespace agent::http {

namespace {

constexpr int kDefaultProfileSeconds = 30;
// A profile holds one request thread for its whole span; longer requests are cut to this.
constexpr int kMaxProfileSeconds = 300;

struct PageInfo {
  const char* name;
  const char* description;
};

constexpr PageInfo kPages[] = {
    {"profile",
     "CPU profile of the agent. Add seconds=N for the span (default 30). Open the result with "
     "google-pprof <agent binary> <file>."},
    {"heap", "Statistics of the memory allocator."},
    {"threads", "The agent's threads with their names, states and CPU times."},
    {"goroutine", "The agent's tasks: its threads (same as threads)."},
    {"cmdline", "The agent's command line, arguments separated by NUL bytes."},
    {"symbol", "Function names of addresses: POST or GET with addresses joined by '+'."},
    {"allocs", "Not available: the allocator keeps no allocation samples."},
    {"block", "Not available: blocking is not profiled in this process."},
    {"mutex", "Not available: lock contention is not profiled in this process."},
    {"threadcreate", "Not available: thread creation is not sampled in this process."},
    {"trace", "Not available: there is no execution tracer in this process."},
};

void index(const httplib::Request&, httplib::Response& res) {
  std::string html =
      "<html><head><title>/debug/pprof/</title></head><body>\n<p>/debug/pprof/</p>\n<ul>\n";
  for (const PageInfo& p : kPages) {
    absl::StrAppend(&html, "<li><a href=\"", p.name, "\">", p.name, "</a>: ", p.description,
                    "</li>\n");
  }
  html += "</ul>\n</body></html>\n";
  res.status = 200;
  res.set_content(std::move(html), "text/html; charset=utf-8");
}

httplib::Server::Handler unavailable(std::string text) {
  return [text = std::move(text)](const httplib::Request&, httplib::Response& res) {
    ReplyText(res, text + "\n");
  };
}

// Only one CPU profile can run in a process at a time.
absl::Mutex gProfileMu;

void profile(const httplib::Request& req, httplib::Response& res) {
  int seconds = 0;
  if (!absl::SimpleAtoi(req.get_param_value("seconds"), &seconds) || seconds <= 0) {
    seconds = kDefaultProfileSeconds;
  }
  seconds = std::min(seconds, kMaxProfileSeconds);
  if (!gProfileMu.TryLock()) {
    ReplyText(res, "a CPU profile is already being taken\n", 409);
    return;
  }
  char path[] = "/tmp/agent-cpu-profile-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) {
    gProfileMu.Unlock();
    ReplyText(res, "cannot create the profile file\n", 500);
    return;
  }
  ::close(fd);
  if (ProfilerStart(path) == 0) {
    ::unlink(path);
    gProfileMu.Unlock();
    ReplyText(res, "cannot start the CPU profiler\n", 500);
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  auto data = common::ToString(path);
  ::unlink(path);
  gProfileMu.Unlock();
  if (!data.ok()) {
    ReplyText(res, std::string(data.status().message()) + "\n", 500);
    return;
  }
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(std::move(*data), "application/octet-stream");
}

void heap(const httplib::Request&, httplib::Response& res) {
  struct mallinfo2 mi = ::mallinfo2();
  std::string out = absl::StrFormat(
      "heap: statistics of the C library allocator\n"
      "in use (bytes): %u\n"
      "  of which in heap arenas: %u\n"
      "  of which in mapped chunks: %u (%u chunks)\n"
      "free in arenas (bytes): %u\n"
      "arena size (bytes): %u\n"
      "releasable at the top (bytes): %u\n\n",
      mi.uordblks + mi.hblkhd, mi.uordblks, mi.hblkhd, mi.hblks, mi.fordblks, mi.arena,
      mi.keepcost);
  char* buf = nullptr;
  size_t len = 0;
  if (FILE* f = ::open_memstream(&buf, &len); f != nullptr) {
    ::malloc_info(0, f);
    std::fclose(f);
    out.append(buf, len);
    std::free(buf);
  }
  ReplyText(res, std::move(out));
}

void threads(const httplib::Request&, httplib::Response& res) {
  const long ticks = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  std::vector<long> tids;
  if (DIR* d = ::opendir("/proc/self/task"); d != nullptr) {
    while (struct dirent* e = ::readdir(d)) {
      long tid = 0;
      if (absl::SimpleAtoi(e->d_name, &tid)) tids.push_back(tid);
    }
    ::closedir(d);
  }
  std::sort(tids.begin(), tids.end());
  std::string rows;
  int count = 0;
  for (long tid : tids) {
    auto stat = common::ToString(absl::StrCat("/proc/self/task/", tid, "/stat"));
    if (!stat.ok()) continue;  // the thread ended meanwhile
    // "tid (name) state ppid ... utime stime ...": the name may hold blanks and parentheses, so
    // it ends at the last ')'.
    size_t open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string name = stat->substr(open + 1, close - open - 1);
    std::vector<std::string> f = absl::StrSplit(stat->substr(close + 1), ' ', absl::SkipEmpty());
    // After the name: state is field 3 of the line, utime 14, stime 15.
    if (f.size() < 13) continue;
    double user = 0, system = 0;
    (void)absl::SimpleAtod(f[11], &user);
    (void)absl::SimpleAtod(f[12], &system);
    absl::StrAppendFormat(&rows, "%-8d %-16s %-5s %10.2f %10.2f\n", tid, name, f[0], user / ticks,
                          system / ticks);
    ++count;
  }
  std::string out = absl::StrFormat("threads: %d\n%-8s %-16s %-5s %10s %10s\n", count, "tid",
                                    "name", "state", "user_s", "system_s");
  ReplyText(res, out + rows);
}

void cmdline(const httplib::Request&, httplib::Response& res) {
  auto text = common::ToString("/proc/self/cmdline");
  std::string out = text.ok() ? *text : std::string();
  // The arguments end with NUL bytes each; the last one is not needed.
  if (!out.empty() && out.back() == '\0') out.pop_back();
  ReplyText(res, std::move(out));
}

// Addresses written in hex (with or without 0x), joined by '+'; the answer has one line per
// address, "0x<addr> <function>", and leaves out addresses without a known function.
void symbol(const httplib::Request& req, httplib::Response& res) {
  std::string list;
  if (req.method == "POST") {
    list = req.body;
  } else if (size_t q = req.target.find('?'); q != std::string::npos) {
    list = req.target.substr(q + 1);
  }
  std::string out;
  bool any = false;
  std::vector<std::string> words = absl::StrSplit(list, absl::ByAnyChar("+ \n"), absl::SkipEmpty());
  for (std::string& word : words) {
    any = true;
    if (absl::StartsWith(word, "0x") || absl::StartsWith(word, "0X")) word.erase(0, 2);
    uint64_t addr = 0;
    if (!absl::SimpleHexAtoi(word, &addr)) continue;
    char name[1024];
    if (absl::Symbolize(reinterpret_cast<void*>(addr), name, sizeof name)) {
      absl::StrAppendFormat(&out, "%#x %s\n", addr, name);
    }
  }
  // Without addresses the page says that it resolves symbols.
  if (!any) out = "num_symbols: 1\n";
  ReplyText(res, std::move(out));
}

}  // namespace

std::vector<Route> PprofRoutes() {
  std::vector<Route> routes = {
      {"GET", "/debug/pprof", index, true},
      {"GET", "/debug/pprof/", index, true},
      Waiting(Route{"GET", "/debug/pprof/profile", profile, true}),
      {"GET", "/debug/pprof/heap", heap, true},
      {"GET", "/debug/pprof/threads", threads, true},
      {"GET", "/debug/pprof/goroutine", threads, true},
      {"GET", "/debug/pprof/cmdline", cmdline, true},
      {"GET", "/debug/pprof/symbol", symbol, true},
      {"POST", "/debug/pprof/symbol", symbol, true},
  };
  for (const PageInfo& p : kPages) {
    if (absl::StartsWith(p.description, "Not available")) {
      routes.push_back(
          {"GET", absl::StrCat("/debug/pprof/", p.name), unavailable(p.description), true});
    }
  }
  return routes;
}

}  // namespace agent::http
