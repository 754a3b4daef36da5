/*
 * Runs `top` once and turns its process rows into records, filling gaps through further shell
 * commands. Top supplies those commands as probes; ParseTopOutput walks the text and, for a usable
 * row, asks for the descriptor count first and for a cut name last.
 */
#include "src/sys/top.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "src/core/log.h"
#include "src/sys/parse.h"
#include "src/sys/shell.h"

namespace agent::sys {

std::string postProcessName(std::string name, uint32_t pid, std::chrono::milliseconds timeout) {
  const std::string command = absl::StrCat("grep 'Name:' /proc/", pid, "/status |awk '{print $2}'");
  ShellRun r = RunShell(command, timeout);
  if (r.killed) {
    core::ERRORF("[sys][postProcessName] exec cmd:%s timeout, killed", command);
    return name;
  }
  if (!r.error.ok()) {
    core::ERRORF("[sys][postProcessName] exec cmd:%s failed, error:%s", command, r.error);
    return name;
  }
  std::string full = absl::StrReplaceAll(r.out, {{"\n", ""}});
  return full.empty() ? name : full;
}

std::vector<TopUsage> ParseTopOutput(std::string_view output, const TopProbes& probes) {
  std::vector<TopUsage> out;
  bool header = false;
  int considered = 0;
  std::vector<std::string_view> f;
  ForEachLine(output, [&](std::string_view line) {
    if (considered >= 5) return;
    if (!header) {
      header = line.find("PID USER") != std::string_view::npos;
      return;
    }
    SplitFields(line, f);
    if (f.size() < 12 || f[11] == "top") return;
    // Counted before the probes and number checks, so a row that fails them uses up its place: if
    // two of five fail, three entries come back.
    ++considered;

    // The pid becomes a 32-bit number before anything is asked about it: the descriptor count's
    // command line gets that number, never the text of top's line.
    auto pidValue = ParseFloatIn(f[0], 0, 0x1p32);
    if (!pidValue.ok()) {
      probes.badNumber(pidValue.status());
      return;
    }
    const auto pid = static_cast<uint32_t>(*pidValue);
    auto count = probes.fdList(std::to_string(pid));
    if (!count.ok()) return;
    const std::string_view trimmed =
        common::StdView(absl::StripAsciiWhitespace(common::AbslView(*count)));
    // Slot 0 is the descriptor count, 1 and 2 are top's CPU and memory columns; the record takes
    // them as 1, 2, 0 because File is its last member. A count of 14 lands in slot 0.
    double nums[3];
    const std::string_view texts[3] = {trimmed, f[8], f[9]};
    for (int i = 0; i < 3; ++i) {
      auto v = ParseFloat(texts[i]);
      if (!v.ok()) {
        probes.badNumber(v.status());
        return;
      }
      nums[i] = *v;
    }
    std::string name(f[11]);
    if (name.ends_with("+")) name = probes.fullName(std::move(name), pid);
    out.push_back(TopUsage{pid, std::move(name), std::string(f[1]), nums[1], nums[2], nums[0]});
  });
  return out;
}

absl::StatusOr<std::vector<TopUsage>> Top(std::chrono::milliseconds timeout) {
  ShellRun r = RunShell(kTopCmd, timeout);
  // A killed run goes on to parsing; if the header had not arrived yet, the result is an empty
  // list, not an error.
  if (r.killed) core::ERRORF("[sys][Top] exec cmd:%s timeout, killed", kTopCmd);
  if (!r.error.ok() && !r.killed) {
    core::ERRORF("[sys][Top] exec cmd:%s failed, error:%s", kTopCmd, r.error);
    return r.error;
  }
  TopProbes probes;
  // The probes capture `timeout` by reference, which holds because ParseTopOutput calls them
  // before Top returns. The limit applies per command: one top run, five counts and five names can
  // take 11 limits.
  probes.fdList = [&](std::string_view pid) -> absl::StatusOr<std::string> {
    const std::string ls = "ls -f /proc/" + std::string(pid) + "/fd/|wc -l";
    ShellRun count = RunShell(ls, timeout);
    if (!count.error.ok()) {
      core::ERRORF("[sys][Top] exec cmd:%s failed, error:%s", ls, count.error);
      return count.error;
    }
    return std::move(count.out);
  };
  probes.fullName = [&](std::string name, uint32_t pid) {
    return postProcessName(std::move(name), pid, timeout);
  };
  probes.badNumber = [](const absl::Status& st) {
    core::ERROR("[sys][top] strconv.ParseFloat failed:", st);
  };
  return ParseTopOutput(r.out, probes);
}

}  // namespace agent::sys
