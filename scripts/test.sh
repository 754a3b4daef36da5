#!/usr/bin/env bash
# The test command: installs dependencies, builds, and runs the whole suite with CTest beside a
# throw-away ZooKeeper on loopback (scripts/ctest-zk.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
build=${BUILD_DIR:-$root/build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" -j"$(nproc)"

bash scripts/ctest-zk.sh "$build" "$@"
