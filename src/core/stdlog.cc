/*
 * Builds each log line in full, prefix first, then sends it straight to the standard-error
 * descriptor, bypassing stdio; the fatal form does the same before ending the process.
 */
#include "src/core/stdlog.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/common/clock.h"
#include "src/common/leak_check.h"
#include "src/common/local_time.h"

namespace agent::core {

std::string StdLogPrefix(const char* file, int line) {
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  return common::FormatLocalTime(common::Now(), "%Y/%m/%d %H:%M:%S ") + base + ":" +
         std::to_string(line) + ": ";
}

void StdLogWrite(const char* file, int line, std::string_view message) {
  std::string out = StdLogPrefix(file, line);
  out.append(message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  // One write per line keeps lines from concurrent tasks whole.
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    // On an error the rest of the line is dropped, so a broken descriptor cannot make this loop
    // spin.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void StdLogFatal(const char* file, int line, std::string_view message) {
  StdLogWrite(file, line, message);
  // std::_Exit need not flush stdio buffers, so pending stdout text is flushed by hand.
  std::fflush(stdout);
  common::LeakCheckBeforeExit();
  std::_Exit(1);
}

}  // namespace agent::core
