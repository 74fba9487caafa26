#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, in
# a build folder of its own (BUILD_DIR, else build-sanitize), and runs every
# test there. Arguments go to ctest: scripts/sanitize.sh -R qelcli_test runs
# one package's tests. JOBS sets the parallelism (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build="${BUILD_DIR:-$root/build-sanitize}"
jobs="${JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_SANITIZE=address,undefined >/dev/null
ninja -C "$build" -j "$jobs"
cd "$build"
# As scripts/test.sh: the system interpreter rather than a shim.
export PATH="/usr/bin:/bin:$PATH"
# Any report fails the test that meets it, in the test process and in every
# program it starts (the orvel executable, built the same way, among them):
# ASan ends the process, UBSan's findings are made fatal, and leaks are
# reported at exit.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# LeakSanitizer's own settings are built into every program
# (cmake/lsan_defaults.cc).
ctest --output-on-failure -j "$jobs" --timeout 900 "$@"
