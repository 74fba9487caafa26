#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
set -euo pipefail
PKGS=(cmake ninja-build g++ pkg-config ccache git
      libcpp-httplib-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-dev
      libsqlite3-dev libsqlitecpp-dev libarchive-dev zlib1g-dev libssl-dev
      libre2-dev libfmt-dev libgtest-dev libgmock-dev python3 python3-venv python3-pip tar gzip
      unicode-data python3-cryptography
      desktop-file-utils libglib2.0-bin xdg-user-dirs)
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

# The npm packages that the tests run against, pinned in tests/package.json
# and its lock file. Node.js usually comes with the machine (keep that one);
# Debian's is the fallback. The stamp tells whether node_modules matches
# the lock file.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
tests_dir="$(cd "$(dirname "$0")/.." && pwd)/tests"
stamp="$tests_dir/node_modules/.orvel-lock"
if ! cmp -s "$tests_dir/package-lock.json" "$stamp"; then
  (cd "$tests_dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
  cp "$tests_dir/package-lock.json" "$stamp"
fi
