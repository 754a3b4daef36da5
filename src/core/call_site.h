// The place in the source a call was made from, taken as a default argument so that the log can
// tell its call sites apart: std::source_location where the compiler has the builtin the library
// needs for it (g++), otherwise the same from the older builtins (the clang of the fuzz targets).
#pragma once

#if __has_builtin(__builtin_source_location)
#include <source_location>
#endif

namespace agent::core {

#if __has_builtin(__builtin_source_location)
using CallSite = std::source_location;
#else
struct CallSite {
  // The caller's place when used as a default argument.
  static constexpr CallSite current(const char* file = __builtin_FILE(),
                                    unsigned line = __builtin_LINE(),
                                    unsigned column = __builtin_COLUMN()) noexcept {
    return CallSite{file, line, column};
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }

  const char* file_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};
#endif

}  // namespace agent::core
