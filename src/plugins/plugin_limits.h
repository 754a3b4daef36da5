// Resource limits of plugin runs: the limits a run's child takes from the configuration, and how
// a run ended by one of them is told from an ordinary failed run.
//
// CPU: each process of the run gets RLIMIT_CPU; the kernel sends SIGXCPU at the soft limit and
// SIGKILL a little later. A run ends by the CPU limit when the script died of SIGXCPU, when the
// shell running it reports a command that died of it (exit status 128 + SIGXCPU), or when it died
// of SIGKILL after using at least its CPU seconds (it ignored SIGXCPU).
// Memory: in a control group of its own the run's memory is capped by the group, whose OOM kill
// the caller reports (`memoryLimitHit`). Without a group each process gets RLIMIT_AS, under which
// an allocation fails instead of killing: the script then fails with the allocator's complaint on
// standard error ("Cannot allocate memory", "memory exhausted", "MemoryError", ...), which is how
// that ending is recognised.
// Open files: RLIMIT_NOFILE; opening past it fails with EMFILE, recognised by its text "Too many
// open files" on standard error of a failed run.
// Only a failed run is ever put down to a limit.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "src/common/cmd.h"
#include "src/core/config.h"

namespace agent::plugins {

enum class LimitEnding { kNone, kCpu, kMemory, kOpenFiles };

// "cpu limit", "memory limit", "open files limit"; "" for kNone.
std::string_view LimitEndingName(LimitEnding e);

// The plugin limits `cfg` sets, a negative setting read as its default (the table's fallback).
core::PluginLimitsConfig EffectivePluginLimits(const core::GlobalConfig& cfg);

// The child limits of a run under `cfg` (0 in a setting: none). `inGroup`: the run has a control
// group of its own that caps its memory, so no address-space limit is set.
common::ChildLimits PluginChildLimits(const core::PluginLimitsConfig& cfg, bool inGroup);

// "cpu 60s, memory 512MiB, open files 1024" ("none" for a limit of 0; memory "in group" when the
// group caps it).
std::string DescribeLimits(const core::PluginLimitsConfig& cfg, bool inGroup);

// What ended a run that was not killed at its time limit: `r` is the wait's result under
// `limits`, `stderrText` what the script wrote on standard error, `memoryLimitHit` whether the
// run's control group met its memory limit.
LimitEnding ClassifyLimitEnding(const common::CmdRunResult& r, const common::ChildLimits& limits,
                                std::string_view stderrText, bool memoryLimitHit);

}  // namespace agent::plugins
