#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and running the agent need.
# Idempotent: packages already present are left as they are. Extra package names given as
# arguments are installed too (the package command adds its own tools this way).
set -euo pipefail

PKGS=(
  build-essential cmake pkgconf git ccache
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libzookeeper-mt-dev zookeeper
  libre2-dev libcpp-httplib-dev nlohmann-json3-dev prometheus-cpp-dev libfmt-dev libabsl-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev uuid-dev libgoogle-perftools-dev google-perftools
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  iproute2 gawk procps
  "$@"
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
