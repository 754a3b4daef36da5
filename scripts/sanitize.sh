#!/usr/bin/env bash
# The sanitizer run: builds the whole tree (benchmarks aside) with AddressSanitizer and UBSan in
# build-asan/ (ASAN_BUILD_DIR) and runs the whole suite with CTest beside a throw-away ZooKeeper
# on loopback (scripts/ctest-zk.sh). Every sanitizer report of any process the suite starts (test binaries, the agent, the
# local back end) is written to <build>/sanitizer-reports/; a report fails the run, and the
# folder's reports are printed. A UBSan report ends its process with a failing status; the agent
# leak-checks itself before its final fast exit, so whole-process tests leak-check the real agent.
# Extra arguments go to CTest (e.g. -R plugins_).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
build=${ASAN_BUILD_DIR:-$root/build-asan}
# -O1 without full debug information: about half the compile time of the release flags; line
# tables (-g1) keep file:line in the reports' stacks. Assertions stay on.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DAGENT_SANITIZE=address,undefined -DAGENT_BUILD_BENCH=OFF \
  > /dev/null
start=$(date +%s)
cmake --build "$build" -j"$(nproc)"
echo "sanitizer build: $(($(date +%s) - start)) s"

reports=$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"

# Reports go to files named <tool>.<pid> in the reports folder, whatever the process did with its
# standard error. Leaks inside Debian's uninstrumented libraries are suppressed in scripts/lsan.supp.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"

start=$(date +%s)
status=0
bash scripts/ctest-zk.sh "$build" "$@" || status=$?
echo "sanitizer tests: $(($(date +%s) - start)) s"

bash scripts/print-reports.sh "$reports" sanitizer || status=1
exit "$status"
