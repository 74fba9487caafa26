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

# A Release build (-O3) of one test target: what only that optimiser
# reports under -Werror cannot creep in unseen, though only RelWithDebInfo
# is built whole.
release="${build}-release"
cmake -S "$root" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$release" -j "$jobs" qel_library_test

# Closing the console while a run body still works, under AddressSanitizer:
# whatever the body uses after the cancel must still be alive.
asan="${build}-asan"
cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_SANITIZE=address,undefined >/dev/null
ninja -C "$asan" -j "$jobs" qelconsole_chat_test
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1 \
  "$asan/src/qelconsole/chat/qelconsole_chat_test" --gtest_filter='ConsoleShutdown.*'
