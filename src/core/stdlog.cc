#include "src/core/stdlog.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/common/clock.h"

namespace agent::core {

std::string StdLogPrefix(const char* file, int line) {
  auto now = std::chrono::system_clock::to_time_t(common::Now());
  struct tm tm;
  localtime_r(&now, &tm);
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf) + base + ":" + std::to_string(line) + ": ";
}

void StdLogWrite(const char* file, int line, std::string_view message) {
  std::string out = StdLogPrefix(file, line);
  out.append(message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  // One write per line keeps lines from concurrent tasks whole.
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void StdLogFatal(const char* file, int line, std::string_view message) {
  StdLogWrite(file, line, message);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace agent::core
