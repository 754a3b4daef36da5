#!/usr/bin/env bash
# The whole agent tried as a new user and an operator would, over about 14 minutes: the run
# command (scripts/run.sh: ZooKeeper, the local back end, the example plugin, the example
# configuration with `ip` empty), then at set times a configuration reload through /api/reload,
# a two-minute refusal by the transfer service (the back end's SIGUSR1, twice), and ZooKeeper
# stopped for two minutes around the agent's one-off address re-discovery ten minutes after start.
# At the end it checks what arrived at the back end and what the agent logged, prints a summary,
# stops everything it started (by process id) and exits 1 when a check fails:
#   - every value and every request carries the host's address;
#   - no gap in the agent's 10-second alive sample nor in the example plugin's 30-second values
#     from their first to their last arrival (values held through the outage arrive later);
#   - the agent is still running at the end and /api/stats counts nothing lost;
#   - no ERROR line of the log is written twice (the same text) within a minute.
#
#   bench/trial/run.sh [-m MINUTES] [-b BUILD_DIR]
#     -m  length of the run in minutes (default 14; the faults are at fixed minutes 1.5 to 11)
#     -b  build folder (default $BUILD_DIR, else ./build)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

minutes=14
build=${BUILD_DIR:-$root/build}
while getopts "m:b:h" opt; do
  case $opt in
    m) minutes=$OPTARG ;;
    b) build=$OPTARG ;;
    *) sed -n '/^#   bench/,/^#     -b/s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done
[[ $minutes =~ ^[0-9]+$ && $minutes -ge 12 ]] || { echo "-m wants whole minutes, at least 12" >&2; exit 2; }

run=$root/run
out=$(mktemp -d /tmp/agent-trial.XXXXXX)
echo "trial output in $out"
run_pid=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    # TERM, not INT: a command started in the background of a script ignores SIGINT.
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

rm -rf "$run/log" "$run/data"
BUILD_DIR=$build setsid bash scripts/run.sh > "$out/run.out" 2>&1 &
run_pid=$!

wait_for() {  # wait_for PATTERN FILE SECONDS
  for _ in $(seq 1 $(($3 * 10))); do
    grep -q -- "$1" "$2" 2>/dev/null && return 0
    kill -0 "$run_pid" 2>/dev/null || { echo "the run command ended early; see $out/run.out" >&2; exit 1; }
    sleep 0.1
  done
  echo "no '$1' in $2 within $3 s" >&2
  exit 1
}
wait_for "start agent success" "$out/run.out" 900
start=$(date +%s)
backend_pid=$(sed -n "s/.*'kill -USR1 \([0-9]*\)'.*/\1/p" "$out/run.out" | head -1)
agent_pid=$(sed -n 's/^agent running (pid \([0-9]*\)).*/\1/p' "$out/run.out" | head -1)
zk_port=$(cat "$run/zk/port")
port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["http"]["listen_port"])' "$run/etc/cfg.json")
echo "agent $agent_pid, back end $backend_pid, zookeeper port $zk_port, http port $port"

at() {  # at SECONDS_AFTER_START MESSAGE: sleeps until then, then prints the message
  local now
  now=$(date +%s)
  if [ $((start + $1)) -gt "$now" ]; then sleep $((start + $1 - now)); fi
  echo "[trial +$1 s] $2"
}
at 90 "reload"
curl -s -m 10 "http://127.0.0.1:$port/api/reload" > "$out/reload.txt" || true
curl -s -m 10 "http://127.0.0.1:$port/api/config" > "$out/config-after-reload.json" || true
at 150 "transfer service refuses calls"
kill -USR1 "$backend_pid"
at 270 "transfer service accepts calls again"
kill -USR1 "$backend_pid"
at 540 "zookeeper stopped"
bash scripts/zookeeper.sh stop "$run/zk"
at 660 "zookeeper started again"
bash scripts/zookeeper.sh start "$run/zk" "$zk_port" > /dev/null
at $((minutes * 60)) "checks"
alive=0
kill -0 "$agent_pid" 2>/dev/null && alive=1
curl -s -m 10 "http://127.0.0.1:$port/api/stats" > "$out/stats.json" || true
cp "$run/backend.jsonl" "$out/backend.jsonl"
cat "$run"/log/agent*.log > "$out/agent.log" 2>/dev/null || true
cleanup

python3 - "$out" "$alive" << 'PY'
import collections, json, re, sys
out, alive = sys.argv[1], sys.argv[2] == "1"
fails = []
addr = json.load(open(f"{out}/config-after-reload.json")).get("ip", "") if alive else ""
values, requests, empty_ip = [], 0, 0
for line in open(f"{out}/backend.jsonl"):
    r = json.loads(line)
    if r.get("refused") or not r["method"].startswith("/orbis3.Transfer/"):
        continue
    req = r.get("request", {})
    requests += 1
    if not req.get("Ip"):
        empty_ip += 1
    values += req.get("MetricValues", [])
no_host = sum(1 for v in values if not v.get("Endpoint"))
hosts = collections.Counter(v.get("Endpoint", "") for v in values)
print(f"address after reload: {addr!r}; values delivered: {len(values)} in {requests} requests; hosts {dict(hosts)}")
if not addr:
    fails.append("/api/config shows no address after the reload")
if no_host or empty_ip:
    fails.append(f"{no_host} values and {empty_ip} requests without the host's address")

def gaps(metric, tag, period):
    ts = sorted({v["Timestamp"] for v in values if v.get("Metric") == metric and v.get("Tags", "") == tag})
    if len(ts) < 2:
        fails.append(f"{metric} {tag}: {len(ts)} values")
        return
    big = [(a, b) for a, b in zip(ts, ts[1:]) if b - a > period * 1.5 + 2]
    dup = sum(1 for v in values if v.get("Metric") == metric and v.get("Tags", "") == tag) - len(ts)
    print(f"{metric} {tag}: {len(ts)} timestamps over {ts[-1] - ts[0]} s, {len(big)} gaps, {dup} repeated")
    if big:
        fails.append(f"{metric} {tag}: gaps {big[:5]}")
gaps("sys.host.agent.alive", "", 10)
gaps("sys.host.example.plugin", "state=D", 30)
gaps("sys.host.plugin.timeout", "plugin=sys.host.example.plugin", 30)

if not alive:
    fails.append("the agent was not running at the end")
else:
    stats = json.load(open(f"{out}/stats.json"))
    print("stats:", json.dumps(stats)[:600])
    def find(o, key):
        if isinstance(o, dict):
            for k, v in o.items():
                if k == key:
                    yield v
                yield from find(v, key)
        elif isinstance(o, list):
            for v in o:
                yield from find(v, key)
    lost = [v for k in ("lost", "Lost") for v in find(stats, k)]
    if any(isinstance(v, (int, float)) and v > 0 for v in lost):
        fails.append(f"/api/stats counts lost values: {lost}")

errors = [l for l in open(f"{out}/agent.log", errors="replace") if re.match(r"\[[^\]]*\] \[ERROR\]", l)]
by_minute = collections.Counter()
for l in errors:
    m = re.match(r"\[(\d{4}-\d\d-\d\d \d\d:\d\d)", l)
    text = re.sub(r"^\[[^\]]*\] \[[A-Z]+\]\s*", "", l.strip())
    by_minute[(m.group(1) if m else "", text)] += 1
repeated = {k: n for k, n in by_minute.items() if n > 1}
print(f"ERROR lines: {len(errors)} in the log")
for (minute, text), n in sorted(repeated.items())[:10]:
    print(f"  {n}x in {minute}: {text[:160]}")
if repeated:
    fails.append(f"{len(repeated)} ERROR lines written more than once within a minute")
for f in fails:
    print("FAIL:", f)
print("trial", "failed" if fails else "passed")
sys.exit(1 if fails else 0)
PY
