// Cost per syslog line of the kernel-log watcher's work: picking out the kernel message, then
// testing it against 50 rules (the rule list's compiled set, beside a loop over the rules one by
// one), and the whole handling of a line including the record-file write.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <re2/re2.h>

#include "src/collect/kernel_log.h"
#include "src/core/klog_conf.h"
#include "src/core/log.h"
#include "src/sys/klog_line.h"

namespace {

using namespace agent;

// 50 rules of the kinds a server hands out: literal phrases, alternatives, classes and counts.
std::vector<core::KlogConf> fiftyRules() {
  const char* phrases[] = {
      "EXT4-fs error",
      "XFS \\(\\w+\\): Corruption",
      "I/O error, dev \\w+",
      "Out of memory",
      "oom-kill:",
      "segfault at [0-9a-f]+",
      "soft lockup - CPU#\\d+",
      "hard LOCKUP",
      "blocked for more than \\d+ seconds",
      "Call Trace:",
      "BUG: unable to handle",
      "general protection fault",
      "Kernel panic",
      "MCE: \\[Hardware Error\\]",
      "EDAC \\w+: \\d+ CE",
      "NETDEV WATCHDOG",
      "link is not ready",
      "nf_conntrack: table full",
      "TCP: out of memory",
      "page allocation failure",
      "Buffer I/O error",
      "task \\w+:\\d+ blocked",
      "RIP: 0010:",
      "watchdog: BUG",
      "ata\\d+: hard resetting link",
      "SCSI error",
      "sd \\d+:\\d+:\\d+:\\d+: \\[sd\\w+\\] tag#",
      "mpt\\dsas",
      "nvme\\d+: I/O \\d+ QID \\d+ timeout",
      "md/raid\\d*:",
      "device-mapper: .* error",
      "EXT4-fs warning",
      "JBD2: .*error",
      "Remounting filesystem read-only",
      "Aborting journal",
      "ACPI Error",
      "thermal .* critical",
      "CPU\\d+: Package temperature above threshold",
      "hung_task_timeout_secs",
      "rcu_sched self-detected stall",
      "invalid opcode",
      "kernel BUG at",
      "Memory failure",
      "Uncorrected hardware memory error",
      "bonding: .* link status definitely down",
      "igb .* Reset adapter",
      "mlx5_core .* error",
      "ixgbe .* Detected Tx Unit Hang",
      "usb \\d+-\\d+: device descriptor read",
      "audit: backlog limit exceeded",
  };
  std::vector<core::KlogConf> rules;
  int64_t id = 1;
  for (const char* p : phrases) rules.push_back({id, p, "", "r" + std::to_string(id)}), ++id;
  return rules;
}

// Typical lines: most are kernel lines that match nothing, a few match, some are not the kernel's.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> l = {
      "Mar 13 01:02:03 host kernel: [12345.678901] IPv6: ADDRCONF(NETDEV_CHANGE): eth0: link "
      "becomes ready",
      "Mar  3 01:02:03 host kernel: [12345.678901] e1000e 0000:00:19.0 eth0: NIC Link is Up 1000 "
      "Mbps Full Duplex",
      "Mar 13 01:02:03 host kernel: [12346.000001] audit: type=1400 audit(1700000000.123:456): "
      "apparmor=\"STATUS\"",
      "Mar 13 01:02:03 host kernel: [12347.100000] EXT4-fs error (device sda1): "
      "ext4_find_entry:1455: inode #2",
      "Mar 13 01:02:04 host systemd[1]: Started Session 42 of user root.",
      "Mar 13 01:02:05 host kernel: [12348.200000] usb 1-1: new high-speed USB device number 3 "
      "using xhci_hcd",
      "Mar 13 01:02:06 host kernel: [12349.300000] Out of memory: Killed process 1234 (java) "
      "total-vm:1234kB",
      "Mar 13 01:02:07 host kernel: [12350.400000] device veth1234 entered promiscuous mode",
  };
  return l;
}

void BM_AnalysisKlogString(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    auto m = sys::analysisKlogString(lines()[i++ % lines().size()]);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_AnalysisKlogString);

// Parse and match with the rule list as the watcher uses it (one compiled set per list).
void BM_ParseAndMatch50Rules(benchmark::State& state) {
  core::KlogConfCache rules(fiftyRules());
  size_t i = 0;
  for (auto _ : state) {
    auto m = sys::analysisKlogString(lines()[i++ % lines().size()]);
    if (m) {
      auto r = collect::errorKeywordMatch(*m, rules);
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(BM_ParseAndMatch50Rules);

// The same with each rule's pattern tried in turn (what the set replaces).
void BM_ParseAndMatch50RulesOneByOne(benchmark::State& state) {
  std::vector<std::unique_ptr<RE2>> res;
  for (const auto& r : fiftyRules()) res.push_back(std::make_unique<RE2>(r.Name));
  size_t i = 0;
  for (auto _ : state) {
    auto m = sys::analysisKlogString(lines()[i++ % lines().size()]);
    if (!m) continue;
    for (const auto& re : res) {
      if (RE2::PartialMatch(re2::StringPiece(m->data(), m->size()), *re)) break;
    }
  }
}
BENCHMARK(BM_ParseAndMatch50RulesOneByOne);

// A whole handled line: parse, match, note and the record-file write (open, write, close).
void BM_HandleLine50Rules(benchmark::State& state) {
  core::SetLogLevel("ERROR");
  core::KlogConfHolder holder;
  holder.Store(fiftyRules());
  collect::kernelLogAlarm alarm;
  char dir[] = "/tmp/klog-bench.XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  collect::KlogWatcher::Options o;
  o.logdir = dir;
  o.watchedPath = std::string(dir) + "/messages";
  o.rules = &holder;
  o.alarm = &alarm;
  collect::KlogWatcher w(std::move(o));
  int64_t n = 2;  // never line 1: no file scans
  size_t i = 0;
  for (auto _ : state) {
    w.handleLine(lines()[i++ % lines().size()], n++);
    if (n % 1000 == 0) {
      state.PauseTiming();
      (void)alarm.Drain(*holder.Load());
      state.ResumeTiming();
    }
  }
  ::unlink(w.recordPath().c_str());
  ::rmdir(dir);
}
BENCHMARK(BM_HandleLine50Rules);

}  // namespace

BENCHMARK_MAIN();
