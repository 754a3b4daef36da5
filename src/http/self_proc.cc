/*
 * Computes the agent's memory, CPU, start time and thread count from /proc, passing read errors to
 * the caller instead of a made-up value.
 */
#include "src/http/self_proc.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "absl/status/status.h"
#include "src/sys/process.h"

namespace agent::http {
namespace {

sys::Process own(const sys::FsRoot& root) {
  return sys::Process(root, static_cast<int32_t>(::getpid()));
}

}  // namespace

absl::StatusOr<int32_t> GetMemUsage(const sys::FsRoot& root) {
  auto rss = own(root).Rss();
  if (!rss.ok()) return rss.status();
  // Bytes to MiB, fraction dropped: 53477376 bytes are 51.
  return static_cast<int32_t>(*rss / 1048576);
}

absl::StatusOr<double> GetCPUPercent(const sys::FsRoot& root, common::TimePoint now) {
  sys::Process p = own(root);
  auto cpu = p.CpuSeconds();
  if (!cpu.ok()) return cpu.status();
  auto created = p.CreateTime();
  if (!created.ok()) return created.status();
  const double nowMs = std::chrono::duration<double, std::milli>(now.time_since_epoch()).count();
  // CreateTime is in milliseconds. With 30 CPU seconds over a span of 600, the result is 5;
  // several busy threads can push it above 100.
  const double span = (nowMs - static_cast<double>(*created)) / 1000;
  // A clock set back could give a zero or negative span.
  if (span <= 0) return 0.0;
  return 100 * *cpu / span;
}

absl::StatusOr<common::TimePoint> GetCreateTime(const sys::FsRoot& root) {
  auto created = own(root).CreateTime();
  if (!created.ok()) return created.status();
  return common::TimePoint(std::chrono::seconds(*created / 1000));
}

absl::StatusOr<int64_t> TaskCount() {
  std::error_code ec;
  int64_t n = 0;
  // The error_code forms do not throw on a read error; ec, checked after the loop, tells a failed
  // read from a finished one.
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  if (ec) return absl::UnavailableError("read /proc/self/task: " + ec.message());
  return n;
}

}  // namespace agent::http
