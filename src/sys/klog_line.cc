#include "src/sys/klog_line.h"

#include <array>
#include <cstddef>

namespace agent::sys {
namespace {

// Positions read: month 0, day 1 or 2, time 2 or 3, tag 4 or 5, machine time 5 or 6, and the
// field after the machine time.
constexpr size_t kFieldsRead = 8;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// 1..12 for an English three-letter month abbreviation (any letter case), else 0.
int monthNumber(std::string_view m) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (m.size() != 3) return 0;
  const char a = lower(m[0]), b = lower(m[1]), c = lower(m[2]);
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i][0] == a && kMonths[i][1] == b && kMonths[i][2] == c) {
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

// The number of one or two digits that `s` is exactly, or -1.
int smallNumber(std::string_view s) {
  if (s.empty() || s.size() > 2 || !isDigit(s[0])) return -1;
  if (s.size() == 1) return s[0] - '0';
  if (!isDigit(s[1])) return -1;
  return (s[0] - '0') * 10 + (s[1] - '0');
}

// True when `s` holds a bracketed uptime stamp "[<digits>.<digits>]" anywhere.
bool hasUptimeStamp(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '[') continue;
    size_t j = i + 1;
    const size_t intStart = j;
    while (j < s.size() && isDigit(s[j])) ++j;
    if (j == intStart || j >= s.size() || s[j] != '.') continue;
    const size_t fracStart = ++j;
    while (j < s.size() && isDigit(s[j])) ++j;
    if (j == fracStart || j >= s.size() || s[j] != ']') continue;
    return true;
  }
  return false;
}

}  // namespace

bool ValidSyslogDate(std::string_view month, std::string_view day, std::string_view time) {
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int m = monthNumber(month);
  if (m == 0) return false;
  const int d = smallNumber(day);
  if (d < 1 || d > kDays[static_cast<size_t>(m - 1)]) return false;

  const size_t c1 = time.find(':');
  if (c1 == std::string_view::npos) return false;
  const size_t c2 = time.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return false;
  const int h = smallNumber(time.substr(0, c1));
  const std::string_view mm = time.substr(c1 + 1, c2 - c1 - 1);
  const std::string_view ss = time.substr(c2 + 1);
  if (h < 0 || h > 23 || mm.size() != 2 || ss.size() != 2) return false;
  const int mi = smallNumber(mm), se = smallNumber(ss);
  return mi >= 0 && mi <= 59 && se >= 0 && se <= 59;
}

std::optional<std::string_view> analysisKlogString(std::string_view line) {
  // Start offsets of the first fields; a field ends one before the next one's start.
  std::array<size_t, kFieldsRead + 1> start{};
  size_t n = 1;  // fields found so far (a line always has one)
  start[0] = 0;
  for (size_t p = line.find(' '); p != std::string_view::npos && n <= kFieldsRead;
       p = line.find(' ', p + 1)) {
    start[n++] = p + 1;
  }
  // `n` is exact up to kFieldsRead; beyond that the line simply has more fields.
  if (n < 6) return std::nullopt;
  auto field = [&](size_t i) -> std::string_view {
    const size_t end = (i + 1 < n) ? start[i + 1] - 1 : line.size();
    return line.substr(start[i], end - start[i]);
  };

  const bool padded = field(1).empty();
  const size_t shift = padded ? 1 : 0;
  const size_t dayAt = 1 + shift, timeAt = 2 + shift, tagAt = 4 + shift, stampAt = 5 + shift;

  std::string_view tag = field(tagAt);
  if (const size_t colon = tag.find(':'); colon != std::string_view::npos) {
    tag = tag.substr(0, colon);
  }
  if (tag != "kernel") return std::nullopt;
  if (!ValidSyslogDate(field(0), field(dayAt), field(timeAt))) return std::nullopt;
  if (stampAt >= n) return std::nullopt;

  if (hasUptimeStamp(field(stampAt))) {
    if (stampAt + 1 >= n) return line.substr(line.size());  // the stamp is the last field
    return line.substr(start[stampAt + 1]);
  }
  return line.substr(start[stampAt]);
}

}  // namespace agent::sys
