// The plain standard-error logger: lines "2024/01/15 08:03:07 file.cc:42: message". Used before
// the rotating log exists and for start, stop and fatal messages; after start-up standard error
// is "fatal.log", so these lines land there. Thread-safe (one write per line).
#pragma once

#include <string>
#include <string_view>

#include "src/core/log.h"

namespace agent::core {

// Writes one line with the standard-error prefix for the source position file:line.
void StdLogWrite(const char* file, int line, std::string_view message);
// As StdLogWrite, then ends the process with status 1.
[[noreturn]] void StdLogFatal(const char* file, int line, std::string_view message);
// The prefix for the current local time and a source position.
std::string StdLogPrefix(const char* file, int line);

}  // namespace agent::core

// Print-style (operands joined by single blanks) and printf-style forms.
#define STDLOG(...) \
  ::agent::core::StdLogWrite(__FILE__, __LINE__, ::agent::core::log_internal::Sprintln(__VA_ARGS__))
#define STDLOGF(...) \
  ::agent::core::StdLogWrite(__FILE__, __LINE__, ::agent::core::log_internal::Sprintf(__VA_ARGS__))
#define STDFATAL(...) \
  ::agent::core::StdLogFatal(__FILE__, __LINE__, ::agent::core::log_internal::Sprintln(__VA_ARGS__))
