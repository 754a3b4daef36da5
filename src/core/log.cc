// INTERIM: replaced by the rotating log implementation.
#include "src/core/log.h"

#include <charconv>
#include <cstdio>
#include <iostream>

namespace agent::core {

int LevelFromName(std::string_view name) {
  if (name == "DEBUG" || name == "debug") return kLevelDebug;
  if (name == "WARN" || name == "warn") return kLevelWarn;
  if (name == "ERROR" || name == "error") return kLevelError;
  return kLevelInfo;
}
bool LogEnabled(int) { return true; }
void LogMessage(int level, std::string message) {
  std::fprintf(stderr, "%d %s", level, message.c_str());
}
void FlushLog() {}
std::string LogPrefix() { return "agent"; }
void InitLogger(std::string, std::string, std::string, int64_t, std::string) {}
namespace log_internal {
std::string ToText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
}  // namespace log_internal
}  // namespace agent::core
