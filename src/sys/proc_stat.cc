#include "src/sys/proc_stat.h"

#include <vector>

#include "src/common/file.h"
#include "src/core/log.h"
#include "src/sys/parse.h"

namespace agent::sys {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The next white-space separated field of `s`, consumed from it; empty at the end.
std::string_view nextField(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  size_t start = i;
  while (i < s.size() && !isSpace(s[i])) ++i;
  std::string_view f = s.substr(start, i - start);
  s.remove_prefix(i);
  return f;
}

void setStatCounter(uint64_t& field, std::string_view value) {
  auto v = ParseUint(value);
  field = v.ok() ? *v : 0;
}

}  // namespace

CpuUsage ParseCpuFields(std::string_view rest) {
  CpuUsage u;
  uint64_t* const columns[] = {&u.User, &u.Nice,    &u.System, &u.Idle, &u.Iowait,
                               &u.Irq,  &u.SoftIrq, &u.Steal,  &u.Guest};
  size_t col = 0;
  for (std::string_view f = nextField(rest); !f.empty(); f = nextField(rest), ++col) {
    auto v = ParseUint(f);
    if (!v.ok()) {
      core::WARN("[funcs][parseCpuFields] strconv.ParseUint failed:", v.status());
      continue;
    }
    if (col < std::size(columns)) *columns[col] = *v;
    u.Total += *v;
  }
  return u;
}

ProcStat ParseProcStat(std::string_view text) {
  ProcStat ps;
  ForEachLine(text, [&](std::string_view line) {
    std::string_view rest = line;
    std::string_view first = nextField(rest);
    std::string_view probe = rest;
    std::string_view second = nextField(probe);
    if (first.empty() || second.empty()) return;  // fewer than two fields
    if (first.size() > 2 && first.substr(0, 3) == "cpu") {
      CpuUsage u = ParseCpuFields(rest);
      auto it = ps.Cpus.find(first);
      if (it == ps.Cpus.end()) {
        ps.Cpus.emplace(std::string(first), u);
      } else {
        it->second = u;
      }
    } else if (first == "ctxt") {
      setStatCounter(ps.Ctxt, second);
    } else if (first == "processes") {
      setStatCounter(ps.Processes, second);
    } else if (first == "procs_running") {
      setStatCounter(ps.ProcsRunning, second);
    } else if (first == "procs_blocked") {
      setStatCounter(ps.ProcsBlocked, second);
    }
  });
  return ps;
}

absl::StatusOr<ProcStat> CurrentProcStat(const FsRoot& root) {
  auto text = common::ToString(root.Path(kProcStat));
  if (!text.ok()) {
    core::ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", text.status());
    return text.status();
  }
  return ParseProcStat(*text);
}

}  // namespace agent::sys
