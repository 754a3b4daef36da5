// The log's level functions under macros of the same names. This file is built with -DDEBUG
// -DERROR=1 (see CMakeLists.txt), as a debug build flag or a system header may define them, and
// defines function-like INFO and WARN macros itself: the log's headers must compile under them,
// leave them as they were, and the functions must stay callable and log.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if !defined(DEBUG) || ERROR != 1
#error "build this file with -DDEBUG -DERROR=1"
#endif
#define INFO(...) function_like_info_macro
#define WARN(...) function_like_warn_macro

#include "src/core/log.h"
#include "src/core/log_logger.h"
#include "src/core/stdlog.h"
#include "tests/support/log_capture.h"

#if DEBUG != 1 || ERROR != 1 || !defined(INFO) || !defined(WARN)
#error "the log's headers changed the macros in force"
#endif

namespace agent::core {
namespace {

using ::testing::HasSubstr;

TEST(LogMacroGuardTest, LevelFunctionsCompileAndLogUnderLevelMacros) {
  agent::testing::LogCapture log;

  // A parenthesised name is not a call of a function-like macro.
  (INFO)("[t] info", 1);
  (core::WARN)("[t] warn", 2);
  DEBUGF("[t] debugf %d", 3);
  ERRORF("[t] errorf %d", 4);
  // Object-like macros are set aside around the call.
#pragma push_macro("DEBUG")
#pragma push_macro("ERROR")
#undef DEBUG
#undef ERROR
  DEBUG("[t] debug", 5);
  ERROR("[t] error", 6);
#pragma pop_macro("ERROR")
#pragma pop_macro("DEBUG")
  static_assert(DEBUG == 1 && ERROR == 1, "the build's macros are in force again");

  std::string text = log.Text();
  for (const char* want :
       {"[INFO][t] info 1\n", "[WARN][t] warn 2\n", "[DEBUG][t] debugf 3\n",
        "[ERROR][t] errorf 4\n", "[DEBUG][t] debug 5\n", "[ERROR][t] error 6\n"}) {
    EXPECT_THAT(text, HasSubstr(want));
  }
}

}  // namespace
}  // namespace agent::core
