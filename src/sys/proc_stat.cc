/*
 * Parses /proc/stat text in one pass and logs what went wrong. ParseProcStat goes line by line,
 * handing cpu lines to parseCpuColumns and storing the other counters directly, without logging.
 * CurrentProcStat and ProcStatReader::Read differ in how they get the text: both then send it
 * through parseAndLog, which turns each collected column error into a warning, or report a failed
 * read through logReadFailure.
 */
#include "src/sys/proc_stat.h"

#include <vector>

#include "src/core/log.h"
#include "src/sys/parse.h"

namespace agent::sys {
namespace {

using FieldIt = std::vector<std::string_view>::const_iterator;

// A value that does not parse stores 0 and is not reported, unlike a bad cpu column; it also
// overwrites the value of an earlier line with the same name.
void setStatCounter(uint64_t& field, std::string_view value) {
  auto v = ParseUint(value);
  field = v.ok() ? *v : 0;
}

// The counters of the numeric columns [begin, end) of a cpu line (the name already taken off).
CpuUsage parseCpuColumns(FieldIt begin, FieldIt end, std::vector<absl::Status>* skipped) {
  CpuUsage u;
  // Ordered as the columns stand on the line, since position alone decides which counter a value
  // goes to.
  uint64_t* const columns[] = {&u.User, &u.Nice,    &u.System, &u.Idle, &u.Iowait,
                               &u.Irq,  &u.SoftIrq, &u.Steal,  &u.Guest};
  size_t col = 0;
  // `col` advances past a bad column too, so later values keep their places: "10 x 30" gives User
  // 10, Nice 0, System 30 and Total 40.
  for (FieldIt f = begin; f != end; ++f, ++col) {
    auto v = ParseUint(*f);
    if (!v.ok()) {
      if (skipped != nullptr) skipped->push_back(v.status());
      continue;
    }
    if (col < std::size(columns)) *columns[col] = *v;
    u.Total += *v;
  }
  return u;
}

// The reader's half of the error policy: the text is parsed, and what the parser skipped is
// logged.
ProcStat parseAndLog(std::string_view text) {
  std::vector<absl::Status> skipped;
  ProcStat ps = ParseProcStat(text, &skipped);
  for (const absl::Status& s : skipped) {
    core::WARN("[funcs][parseCpuFields] strconv.ParseUint failed:", s);
  }
  return ps;
}

void logReadFailure(const absl::Status& s) {
  core::ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", s);
}

}  // namespace

CpuUsage ParseCpuFields(std::string_view rest, std::vector<absl::Status>* skipped) {
  std::vector<std::string_view> fields;
  SplitFields(rest, fields);
  return parseCpuColumns(fields.begin(), fields.end(), skipped);
}

ProcStat ParseProcStat(std::string_view text, std::vector<absl::Status>* skipped) {
  ProcStat ps;
  std::vector<std::string_view> fields;
  ForEachLine(text, [&](std::string_view line) {
    SplitFields(line, fields);
    if (fields.size() < 2) return;
    std::string_view first = fields[0];
    if (first.size() > 2 && first.starts_with("cpu")) {
      CpuUsage u = parseCpuColumns(fields.begin() + 1, fields.end(), skipped);
      // The map's transparent comparator allows the lookup by view; a std::string is built just
      // for a new name.
      auto it = ps.Cpus.find(first);
      if (it == ps.Cpus.end()) {
        ps.Cpus.emplace(std::string(first), u);
      } else {
        it->second = u;
      }
    } else if (first == "ctxt") {
      setStatCounter(ps.Ctxt, fields[1]);
    } else if (first == "processes") {
      setStatCounter(ps.Processes, fields[1]);
    } else if (first == "procs_running") {
      setStatCounter(ps.ProcsRunning, fields[1]);
    } else if (first == "procs_blocked") {
      setStatCounter(ps.ProcsBlocked, fields[1]);
    }
  });
  return ps;
}

absl::StatusOr<ProcStat> CurrentProcStat(const FsRoot& root) {
  auto text = common::ToString(root.Path(kProcStat));
  if (!text.ok()) {
    logReadFailure(text.status());
    return text.status();
  }
  return parseAndLog(*text);
}

ProcStatReader::ProcStatReader(const FsRoot& root)
    : root_(root.root()), file_(root.Path(kProcStat)) {}

absl::StatusOr<ProcStat> ProcStatReader::Read() {
  auto text = file_.Read();
  if (!text.ok()) {
    logReadFailure(text.status());
    return text.status();
  }
  return parseAndLog(*text);
}

}  // namespace agent::sys
