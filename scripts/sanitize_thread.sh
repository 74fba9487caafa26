#!/usr/bin/env bash
# Builds the tests of the code that threads share with ThreadSanitizer, in a
# build folder of its own (BUILD_DIR, else build-tsan), and runs them: the
# run store's (the run feed and its followers), the installed library's (the
# shared kept list, the reference index), the chat history's, the task
# group's, and the HTTP server's client watcher, event-stream writers and
# accepting threads.
# JOBS sets the
# parallelism (default: every core). Exits non-zero when a race is reported
# or a test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build="${BUILD_DIR:-$root/build-tsan}"
jobs="${JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_SANITIZE=thread >/dev/null
ninja -C "$build" -j "$jobs" base_test qel_library_test qelconsole_runs_test httpserver_test
cd "$build"
# As scripts/test.sh: the system interpreter rather than a shim.
export PATH="/usr/bin:/bin:$PATH"
# The first report ends the test program that meets it, with the stacks of
# both accesses (and of both lock orders, for a lock inversion). The
# suppressions name glibc's own false reports, and nothing of ours.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
failed=()
run() {
  echo "== $*"
  "$@" || failed+=("$1")
}
run src/base/base_test --gtest_filter='TaskGroupTest.*'
run src/qel/library/qel_library_test
run src/qelconsole/core/runs/qelconsole_runs_test --gtest_filter='RunStore.*'
run src/qelconsole/core/runs/qelconsole_runs_test --gtest_filter='ChatHistory.*'
# The writers' test of idle connections counts the program's threads, and
# ThreadSanitizer adds one of its own. Of the accepting threads' tests,
# those that fork no child (ThreadSanitizer cannot start threads in a
# child of a program that has some): a burst that makes the first call the
# others in, and the halt that ends them.
run src/httpserver/httpserver_test \
  --gtest_filter='ClientWatcher.*:FollowTest.*:AcceptTest.TheListenQueueHoldsABurst:AcceptTest.NothingListensOnceShutdownHasReturned:-FollowTest.AnEndedStreamsConnectionWaitsWithoutAThreadServesItsNextRequestOrCloses'
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed under ThreadSanitizer: ${failed[*]}" >&2
  exit 1
fi
