#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
set -euo pipefail
PKGS=(cmake ninja-build g++ pkg-config ccache git
      libcpp-httplib-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-dev
      libsqlite3-dev libsqlitecpp-dev libarchive-dev zlib1g-dev libssl-dev
      libre2-dev libfmt-dev libgtest-dev libgmock-dev python3 python3-venv python3-pip tar gzip
      unicode-data)
PKGS+=(strace)  # the phase breakdown of bench/run_bench.py
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
