/*
 * Turns configured plugin limits into limits for a child process, and afterwards judges from the
 * child's result whether one of them ended the run. Settings go through EffectivePluginLimits
 * first, then PluginChildLimits converts them to the units the child uses. ClassifyLimitEnding
 * must be given those same child limits, since a limit of 0 there switches off the matching test.
 */
#include "src/plugins/plugin_limits.h"

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>

#include "absl/strings/ascii.h"

namespace agent::plugins {
namespace {

// The largest memory setting (MiB) whose byte count fits the limit's 64 bits.
constexpr int64_t kMaxMemoryMiB = INT64_MAX >> 20;

// What allocators and runtimes print when an allocation fails (matched ignoring case): the C
// library's ENOMEM text, gnulib's xalloc_die, bash's xmalloc, Python, C++ and the usual wording.
constexpr std::string_view kMemoryTexts[] = {
    "cannot allocate", "memory exhausted", "memoryerror", "bad_alloc", "out of memory",
};
constexpr std::string_view kOpenFilesText = "too many open files";

// Whether `lowered` (a lower-case text) contains `what` (lower case).
bool mentions(const std::string& lowered, std::string_view what) {
  return lowered.find(what) != std::string::npos;
}

// The setting `name` as its users act on it.
int64_t effective(const core::GlobalConfig& cfg, std::string_view name, int64_t stored) {
  const core::ConfigField* f = core::FindConfigField(name);
  return f != nullptr ? std::get<int64_t>(f->Effective(cfg)) : stored;
}

}  // namespace

core::PluginLimitsConfig EffectivePluginLimits(const core::GlobalConfig& cfg) {
  const core::PluginLimitsConfig& l = cfg.Plugin.limits;
  return {effective(cfg, "plugin.limits.cpu_seconds", l.cpu_seconds),
          effective(cfg, "plugin.limits.memory", l.memory),
          effective(cfg, "plugin.limits.open_files", l.open_files)};
}

std::string_view LimitEndingName(LimitEnding e) {
  switch (e) {
    case LimitEnding::kCpu:
      return "cpu limit";
    case LimitEnding::kMemory:
      return "memory limit";
    case LimitEnding::kOpenFiles:
      return "open files limit";
    case LimitEnding::kNone:
      break;
  }
  return "";
}

common::ChildLimits PluginChildLimits(const core::PluginLimitsConfig& cfg, bool inGroup) {
  common::ChildLimits l;
  l.cpu_seconds = std::max<int64_t>(cfg.cpu_seconds, 0);
  // MiB become bytes by shifting: 512 gives 536870912. The cap before the shift keeps a huge
  // setting from overflowing. In a group address_space is not set here, which also turns off the
  // memory text search in ClassifyLimitEnding.
  if (!inGroup && cfg.memory > 0) l.address_space = std::min(cfg.memory, kMaxMemoryMiB) << 20;
  l.open_files = std::max<int64_t>(cfg.open_files, 0);
  return l;
}

std::string DescribeLimits(const core::PluginLimitsConfig& cfg, bool inGroup) {
  auto or_none = [](int64_t v, std::string_view unit) {
    return v > 0 ? std::to_string(v) + std::string(unit) : std::string("none");
  };
  std::string memory = or_none(cfg.memory, "MiB");
  if (inGroup && cfg.memory > 0) absl::StrAppend(&memory, " in group");
  return absl::StrCat("cpu ", or_none(cfg.cpu_seconds, "s"), ", memory ", memory, ", open files ",
                      or_none(cfg.open_files, ""));
}

LimitEnding ClassifyLimitEnding(const common::CmdRunResult& r, const common::ChildLimits& limits,
                                std::string_view stderrText, bool memoryLimitHit) {
  // A successful run may still have printed one of the texts, and a run marked killed has its own
  // cause, so neither is examined.
  if (r.error.ok() || r.killed) return LimitEnding::kNone;
  if (memoryLimitHit) return LimitEnding::kMemory;
  if (limits.cpu_seconds > 0) {
    // SIGKILL can come from elsewhere, so it counts only when the CPU time is used up: with a
    // limit of 60, a kill after 59 seconds is not a CPU ending.
    const bool pastCpu = r.cpu >= std::chrono::seconds(limits.cpu_seconds);
    if (r.signal == SIGXCPU || r.exit_code == 128 + SIGXCPU || (r.signal == SIGKILL && pastCpu)) {
      return LimitEnding::kCpu;
    }
  }
  // The texts are weaker evidence than signals and are therefore tried last, each only if its
  // limit was set.
  const std::string lowered = absl::AsciiStrToLower(std::string(stderrText));
  if (limits.address_space > 0) {
    for (std::string_view t : kMemoryTexts) {
      if (mentions(lowered, t)) return LimitEnding::kMemory;
    }
  }
  if (limits.open_files > 0 && mentions(lowered, kOpenFilesText)) {
    return LimitEnding::kOpenFiles;
  }
  return LimitEnding::kNone;
}

}  // namespace agent::plugins
