// The kernel-log watcher's second source: the kernel's own log device, read where the system log
// file is missing.
#include <time.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "absl/strings/ascii.h"
#include "src/collect/kernel_log.h"
#include "src/common/file.h"
#include "src/common/log_quote.h"
#include "src/core/log.h"

namespace agent::collect {
namespace {

// KmsgPositionText and ParseKmsgPosition share these two constants, so changing either makes
// positions already recorded unreadable. Sequence 41 of boot "ab" is written as "kmsg seq=41
// boot=ab".
constexpr std::string_view kPositionPrefix = "kmsg seq=";
constexpr std::string_view kBootField = " boot=";

// The record as a system log line would show it, for the debug log: the local wall time of the
// record (the monotonic time stamp moved by the distance between the wall and monotonic clocks
// now), the "kernel:" tag, the time stamp in seconds and the message.
std::string asLogLine(const sys::KmsgRecord& r) {
  struct timespec real, mono;
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  const int64_t nowRealUs = int64_t{real.tv_sec} * 1000000 + real.tv_nsec / 1000;
  const int64_t nowMonoUs = int64_t{mono.tv_sec} * 1000000 + mono.tv_nsec / 1000;
  // With the wall clock at 1000 s and the monotonic clock at 300 s, a record stamped 250 s is
  // dated 1000 - 300 + 250 = 950 s.
  const time_t at =
      static_cast<time_t>((nowRealUs - nowMonoUs + static_cast<int64_t>(r.usec)) / 1000000);
  struct tm tm;
  char date[32] = "";
  if (::localtime_r(&at, &tm) != nullptr) ::strftime(date, sizeof date, "%b %e %H:%M:%S", &tm);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "[%" PRIu64 ".%06" PRIu64 "]", r.usec / 1000000,
                r.usec % 1000000);
  return std::string(date) + " kernel: " + stamp + " " + r.message;
}

}  // namespace

std::string KmsgPositionText(uint64_t seq, std::string_view bootId) {
  return std::string(kPositionPrefix) + std::to_string(seq) + std::string(kBootField) +
         std::string(bootId);
}

std::optional<KmsgPosition> ParseKmsgPosition(std::string_view text) {
  if (text.substr(0, kPositionPrefix.size()) != kPositionPrefix) return std::nullopt;
  text.remove_prefix(kPositionPrefix.size());
  const size_t boot = text.find(kBootField);
  if (boot == std::string_view::npos) return std::nullopt;
  KmsgPosition p;
  const std::string_view seq = text.substr(0, boot);
  const auto [end, ec] = std::from_chars(seq.data(), seq.data() + seq.size(), p.seq);
  // The number must fill the whole text between the prefix and the boot field: an empty text,
  // trailing characters as in "12x" and a value too large for the field are all refused.
  if (seq.empty() || ec != std::errc() || end != seq.data() + seq.size()) return std::nullopt;
  p.bootId = std::string(text.substr(boot + kBootField.size()));
  return p;
}

absl::Status KlogWatcher::followKmsg(std::stop_token st, sys::KmsgReader& reader) {
  // Cleared first so that a failed read leaves an empty id, not one from an earlier call.
  // Positions are then saved with nothing after " boot=" and match a later run that has no id
  // either.
  bootId_.clear();
  if (!opts_.bootIdPath.empty()) {
    if (absl::StatusOr<std::string> id = common::ToString(opts_.bootIdPath); id.ok()) {
      bootId_ = std::string(absl::StripAsciiWhitespace(*id));
    }
  }
  next_.reset();
  absl::StatusOr<std::string> record = readOrWriteData("", 0, recordPath_);
  const std::optional<KmsgPosition> pos =
      record.ok() ? ParseKmsgPosition(*record) : std::optional<KmsgPosition>();
  if (pos && pos->bootId == bootId_) {
    next_ = pos->seq + 1;
    core::INFOF("[sys][CollectKernelLog] kernel log device: resuming after sequence %d\n",
                pos->seq);
  } else if (pos) {
    // A later boot: everything it logged came after the recorded record.
    next_ = 0;
    core::INFOF(
        "[sys][CollectKernelLog] kernel log device: the record is of boot %s, reading every "
        "record held\n",
        common::QuoteForLog(pos->bootId));
  } else {
    int64_t held = 0;
    std::optional<uint64_t> last;
    absl::Status s = reader.ReadHeld([&](const sys::KmsgRecord& r) {
      ++held;
      last = r.seq;
    });
    if (!s.ok()) return s;
    // Without this save, a restart before the next kernel line would again find no position and
    // skip whatever was logged in between. When nothing is held, next_ stays empty and the first
    // record is taken without a gap check.
    if (last) {
      next_ = *last + 1;
      saveKmsgPosition(*last);
    }
    core::INFOF(
        "[sys][CollectKernelLog] kernel log device: no position recorded, %d records already "
        "held passed over\n",
        held);
  }
  return reader.Follow(st, [this](const sys::KmsgRecord& r) { handleKmsgRecord(r); });
}

void KlogWatcher::handleKmsgRecord(const sys::KmsgRecord& record) {
  // With next_ at 42, record 40 is dropped, 42 is handled silently and 45 is handled after a
  // warning of 3 lost.
  if (next_) {
    if (record.seq < *next_) return;  // handled before a restart
    if (record.seq > *next_) {
      core::WARNF(
          "[sys][CollectKernelLog] kernel log records overwritten before they were read: %d "
          "lost\n",
          record.seq - *next_);
    }
  }
  // Moved on before the filter below, so that records it turns away do not look like a gap when
  // the next one arrives.
  next_ = record.seq + 1;
  if (!sys::KmsgKernelLine(record)) return;
  const std::shared_ptr<const core::KlogConfCache> rules = opts_.rules->Load();
  if (std::optional<std::string_view> name = errorKeywordMatch(record.message, *rules)) {
    if (core::LogEnabled(core::kLevelDebug)) {
      core::DEBUGF("[sys][CollectKernelLog] match success update alarm,%s\n",
                   common::QuoteForLog(asLogLine(record)));
    }
    opts_.alarm->appendData(std::string(*name));
  }
  // Saved after the alarm data is appended, so that a stop between the two repeats the record
  // after a restart instead of passing it over.
  saveKmsgPosition(record.seq);
}

void KlogWatcher::saveKmsgPosition(uint64_t seq) {
  absl::StatusOr<std::string> w = readOrWriteData(KmsgPositionText(seq, bootId_), 1, recordPath_);
  // A failed save does not end the following: next_ has already moved on in memory, and a restart
  // resumes from the last position written.
  if (!w.ok()) {
    core::ERRORF("[sys][CollectKernelLog] Save log time failed,error: %v\n", w.status());
  }
}

}  // namespace agent::collect
