#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build="${BUILD_DIR:-$root/build}"
jobs=$(nproc)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j "$jobs"
cd "$build"
# Tests start many short Python processes: use the system interpreter that
# setup.sh installs rather than any version-manager shim earlier on PATH.
export PATH="/usr/bin:/bin:$PATH"
ctest --output-on-failure -j "$jobs" --timeout 900

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer
# (among its tests, closing the console while a run body still works:
# whatever the body uses after the cancel must still be alive).
BUILD_DIR="${build}-asan" JOBS="$jobs" bash "$root/scripts/sanitize.sh"
