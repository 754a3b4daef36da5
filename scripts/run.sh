#!/usr/bin/env bash
# The run command: the agent's whole main job on one machine. Installs dependencies, builds the
# agent and the local back end, starts on 127.0.0.1 a throw-away ZooKeeper and the local back end
# registered under the example configuration's transfer.ns and heartbeat.ns, and runs the agent
# from an install-style tree under run/ (bin/, etc/cfg.json, log/, data/) with transfer.addr empty,
# so that it finds the transfer service only through ZooKeeper. Every request reaching the back end
# is summarised on the terminal and kept as a JSON line in run/backend.jsonl.
# The back end answers the heartbeat calls from run/hbs.json, which lists one example numeric
# plugin (scripts/run/plugins/proc_states.sh, served for download from run/served/); the agent's
# plugin directory run/plugins/ starts empty, so the agent downloads the script, checks its MD5
# sum and runs it. Edit run/hbs.json while it runs to change the plugin list.
# Ctrl-C (or any exit) stops the agent, the back end and ZooKeeper, each by its process id.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
build=${BUILD_DIR:-$root/build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" -j"$(nproc)" --target agent local-backend

run=$root/run
mkdir -p "$run/bin" "$run/etc" "$run/zk" "$run/log"
# The files the back end serves for download, and the agent's plugin directory, empty at start.
rm -rf "$run/served" "$run/plugins"
mkdir -p "$run/served" "$run/plugins"
cp -f scripts/run/plugins/* "$run/served/"
chmod 0755 "$run/served"/*
cp -f "$build/src/agent" "$run/bin/agent"
cp -f "$build/tools/local_backend/local-backend" "$run/bin/local-backend"

agent_pid=""
backend_pid=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  if [ -n "$backend_pid" ] && kill -0 "$backend_pid" 2>/dev/null; then
    kill "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
  bash "$root/scripts/zookeeper.sh" stop "$run/zk" || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

zkport=$(bash scripts/zookeeper.sh start "$run/zk" "${AGENT_ZK_PORT:-}")
echo "zookeeper on 127.0.0.1:$zkport"

# The example configuration, pointed at the local ZooKeeper, with no fixed transfer address.
awk -v zk="127.0.0.1:$zkport" -v plugins="$run/plugins/" '
  /^  "[a-z]+": *\{/ { section = $1; gsub(/[":]/, "", section) }
  /^  "zk":/ { sub(/"zk": *"[^"]*"/, "\"zk\": \"" zk "\"") }
  section == "transfer" && /"addr":/ { sub(/"addr": *"[^"]*"/, "\"addr\": \"\"") }
  section == "plugin" && /"dir":/ { sub(/"dir": *"[^"]*"/, "\"dir\": \"" plugins "\"") }
  { print }
' etc/cfg.json > "$run/etc/cfg.json"
ns_of() {  # the "ns" of a section of the run configuration
  awk -v want="$1" '
    /^  "[a-z]+": *\{/ { section = $1; gsub(/[":]/, "", section) }
    section == want && /"ns":/ { match($0, /"ns": *"[^"]*"/); v = substr($0, RSTART, RLENGTH);
                                 sub(/"ns": *"/, "", v); sub(/"$/, "", v); print v; exit }
  ' "$run/etc/cfg.json"
}
transfer_ns=$(ns_of transfer)
heartbeat_ns=$(ns_of heartbeat)
[ -n "$transfer_ns" ] && [ -n "$heartbeat_ns" ] || { echo "no transfer.ns/heartbeat.ns in etc/cfg.json" >&2; exit 1; }

# The heartbeat answers: no plugin until the download prefix is known (written below).
echo '{"MonitorItems": []}' > "$run/hbs.json"
rm -f "$run/backend.port" "$run/plugins.url"
# Each run starts a fresh request record; the previous run's stays beside it.
if [ -f "$run/backend.jsonl" ]; then mv -f "$run/backend.jsonl" "$run/backend.previous.jsonl"; fi
"$run/bin/local-backend" --zk "127.0.0.1:$zkport" --register "$transfer_ns" \
  --register "$heartbeat_ns" --out "$run/backend.jsonl" --port-file "$run/backend.port" \
  --hbs-file "$run/hbs.json" --plugin-dir "$run/served" --plugin-url-file "$run/plugins.url" \
  --summary &
backend_pid=$!
for _ in $(seq 1 100); do
  [ -s "$run/backend.port" ] && [ -s "$run/plugins.url" ] && break
  kill -0 "$backend_pid" 2>/dev/null || { echo "local back end did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$run/plugins.url" ] || { echo "local back end did not start" >&2; exit 1; }
plugins_url=$(cat "$run/plugins.url")
echo "local back end on 127.0.0.1:$(cat "$run/backend.port"), registered under $transfer_ns and $heartbeat_ns"
echo "plugin files of $run/served served on $plugins_url"

# The example plugin's item; the back end reads the file again at its next heartbeat call.
md5=$(md5sum "$run/served/proc_states.sh" | cut -d' ' -f1)
cat > "$run/hbs.json.tmp" <<EOF
{
  "MonitorItems": [
    {
      "Id": 1,
      "Frequency": 30,
      "ScriptName": "proc_states.sh",
      "ScriptMD5": "$md5",
      "MetricName": "sys.host.example.plugin",
      "ReportType": 0,
      "ScriptTimeout": 10,
      "DownloadDomainName": "$plugins_url"
    }
  ],
  "MonitorProcesses": [],
  "MonitorPorts": [],
  "KlogConfs": []
}
EOF
mv -f "$run/hbs.json.tmp" "$run/hbs.json"

cd "$run"
./bin/agent -c "$run/etc/cfg.json" &
agent_pid=$!
echo "agent running (pid $agent_pid); logs in $run/log; requests in $run/backend.jsonl"
echo "samples arrive within about a minute, the example plugin's within about two (heartbeat"
echo "answers in $run/hbs.json); 'kill -USR1 $backend_pid' makes the back end refuse"
echo "calls (and again to accept them); Ctrl-C stops everything"
wait "$agent_pid"
