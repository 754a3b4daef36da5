/*
 * Turns time points into local-time text. A time is split into whole Unix seconds and nanoseconds,
 * the second is broken down through one per-thread cache, and the strftime result is kept in
 * another. Cached texts hold whole seconds only, so the fraction is appended separately. The
 * caches are thread_local, which is why no lock is taken.
 */
#include "src/common/local_time.h"

#include <time.h>

#include <climits>
#include <cstdio>

namespace agent::common {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// strftime into `out`. A result of 0 bytes is either an empty text or a buffer too small; the
// buffer grows a few times before the text is taken as empty.
void appendStrftime(std::string& out, const std::tm& tm, const char* fmt) {
  char small[128];
  size_t n = std::strftime(small, sizeof small, fmt, &tm);
  // Only a non-empty format is worth retrying with a larger buffer.
  if (n > 0 || *fmt == '\0') {
    out.append(small, n);
    return;
  }
  for (size_t size = 1024; size <= 16384; size *= 4) {
    std::string big(size, '\0');
    n = std::strftime(big.data(), big.size(), fmt, &tm);
    if (n > 0) {
      out.append(big.data(), n);
      return;
    }
  }
}

}  // namespace

UnixTime ToUnixTime(TimePoint t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / kNanosPerSecond;
  int64_t sub = ns % kNanosPerSecond;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ns gives
  // sec 0 and sub -1, corrected to -1 and 999999999.
  if (sub < 0) {
    sub += kNanosPerSecond;
    --sec;
  }
  return UnixTime{sec, static_cast<int32_t>(sub)};
}

const std::tm& LocalTm(int64_t sec) {
  thread_local int64_t cached_sec = LLONG_MIN;
  thread_local std::tm cached_tm{};
  if (sec != cached_sec) {
    time_t tt = static_cast<time_t>(sec);
    // A failed conversion is cached like a good one, as zeroed fields.
    if (localtime_r(&tt, &cached_tm) == nullptr) cached_tm = {};
    cached_sec = sec;
  }
  return cached_tm;
}

void AppendLocalTime(std::string& out, TimePoint t, const char* fmt) {
  struct Text {
    int64_t sec = LLONG_MIN;
    std::string fmt;
    std::string text;
  };
  // Two entries: a thread that alternates between two formats (a date and a header) keeps both.
  thread_local Text texts[2];
  thread_local int next = 0;
  const int64_t sec = ToUnixTime(t).sec;
  for (const Text& e : texts) {
    if (e.sec == sec && e.fmt == fmt) {
      out += e.text;
      return;
    }
  }
  // The slots are overwritten in turn; a hit above does not change whose turn it is.
  Text& e = texts[next];
  next ^= 1;
  e.sec = sec;
  e.fmt = fmt;
  e.text.clear();
  appendStrftime(e.text, LocalTm(sec), fmt);
  out += e.text;
}

std::string FormatLocalTime(TimePoint t, const char* fmt) {
  std::string out;
  AppendLocalTime(out, t, fmt);
  return out;
}

void AppendSecondFraction(std::string& out, TimePoint t) {
  int32_t nsec = ToUnixTime(t).nsec;
  if (nsec == 0) return;
  char digits[16];
  std::snprintf(digits, sizeof digits, ".%09d", static_cast<int>(nsec));
  // The dot and nine digits make 10 characters: 500000000 ns gives ".500000000", cut to ".5". The
  // loop stops before the dot because nsec is not zero here.
  size_t len = 10;
  while (digits[len - 1] == '0') --len;
  out.append(digits, len);
}

std::string FormatRfc3339(TimePoint t) {
  std::string out = FormatLocalTime(t, "%Y-%m-%dT%H:%M:%S");
  AppendSecondFraction(out, t);
  const long offset = LocalTm(ToUnixTime(t).sec).tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  // The sign is taken off first so that it appears once: -12600 s becomes 210 minutes and then
  // "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[8];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  out += zone;
  return out;
}

}  // namespace agent::common
