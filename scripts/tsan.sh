#!/usr/bin/env bash
# The race check: builds with ThreadSanitizer, in build-tsan/ (TSAN_BUILD_DIR), the test binaries
# that do not link gRPC, and runs them. gRPC, abseil and protobuf are not built with TSan in Debian,
# so binaries that run gRPC would report races inside them that are noise; the build links with
# --as-needed and the script checks that none of these binaries links libgrpc. abseil's locks are
# made visible to TSan by wrappers (cmake/tsan_absl_sync.cc). Reports go to
# <build>/tsan-reports/; any report fails the run and is printed. Suppressions, each with its
# reason, are in scripts/tsan.supp. Extra arguments go to every binary (e.g. --gtest_filter=Cmd*).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
build=${TSAN_BUILD_DIR:-$root/build-tsan}
targets=(common_tests core_tests sys_tests collect_tests)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DAGENT_SANITIZE=thread -DAGENT_BUILD_BENCH=OFF \
  -DCMAKE_EXE_LINKER_FLAGS=-Wl,--as-needed > /dev/null
start=$(date +%s)
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
echo "tsan build: $(($(date +%s) - start)) s"

bins=()
for t in "${targets[@]}"; do
  bin=$(find "$build/tests" -type f -name "$t" -perm -u+x | head -n1)
  [ -n "$bin" ] || { echo "no binary $t in $build" >&2; exit 1; }
  if readelf -d "$bin" | grep -q 'NEEDED.*libgrpc'; then
    echo "$t links gRPC; it does not belong in the TSan run" >&2
    exit 1
  fi
  bins+=("$bin")
done

# TSan maps its shadow memory at fixed addresses; with address space randomisation on, some
# kernels place libraries there. A run without randomisation avoids it where the kernel allows.
norand=()
if setarch "$(uname -m)" -R true 2> /dev/null; then norand=(setarch "$(uname -m)" -R); fi

reports=$build/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="log_path=$reports/tsan:suppressions=$root/scripts/tsan.supp:second_deadlock_stack=1:halt_on_error=0"

start=$(date +%s)
status=0
for bin in "${bins[@]}"; do
  echo "== $(basename "$bin")"
  "${norand[@]}" "$bin" --gtest_brief=1 "$@" || status=$?
done
echo "tsan tests: $(($(date +%s) - start)) s"

bash scripts/print-reports.sh "$reports" TSan || status=1
exit "$status"
