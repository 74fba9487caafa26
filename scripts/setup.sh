#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
set -euo pipefail
PKGS=(cmake ninja-build g++ pkg-config ccache git
      libcpp-httplib-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-dev
      libsqlite3-dev libsqlitecpp-dev libarchive-dev zlib1g-dev libssl-dev
      libre2-dev libfmt-dev libutf8proc-dev libgtest-dev libgmock-dev python3 python3-venv python3-pip tar gzip
      unicode-data python3-cryptography clang-format-14
      desktop-file-utils libglib2.0-bin xdg-user-dirs
      chromium fonts-liberation
      libwebkit2gtk-4.1-0 xvfb xauth imagemagick)
# Node and npm: the machine's own when it has them (a newer Node than
# Debian's is kept), else Debian's.
command -v npm >/dev/null 2>&1 || PKGS+=(nodejs npm)
# The media converters' tests make real audio; the terminal chat's tests
# drive a real terminal.
PKGS+=(espeak-ng sox libsox-fmt-mp3 tmux)
PKGS+=(strace)  # the phase breakdown of bench/run_bench.py
PKGS+=(wrk)     # bench/console_wrk.py
PKGS+=(lld)     # links orvel with the functions of its start side by side
PKGS+=(valgrind)  # scripts/start_order.py lists those functions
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

# The npm packages of package.json: htmx (embedded into the console at build
# time) and the browser driver of the console's browser tests. Neither
# downloads a browser; the tests drive Debian's chromium.
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$root/node_modules/.package-lock.json" ] || ! cmp -s "$root/package-lock.json" "$root/node_modules/.orvel-lock"; then
  (cd "$root" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  cp "$root/package-lock.json" "$root/node_modules/.orvel-lock"
fi
# The npm packages that the tests run against, pinned in tests/package.json
# and its lock file; the stamp tells whether node_modules matches the lock
# file.
tests_dir="$(cd "$(dirname "$0")/.." && pwd)/tests"
stamp="$tests_dir/node_modules/.orvel-lock"
if ! cmp -s "$tests_dir/package-lock.json" "$stamp"; then
  (cd "$tests_dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
  cp "$tests_dir/package-lock.json" "$stamp"
fi
