#!/usr/bin/env bash
# Installs a built orbis3-agent package into a scratch root with dpkg and checks what an operator
# relies on: the files and directories land under /opt/agent, the installed program prints its
# version and accepts its own configuration, the unit passes systemd-analyze verify (where it is
# available), an upgrade keeps an edited cfg.json, remove keeps logs and spill files and purge
# removes them. Nothing is started: the maintainer scripts run outside a chroot with DPKG_ROOT set,
# and they touch no service then.
#   bash tests/package/install_test.sh build/deb/orbis3-agent_<version>_<arch>.deb
set -euo pipefail

deb=$(realpath "$1")
work=$(mktemp -d /tmp/agent-pkg-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"

fail() { echo "FAIL: $*" >&2; exit 1; }
# dpkg on the scratch root: dependencies are the host's business, scripts run without chroot.
pkg() {
  dpkg --root="$root" --force-depends --force-script-chrootless --force-unsafe-io \
    --no-triggers "$@" < /dev/null > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; return 1; }
}
status_field() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f="\${$1}" orbis3-agent; }

version=$(dpkg-deb -f "$deb" Version)
name=$(dpkg-deb -f "$deb" Package)
[ "$name" = orbis3-agent ] || fail "package name $name"
depends=$(dpkg-deb -f "$deb" Depends)
for d in procps iproute2 gawk coreutils libc6; do
  grep -qE "(^|, )$d( |,|$)" <<< "$depends" || fail "Depends lacks $d: $depends"
done

pkg -i "$deb"
agent=$root/opt/agent/bin/agent
for d in bin etc plugins log data/resend data/resendgray; do
  [ -d "$root/opt/agent/$d" ] || fail "no /opt/agent/$d"
done
[ -f "$root/lib/systemd/system/orbis3-agent.service" ] || fail "no unit"
grep -qx '/opt/agent/etc/cfg.json' "$root/var/lib/dpkg/info/orbis3-agent.conffiles" ||
  fail "cfg.json is not a conffile"
# The installed configuration is the example of the source tree, byte for byte (its lists are
# what makes disk values reported at all).
cmp -s "$(dirname "$0")/../../etc/cfg.json" "$root/opt/agent/etc/cfg.json" ||
  fail "the installed cfg.json differs from etc/cfg.json"

# The installed program: its version is the package's, and without -c it finds and accepts the
# installed configuration.
out=$("$agent" -v)
[ "$out" = "$version" ] || fail "agent -v printed '$out', package version is $version"
out=$("$agent" -t 2>&1) || fail "agent -t refused the installed configuration: $out"
[ "$out" = "configuration ok" ] || fail "agent -t printed '$out'"

if command -v systemd-analyze > /dev/null; then
  # verify resolves ExecStart= and the unit's dependencies inside the scratch root, so the
  # system's own units are copied in beside the package's.
  cp -a --no-clobber /lib/systemd/system/. "$root/lib/systemd/system/"
  # ExecReload= runs procps's /bin/kill (procps is a dependency, not installed in the scratch root).
  mkdir -p "$root/bin" && cp /bin/kill "$root/bin/kill"
  systemd-analyze verify --root="$root" /lib/systemd/system/orbis3-agent.service \
    > "$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
  if [ -s "$work/verify.log" ]; then cat "$work/verify.log" >&2; fail "systemd-analyze warned"; fi
else
  echo "systemd-analyze not available: unit not verified"
fi

# An operator's edit survives an upgrade to a newer version: unchanged in the new package, the
# file is kept silently; changed there too, dpkg asks and the operator's answer "keep" (confold)
# leaves the edit in place with the package's new file beside it.
sed -i 's/"listen_port": 1988/"listen_port": 1989/' "$root/opt/agent/etc/cfg.json"
grep -q '"listen_port": 1989' "$root/opt/agent/etc/cfg.json" || fail "could not edit cfg.json"
repack() {  # repack VERSION [cfg edit]: the package with another version (and cfg.json)
  rm -rf "$work/pkg"
  dpkg-deb -R "$deb" "$work/pkg"
  sed -i "s/^Version: .*/Version: $1/" "$work/pkg/DEBIAN/control"
  if [ -n "${2:-}" ]; then
    sed -i "$2" "$work/pkg/opt/agent/etc/cfg.json"
    (cd "$work/pkg" && md5sum opt/agent/etc/cfg.json) > "$work/sum"
    sed -i "s|^[0-9a-f]*  opt/agent/etc/cfg.json$|$(cat "$work/sum")|" "$work/pkg/DEBIAN/md5sums"
  fi
  dpkg-deb --root-owner-group -b "$work/pkg" "$work/up-$1.deb" > /dev/null
}
repack "$version+1"
pkg -i "$work/up-$version+1.deb"
[ "$(status_field Version)" = "$version+1" ] || fail "upgrade did not happen"
grep -q '"listen_port": 1989' "$root/opt/agent/etc/cfg.json" || fail "upgrade overwrote cfg.json"

repack "$version+2" 's/"size": 1000/"size": 2000/'
pkg --force-confold -i "$work/up-$version+2.deb"
[ "$(status_field Version)" = "$version+2" ] || fail "second upgrade did not happen"
grep -q '"listen_port": 1989' "$root/opt/agent/etc/cfg.json" || fail "confold lost the edit"
grep -q '"size": 2000' "$root/opt/agent/etc/cfg.json.dpkg-dist" ||
  fail "the package's new cfg.json is not kept beside the edited one"

# remove keeps logs, spill files and the configuration; purge removes them.
echo line > "$root/opt/agent/log/agent202401150.log"
echo '{}' > "$root/opt/agent/data/resend/1700000000"
pkg -r orbis3-agent
[ ! -e "$agent" ] || fail "remove left the program"
[ -f "$root/opt/agent/log/agent202401150.log" ] || fail "remove deleted the log"
[ -f "$root/opt/agent/data/resend/1700000000" ] || fail "remove deleted the spill file"
[ -f "$root/opt/agent/etc/cfg.json" ] || fail "remove deleted the configuration"
pkg -P orbis3-agent
for p in log data etc/cfg.json; do
  [ ! -e "$root/opt/agent/$p" ] || fail "purge left /opt/agent/$p"
done

echo "package installation test passed ($name $version)"
