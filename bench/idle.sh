#!/usr/bin/env bash
# Idle cost of the agent beside two common host collectors. Starts on 127.0.0.1 a throw-away
# ZooKeeper, the local back end (registered under the configuration's transfer.ns and
# heartbeat.ns), the agent with the example configuration (etc/cfg.json, changed only where a
# loopback trial must: ZooKeeper address, ip 127.0.0.1, no fixed transfer/heartbeat address, log
# and spill folders in the work folder), Debian's prometheus-node-exporter (scraped here every
# 15 s with curl) and collectd (cpu, memory, load, df, disk, interface every 10 s into CSV files).
# After a warm-up it samples /proc every 5 s for the measured window and prints a table of CPU,
# context switches, threads and memory per process; -o appends the same as Markdown to a file.
# Every process it starts is stopped by its process id on exit, Ctrl-C or error.
#
#   bench/idle.sh [-d SECONDS] [-w SECONDS] [-o FILE] [-b BUILD_DIR] [-k]
#     -d  measured window (default $DURATION, else 300)
#     -w  warm-up after the agent reports its start, before the window (default 15)
#     -o  append the Markdown table to FILE
#     -b  build folder holding src/agent and tools/local_backend/local-backend
#         (default $BUILD_DIR, else ./build)
#     -k  keep the work folder (logs, configuration, samples; also kept after a failure)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
here=$root/bench/idle

die() { echo "$*" >&2; exit 1; }
usage() { sed -n '/^#   bench/,/^#     -k/s/^# \{0,1\}//p' "$0" >&2; exit "${1:-2}"; }
duration=${DURATION:-300}
warmup=15
md=""
build=${BUILD_DIR:-$root/build}
keep=0
while getopts "d:w:o:b:kh" opt; do
  case $opt in
    d) duration=$OPTARG ;;
    w) warmup=$OPTARG ;;
    o) md=$OPTARG ;;
    b) build=$OPTARG ;;
    k) keep=1 ;;
    h) usage 0 ;;
    *) usage ;;
  esac
done
[[ $duration =~ ^[0-9]+$ && $duration -ge 10 ]] || die "-d wants whole seconds, at least 10"
[[ $warmup =~ ^[0-9]+$ ]] || die "-w wants whole seconds"
if [ -n "$md" ]; then
  mkdir -p "$(dirname "$md")"
  md=$(cd "$(dirname "$md")" && pwd)/$(basename "$md")
fi

agent_bin=$build/src/agent
backend_bin=$build/tools/local_backend/local-backend
for b in "$agent_bin" "$backend_bin"; do
  [ -x "$b" ] || die "missing $b; build it first:" \
    "cmake --build $build -j2 --target agent local-backend"
done

# The two peers (and the tools this script uses), from Debian, when absent.
pkgs=()
command -v prometheus-node-exporter > /dev/null || pkgs+=(prometheus-node-exporter)
command -v collectd > /dev/null || [ -x /usr/sbin/collectd ] || pkgs+=(collectd-core)
command -v curl > /dev/null || pkgs+=(curl)
command -v gawk > /dev/null || pkgs+=(gawk)
if [ ${#pkgs[@]} -gt 0 ]; then
  echo "installing ${pkgs[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q > /dev/null
  $sudo apt-get install -y -q --no-install-recommends "${pkgs[@]}" > /dev/null
fi
collectd_bin=$(command -v collectd || echo /usr/sbin/collectd)
hz=$(getconf CLK_TCK)

work=$(mktemp -d /tmp/agent-idle.XXXXXX)
pids=()  # every process started here, stopped in reverse order
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  local i p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[i]}
    kill -0 "$p" 2> /dev/null || continue
    kill "$p" 2> /dev/null || true
    # The agent spills what it holds (at most 5 s) before it ends.
    for _ in $(seq 1 100); do kill -0 "$p" 2> /dev/null || break; sleep 0.1; done
    kill -9 "$p" 2> /dev/null || true
    wait "$p" 2> /dev/null || true
  done
  bash "$root/scripts/zookeeper.sh" stop "$work/zk" || true
  # Kept on request, and after a failure (not after Ctrl-C) for its logs.
  if [ "$keep" = 1 ] || { [ "$rc" -ne 0 ] && [ "$rc" -ne 130 ]; }; then
    echo "work folder kept: $work" >&2
  else
    rm -rf "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Sleeps without holding up the traps.
pause() { sleep "$1" & wait $! || true; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
free_port() {
  python3 - << 'PY' 2> /dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()
PY
}
alive() { kill -0 "$1" 2> /dev/null; }
# Starts a program in a session of its own (Ctrl-C reaches only this script, which stops it) and
# records its pid in $started.
start() {
  local log=$1
  shift
  setsid "$@" > "$log" 2>&1 < /dev/null &
  started=$!
  pids+=("$started")
}

# ZooKeeper and the local back end.
zkport=$(bash scripts/zookeeper.sh start "$work/zk")
echo "zookeeper on 127.0.0.1:$zkport"
mkdir -p "$work/agent/bin" "$work/agent/etc" "$work/collectd"
gawk -v zk="127.0.0.1:$zkport" -v dir="$work/agent" -f "$here/agent-cfg.awk" etc/cfg.json \
  > "$work/agent/etc/cfg.json"
ns_of() {  # the "ns" of a section of the trial configuration
  gawk -v want="$1" '
    /^  "[a-z_]+": *\{/ { section = $1; gsub(/[":]/, "", section) }
    section == want && /"ns":/ { match($0, /"ns": *"[^"]*"/); v = substr($0, RSTART, RLENGTH);
                                 sub(/"ns": *"/, "", v); sub(/"$/, "", v); print v; exit }
  ' "$work/agent/etc/cfg.json"
}
transfer_ns=$(ns_of transfer)
heartbeat_ns=$(ns_of heartbeat)
[ -n "$transfer_ns" ] || die "no transfer.ns in etc/cfg.json"
[ -n "$heartbeat_ns" ] || die "no heartbeat.ns in etc/cfg.json"
start "$work/backend.log" "$backend_bin" --zk "127.0.0.1:$zkport" --register "$transfer_ns" \
  --register "$heartbeat_ns" --out "$work/backend.jsonl" --port-file "$work/backend.port"
backend_pid=$started
for _ in $(seq 1 100); do
  [ -s "$work/backend.port" ] && break
  alive "$backend_pid" || die "local back end did not start; see $work/backend.log"
  pause 0.1
done
[ -s "$work/backend.port" ] || die "local back end gave no port"
echo "local back end on 127.0.0.1:$(cat "$work/backend.port")"

# The agent, from an install-style tree in the work folder.
cp -f "$agent_bin" "$work/agent/bin/agent"
cd "$work/agent"
start "$work/agent/stdout.log" ./bin/agent -c "$work/agent/etc/cfg.json"
agent_pid=$started
cd "$root"
for _ in $(seq 1 600); do
  grep -q "start agent success" "$work/agent/stdout.log" 2> /dev/null && break
  alive "$agent_pid" || die "the agent ended; see $work/agent/stdout.log"
  pause 0.1
done
grep -q "start agent success" "$work/agent/stdout.log" ||
  die "the agent did not report its start within 60 s"
echo "agent running (pid $agent_pid)"

# prometheus-node-exporter on a free loopback port, at its defaults otherwise
# (NODE_EXPORTER_ARGS adds flags).
ne_pid=""
for _ in 1 2 3; do
  neport=$(free_port)
  # shellcheck disable=SC2086
  start "$work/node_exporter.log" prometheus-node-exporter \
    --web.listen-address="127.0.0.1:$neport" ${NODE_EXPORTER_ARGS:-}
  ne_pid=$started
  for _ in $(seq 1 50); do
    curl -sf -o /dev/null --max-time 2 "http://127.0.0.1:$neport/metrics" && break 2
    alive "$ne_pid" || break
    pause 0.1
  done
  kill "$ne_pid" 2> /dev/null || true
  wait "$ne_pid" 2> /dev/null || true
  pids=("${pids[@]:0:${#pids[@]}-1}")
  ne_pid=""
done
[ -n "$ne_pid" ] || die "prometheus-node-exporter did not start; see $work/node_exporter.log"
echo "node_exporter on 127.0.0.1:$neport (pid $ne_pid)"

# collectd in the foreground, with the minimal configuration.
sed "s|@WORK@|$work/collectd|g" "$here/collectd.conf.in" > "$work/collectd/collectd.conf"
"$collectd_bin" -t -C "$work/collectd/collectd.conf"
start "$work/collectd/stdout.log" "$collectd_bin" -f -C "$work/collectd/collectd.conf"
cd_pid=$started
pause 1
alive "$cd_pid" || die "collectd did not start; see $work/collectd/"
echo "collectd running (pid $cd_pid)"

labels=(agent node_exporter collectd)
lpids=("$agent_pid" "$ne_pid" "$cd_pid")
samples=$work/samples.txt
: > "$samples"
scrapes_ok=0
scrapes_failed=0
scrape() {
  if curl -sf -o /dev/null --max-time 10 "http://127.0.0.1:$neport/metrics"; then
    scrapes_ok=$((scrapes_ok + 1))
  else
    scrapes_failed=$((scrapes_failed + 1))
  fi
}
take_samples() {  # INDEX SECONDS
  local i p
  for i in "${!labels[@]}"; do
    p=${lpids[i]}
    gawk -v k="$1" -v t="$2" -v label="${labels[i]}" -v hz="$hz" -f "$here/sample.awk" \
      "/proc/$p/stat" "/proc/$p/status" /proc/"$p"/task/*/comm /proc/"$p"/task/*/stat \
      /proc/"$p"/task/*/status /proc/"$p"/task/*/wchan /proc/"$p"/task/*/schedstat \
      >> "$samples" 2> /dev/null ||
      die "${labels[i]} (pid $p) ended during the run"
  done
}

# Warm-up, scraping as in the window so node_exporter's cost is steady when it starts.
echo "warm-up ${warmup} s, then ${duration} s measured"
start_ms=$(now_ms)
scrape
next_scrape=$((start_ms + 15000))
while [ $(($(now_ms) - start_ms)) -lt $((warmup * 1000)) ]; do
  wait_ms=$((start_ms + warmup * 1000 - $(now_ms)))
  [ $((next_scrape - $(now_ms))) -lt "$wait_ms" ] && wait_ms=$((next_scrape - $(now_ms)))
  [ "$wait_ms" -gt 0 ] && pause "$(printf '%d.%03d' $((wait_ms / 1000)) $((wait_ms % 1000)))"
  if [ "$(now_ms)" -ge "$next_scrape" ]; then scrape; next_scrape=$((next_scrape + 15000)); fi
done

# The window: a sample of each process every 5 s, a scrape every 15 s.
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
scrapes_ok=0
scrapes_failed=0
t0=$(now_ms)
end_ms=$((t0 + duration * 1000))
k=0
take_samples 0 0
next_sample=$((t0 + 5000))
next_scrape=$t0
while :; do
  now=$(now_ms)
  if [ "$now" -ge "$next_scrape" ] && [ "$next_scrape" -lt "$end_ms" ]; then
    scrape
    next_scrape=$((next_scrape + 15000))
  fi
  if [ "$now" -ge "$next_sample" ]; then
    k=$((k + 1))
    take_samples "$k" "$(printf '%d.%03d' $(((now - t0) / 1000)) $(((now - t0) % 1000)))"
    [ "$next_sample" -ge "$end_ms" ] && break
    next_sample=$((next_sample + 5000))
    [ "$next_sample" -gt "$end_ms" ] && next_sample=$end_ms
    if [ $((k % 12)) -eq 0 ]; then echo "  $(((now - t0) / 1000)) s of $duration"; fi
  fi
  target=$next_sample
  [ "$next_scrape" -lt "$target" ] && [ "$next_scrape" -lt "$end_ms" ] && target=$next_scrape
  wait_ms=$((target - $(now_ms)))
  [ "$wait_ms" -gt 0 ] && pause "$(printf '%d.%03d' $((wait_ms / 1000)) $((wait_ms % 1000)))"
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

requests=$(wc -l < "$work/backend.jsonl" 2> /dev/null || echo 0)
updates=$(grep -c '"method":"/orbis3.Transfer/Update"' "$work/backend.jsonl" 2> /dev/null || true)
{
  echo "meta date $(date '+%Y-%m-%d %H:%M')"
  echo "meta warmup $warmup"
  rev=$(git -C "$root" rev-parse --short HEAD 2> /dev/null || echo '?')
  echo "meta host $(nproc) CPUs, Linux $(uname -r), agent $rev"
  echo "meta load_start $load_start"
  echo "meta load_end $load_end"
  echo "meta scrapes $scrapes_ok ok, $scrapes_failed failed"
  echo "meta backend $requests requests ($updates Update)"
  for i in "${!labels[@]}"; do echo "meta pid_${labels[i]} ${lpids[i]}"; done
} >> "$samples"
echo
gawk -v hz="$hz" -v md="$md" -f "$here/report.awk" "$samples"
[ -z "$md" ] || echo "Markdown appended to $md"
