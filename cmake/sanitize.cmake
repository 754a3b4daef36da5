# Sanitizer builds: AGENT_SANITIZE=address,undefined (ASan with UBSan, every UBSan report fatal)
# or AGENT_SANITIZE=thread (TSan). The whole tree, tests and companion programs included, is
# instrumented with g++; the Debian libraries it links are not. The CPU profiler library linked for
# /debug/pprof is not an allocator, so it does not compete with ASan's malloc.
# scripts/sanitize.sh and scripts/tsan.sh configure these builds.
set(AGENT_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")
if(NOT AGENT_SANITIZE)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "AGENT_SANITIZE is set up for g++, not ${CMAKE_CXX_COMPILER_ID}")
endif()
if(AGENT_SANITIZE MATCHES "thread" AND AGENT_SANITIZE MATCHES "address")
  message(FATAL_ERROR "AGENT_SANITIZE: thread and address cannot be combined")
endif()

add_compile_options(-fsanitize=${AGENT_SANITIZE} -fno-omit-frame-pointer)
add_link_options(-fsanitize=${AGENT_SANITIZE})
if(AGENT_SANITIZE MATCHES "undefined")
  # A UBSan report ends the process with a failing status instead of being printed only.
  add_compile_options(-fno-sanitize-recover=undefined)
endif()

if(AGENT_SANITIZE MATCHES "thread")
  # Debian's abseil is not built with TSan: its locks are invisible to it. Every call from this
  # project to an absl::Mutex or absl::CondVar entry point goes through a wrapper that annotates
  # the lock for TSan (cmake/tsan_absl_sync.cc). The symbols carry abseil's inline namespace.
  set(AGENT_TSAN_WRAPPED
    _ZN4absl7debian35Mutex4LockEv
    _ZN4absl7debian35Mutex10ReaderLockEv
    _ZN4absl7debian35Mutex7TryLockEv
    _ZN4absl7debian35Mutex13ReaderTryLockEv
    _ZN4absl7debian35Mutex6UnlockEv
    _ZN4absl7debian35Mutex12ReaderUnlockEv
    _ZN4absl7debian35MutexD1Ev
    _ZN4absl7debian35Mutex8LockWhenERKNS0_9ConditionE
    _ZN4absl7debian35Mutex19LockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE
    _ZN4absl7debian35Mutex5AwaitERKNS0_9ConditionE
    _ZN4absl7debian35Mutex16AwaitWithTimeoutERKNS0_9ConditionENS0_8DurationE
    _ZN4absl7debian35Mutex17AwaitWithDeadlineERKNS0_9ConditionENS0_4TimeE
    _ZN4absl7debian37CondVar4WaitEPNS0_5MutexE
    _ZN4absl7debian37CondVar15WaitWithTimeoutEPNS0_5MutexENS0_8DurationE
    _ZN4absl7debian37CondVar16WaitWithDeadlineEPNS0_5MutexENS0_4TimeE)
  add_library(agent_tsan_absl STATIC ${CMAKE_CURRENT_LIST_DIR}/tsan_absl_sync.cc)
  target_link_libraries(agent_tsan_absl PUBLIC absl::synchronization absl::time)
  foreach(sym ${AGENT_TSAN_WRAPPED})
    add_link_options(-Wl,--wrap=${sym})
  endforeach()
  # Every target defined from here on links the wrappers.
  link_libraries(agent_tsan_absl)
endif()
