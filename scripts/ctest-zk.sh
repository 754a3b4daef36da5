#!/usr/bin/env bash
# Runs the suite of one build folder with CTest beside a throw-away ZooKeeper on loopback, and
# stops the server again, also when tests fail or the run is interrupted. Used by the test command
# and the sanitizer run.
#   scripts/ctest-zk.sh BUILD_DIR [CTEST ARGS...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: $0 BUILD_DIR [CTEST ARGS...]}
shift

zkdir=$(mktemp -d /tmp/agent-zk.XXXXXX)
cleanup() { bash "$root/scripts/zookeeper.sh" stop "$zkdir" || true; rm -rf "$zkdir"; }
trap cleanup EXIT
AGENT_ZK_PORT=$(bash "$root/scripts/zookeeper.sh" start "$zkdir")
export AGENT_ZK_PORT AGENT_ZK_DIR="$zkdir" AGENT_ZK_SCRIPT="$root/scripts/zookeeper.sh"
echo "zookeeper on 127.0.0.1:$AGENT_ZK_PORT"

cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
