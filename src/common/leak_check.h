// Leak checking at the process's own fast exits in AddressSanitizer builds. The agent ends with
// std::_Exit (its tasks are abandoned, not joined), which skips the leak check the sanitizer runs
// at a normal exit; calling LeakCheckBeforeExit() just before keeps every whole-process run of the
// real agent leak-checked. A leak found ends the process there with the sanitizer's failing exit
// status, so the test that ran the agent sees it. In other builds the call does nothing.
#pragma once

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define AGENT_LEAK_CHECK_AT_EXIT 1
#endif

namespace agent::common {

inline void LeakCheckBeforeExit() {
#ifdef AGENT_LEAK_CHECK_AT_EXIT
  __lsan_do_leak_check();
#endif
}

}  // namespace agent::common
