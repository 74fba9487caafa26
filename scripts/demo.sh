#!/usr/bin/env bash
# Installs what the build needs, builds orvel, and runs a small agent folder
# end to end: the agent streams tokens and progress, and its result is
# printed as JSON.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" orvel
orvel="$build/src/cmd/qel/orvel"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QEL_HOME="$work/home"
cd "$work"
# Scaffold an agent folder, then run it in its own virtual environment.
"$orvel" new hello
echo '{"topic": "the weather"}' | "$orvel" run hello --in -
