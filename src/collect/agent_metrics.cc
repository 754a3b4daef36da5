/*
 * Measures the agent and its updater and wraps the readings, plus a few checks of the agent's
 * surroundings, into lists of gauges. CPU use has to be watched over a span of time, so
 * UpdateProcessStat does that and stores the result under the process id, while AgentMetrics only
 * looks up the stored value and reads memory on the spot. Both find the updater through getPid,
 * and the CPU value is found only if the sampler has already stored one for the same id. CheckAddr
 * and the spill directory's size are read anew at each call.
 */
#include "src/collect/agent_metrics.h"

#include <curl/curl.h>
#include <unistd.h>

#include <mutex>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "src/collect/process.h"
#include "src/common/cmd.h"
#include "src/common/file.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/core/transfer_stats.h"
#include "src/sys/process.h"

namespace agent::collect {
namespace {

int32_t ownPid() { return static_cast<int32_t>(::getpid()); }

// The id in pgrep's text, or 0 when it does not parse.
int32_t parsePid(const std::string& text) {
  int32_t id = 0;
  // Text that is no number, or one beyond the 32-bit range, ends as 0 instead of as an error.
  if (!absl::SimpleAtoi(text, &id)) return 0;
  return id;
}

MetricValuePtr gauge(std::string_view metric, double value) {
  return NewMetricValue(metric, kGaugeType, std::initializer_list<std::string_view>{}, value);
}

// Discards the body: the answer has arrived, nothing of it is needed.
size_t discardBody(char*, size_t, size_t, void*) { return 0; }

}  // namespace

// The two measurements run one after the other, so with the default wait of 1 s a call can take
// about 2 s, plus the time pgrep needs; call it from a thread that may block that long.
void UpdateProcessStat(std::chrono::milliseconds wait) {
  const int32_t own = ownPid();
  double percent = GetPIDCPUPercent(own, sys::FsRoot(), wait);
  addProcessStat(own, percent < 0 ? 0 : percent);
  auto pid = getPid();
  // With no updater, or several, nothing is stored for it; the agent's own value is already in
  // place by then.
  if (!pid.ok()) return;
  const int32_t id = parsePid(*pid);
  addProcessStat(id, GetPIDCPUPercent(id, sys::FsRoot(), wait));
}

absl::StatusOr<std::string> getPid(std::chrono::milliseconds timeout) {
  common::Cmd cmd("pgrep", {"-f", kAgentUpdatePattern});
  std::string out;
  if (cmd.Start().ok()) {
    // A lookup stopped by the time limit may have printed only some of its ids, so its output is
    // dropped and the call ends as "process not exist".
    common::CmdRunResult r = common::CmdRunWithTimeout(cmd, timeout, 0);
    // pgrep ends with status 1 when nothing matches; its (empty) output still counts.
    if (!r.killed) out = cmd.Stdout();
  }
  // The strip must come before the newline test: "4321\n" becomes "4321" and passes, while
  // "4321\n4400\n" keeps its inner line feed and is reported as several processes.
  out = std::string(absl::StripAsciiWhitespace(out));
  if (out.empty()) return absl::NotFoundError("process not exist");
  if (out.find('\n') != std::string::npos) return absl::FailedPreconditionError("multiple process");
  return out;
}

absl::StatusOr<int64_t> GetMemUsage(int32_t pid, const sys::FsRoot& root) {
  auto rss = sys::Process(root, pid).Rss();
  if (!rss.ok()) return rss.status();
  // 157286400 bytes give 150; anything under 1048576 bytes gives 0.
  return static_cast<int64_t>(*rss >> 20);
}

bool CheckAddr(const std::string& url, std::chrono::milliseconds timeout) {
  static std::once_flag once;
  // libcurl's global setup has to be finished before a handle is made; call_once makes threads
  // that arrive together wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (h == nullptr) return false;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // curl_easy_setopt is variadic and reads a long here, hence the cast. The limit spans the whole
  // transfer, redirects included, and 0 would mean no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // The verdict is that of the last hop: a redirect whose target cannot be reached ends with
  // another error code and counts as no answer.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  const CURLcode res = curl_easy_perform(h);
  long status = 0;
  // Has to be read before the cleanup frees the handle. The code stays 0 when no response arrived,
  // so a 404 or 500 still counts as an answer.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // Refusing the body ends the transfer with a write error once the answer's head has come.
  return (res == CURLE_OK || res == CURLE_WRITE_ERROR) && status > 0;
}

CollectResult AgentMetrics(core::SteadyCondition& updaterMissing) {
  const int32_t own = ownPid();
  double cpu = 0;
  if (auto v = getProcessStat(own); v.ok()) {
    cpu = *v;
  } else {
    core::ERROR("[funcs][AgentMetrics] get agent cpu by pid failed:", v.status());
  }
  const int64_t mem = GetMemUsage(own).value_or(0);

  MetricValueList out;
  out.push_back(gauge("sys.host.agent.alive", 1));
  out.push_back(gauge("sys.host.agent.cpu.usage", cpu));
  out.push_back(gauge("sys.host.agent.memory.used", static_cast<double>(mem)));

  auto pid = getPid();
  if (!pid.ok()) {
    if (updaterMissing.Begins(pid.status().message())) {
      core::ERROR("[funcs][AgentMetrics] get agent update pid failed:", pid.status());
    }
    // The three gauges of the agent itself are still sent; only the updater's two are left out.
    return out;
  }
  // Ends the noted condition, so that the next loss of the updater is logged again.
  updaterMissing.Clear();
  const int32_t id = parsePid(*pid);
  double ucpu = 0;
  if (auto v = getProcessStat(id); v.ok()) {
    ucpu = *v;
  } else {
    core::ERROR("[funcs][AgentMetrics] get agent update cpu by pid failed:", v.status());
  }
  const int64_t umem = GetMemUsage(id).value_or(0);
  out.push_back(gauge("sys.host.agentupdate.cpu.usage", ucpu));
  out.push_back(gauge("sys.host.agentupdate.memory.used", static_cast<double>(umem)));
  return out;
}

CollectResult AgentAddrResolution() {
  const bool answered = CheckAddr(core::Config()->Plugin.wget);
  MetricValueList out;
  out.push_back(gauge("sys.host.agent.addr.resolution", answered ? 0 : 1));
  return out;
}

CollectResult AgentRetry() {
  MetricValueList out;
  // The counters are read, not reset, so the gauges carry running totals; the two loads are
  // separate and need not show the same moment.
  out.push_back(gauge("sys.host.agent.retry", static_cast<double>(core::TransferRetryNum.load())));
  out.push_back(
      gauge("sys.host.agent.gray.retry", static_cast<double>(core::TransferGrayRetryNum.load())));
  return out;
}

CollectResult FilledDataMetrics() {
  const std::string dir = core::Config()->resend.datadir;
  double value = 0;
  // A missing directory is a known zero and is sent as such, unlike a failed reading below.
  if (common::IsExist(dir)) {
    // Read natively: the folder's name never reaches a command line.
    auto bytes = common::RegularFileBytes(dir);
    if (!bytes.ok()) {
      // A size that cannot be taken is no size: nothing is sent rather than a 0.
      core::ERROR("[funcs][ProcessMetrics] strconv.ParseFloat failed:", bytes.status());
      return std::nullopt;
    }
    // 3670016 bytes (3.5 MiB) are sent as 3.
    value = static_cast<double>(*bytes >> 20);
  }
  MetricValueList out;
  out.push_back(gauge("sys.host.filled.data.volume", value));
  return out;
}

}  // namespace agent::collect
