# Writes OUT, a header defining the build's commit identifier: the checkout's HEAD as forty hex
# digits, or forty zeros outside a git checkout. Run at every build; the file is only rewritten
# when its text changes, so an unchanged commit rebuilds nothing.
set(COMMIT_ID "0000000000000000000000000000000000000000")
find_program(GIT_EXE git)
if(GIT_EXE)
  execute_process(COMMAND ${GIT_EXE} -C ${SRC} rev-parse --verify HEAD
    OUTPUT_VARIABLE head RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    string(LENGTH "${head}" len)
    if(len EQUAL 40)
      set(COMMIT_ID "${head}")
    endif()
  endif()
endif()
file(CONFIGURE OUTPUT ${OUT}
  CONTENT "// Generated at build time; do not edit.\n#pragma once\n#define AGENT_COMMIT_ID \"${COMMIT_ID}\"\n"
  @ONLY)
