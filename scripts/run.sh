#!/usr/bin/env bash
# The run command: installs dependencies, builds, starts a throw-away ZooKeeper on 127.0.0.1 and
# runs the agent in the foreground from an install-style tree under run/ (bin/agent, etc/cfg.json,
# log/). Ctrl-C stops the agent and everything this script started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
build=${BUILD_DIR:-$root/build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" -j"$(nproc)" --target agent

run=$root/run
mkdir -p "$run/bin" "$run/etc" "$run/zk"
cp -f "$build/src/agent" "$run/bin/agent"

zkport=$(bash scripts/zookeeper.sh start "$run/zk" "${AGENT_ZK_PORT:-}")
cleanup() {
  [ -n "${agent_pid:-}" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  bash "$root/scripts/zookeeper.sh" stop "$run/zk" || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
echo "zookeeper on 127.0.0.1:$zkport"

# The example configuration, pointed at the local ZooKeeper.
sed -e "s|\"zk\": *\"[^\"]*\"|\"zk\": \"127.0.0.1:$zkport\"|" etc/cfg.json > "$run/etc/cfg.json"

cd "$run"
./bin/agent -c "$run/etc/cfg.json" &
agent_pid=$!
echo "agent running (pid $agent_pid); logs in $run/log; Ctrl-C to stop"
wait "$agent_pid"
