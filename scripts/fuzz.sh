#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, ASan and UBSan in build-fuzz and runs each one
# over a scratch copy of its seed corpus (fuzz/corpus/<target>) for SECONDS (default 60), then
# prints a table of targets, executions and results. Exits 1 when any target found a crash; the
# inputs that crashed are kept in the folder it prints.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]   one target at a time (FUZZ_JOBS=N runs N at once)
#   scripts/fuzz.sh --ci                    every target for 30 s, two at once (CI)
#
# FUZZ_BUILD_DIR (default build-fuzz) and FUZZ_WORK (default a fresh folder under /tmp) move the
# build and the run's corpus copies, logs and crash files.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=60
jobs=${FUZZ_JOBS:-1}
if [[ "${1:-}" == "--ci" ]]; then
  seconds=30
  jobs=2
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi

mapfile -t all < <(cd fuzz && ls fuzz_*.cc | sed 's/\.cc$//')
targets=("$@")
if ((${#targets[@]} == 0)); then targets=("${all[@]}"); fi

build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DAGENT_FUZZ=ON -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_BENCH=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-2}" --target "${targets[@]}"

work=${FUZZ_WORK:-$(mktemp -d /tmp/agent-fuzz.XXXXXX)}
mkdir -p "$work"

# One run: the corpus copy grows in the scratch folder only; crash, leak, time-out and
# out-of-memory inputs land in crashes/<target>/.
run_one() {
  local t=$1
  local corpus="$work/corpus/$t" out="$work/crashes/$t" dir="$work/run/$t"
  rm -rf "$corpus" "$dir"
  mkdir -p "$corpus" "$out" "$dir"
  if [[ -d "$root/fuzz/corpus/$t" ]]; then cp -r "$root/fuzz/corpus/$t/." "$corpus/"; fi
  local start rc=0
  start=$(date +%s)
  # The working folder is the run's own, so that anything a parser writes stays in it.
  (cd "$dir" && "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=16384 -print_final_stats=1 -artifact_prefix="$out/" "$corpus" \
    >"$work/$t.log" 2>&1) || rc=$?
  echo "$rc $(($(date +%s) - start))" >"$work/$t.rc"
}
export -f run_one
export work root build seconds

start=$(date +%s)
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}
wall=$(($(date +%s) - start))

failed=0
printf '%-24s %14s %10s %8s  %s\n' target executions exec/s seconds result
for t in "${targets[@]}"; do
  read -r rc secs <"$work/$t.rc"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$t.log" | tail -1)
  result=ok
  if [[ "$rc" != 0 ]]; then
    result="CRASH (exit $rc, log $work/$t.log)"
    failed=1
  fi
  printf '%-24s %14s %10s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$secs" "$result"
done
echo "wall time: $wall s; logs and corpus copies in $work"
if ((failed)); then
  echo "crash inputs kept in $work/crashes" >&2
  exit 1
fi
