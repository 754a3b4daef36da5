#!/usr/bin/env bash
# The package command: builds the agent's Debian package from a checkout in one command.
#   bash scripts/package.sh           installs what building needs, builds the agent (only the
#                                     programs the package holds) and writes
#                                     <build>/deb/orbis3-agent_<version>_<arch>.deb
#   bash scripts/package.sh --check   also shows the package (dpkg-deb --info / --contents),
#                                     runs lintian (errors fail, warnings are listed) and the
#                                     scratch-root installation test
# BUILD_DIR names the build folder (default: build/); an already built folder is reused, so CI
# packages what its tests ran against without a second build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

check=false
case "${1:-}" in
  "") ;;
  --check) check=true ;;
  *) echo "usage: bash scripts/package.sh [--check]" >&2; exit 2 ;;
esac

tools=(dpkg-dev)
if $check; then tools+=(lintian systemd); fi
bash scripts/install-deps.sh "${tools[@]}"

build=${BUILD_DIR:-$root/build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" -j"$(nproc)" --target agent package-docs

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb="$build/deb/orbis3-agent_${version}_${arch}.deb"
rm -f "$deb"
(cd "$build" && cpack -G DEB --config CPackConfig.cmake > "$build/deb-cpack.log") ||
  { cat "$build/deb-cpack.log" >&2; exit 1; }
[ -f "$deb" ] || { echo "cpack wrote no $deb" >&2; cat "$build/deb-cpack.log" >&2; exit 1; }
echo "package: $deb"
$check || exit 0

echo "== dpkg-deb --info"
dpkg-deb --info "$deb"
echo "== dpkg-deb --contents"
dpkg-deb --contents "$deb"
echo "== lintian (errors fail the check; warnings are listed)"
lintian --fail-on error --display-level '>=warning' "$deb"
echo "== installation in a scratch root"
bash tests/package/install_test.sh "$deb"
