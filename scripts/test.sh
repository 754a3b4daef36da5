#!/usr/bin/env bash
# The test command: installs dependencies, builds, starts a throw-away ZooKeeper on loopback,
# runs the whole suite with CTest and stops the server again, also when tests fail.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
build=${BUILD_DIR:-$root/build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" -j"$(nproc)"

zkdir=$(mktemp -d /tmp/agent-zk.XXXXXX)
cleanup() { bash "$root/scripts/zookeeper.sh" stop "$zkdir" || true; rm -rf "$zkdir"; }
trap cleanup EXIT
AGENT_ZK_PORT=$(bash scripts/zookeeper.sh start "$zkdir")
export AGENT_ZK_PORT AGENT_ZK_DIR="$zkdir" AGENT_ZK_SCRIPT="$root/scripts/zookeeper.sh"
echo "zookeeper on 127.0.0.1:$AGENT_ZK_PORT"

cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
