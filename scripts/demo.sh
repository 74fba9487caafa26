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
mkdir -p "$work/hello"
cat > "$work/hello/agent.yaml" <<'YAML'
name: "hello"
description: "Greets whoever it is given"
version: "0.1.0"
inputs:
  - name: "name"
    description: "Who to greet"
YAML
cat > "$work/hello/main.py" <<'PY'
import qel_stream

def run(inputs):
    name = (inputs.get("previous_output") or {}).get("name") or "world"
    qel_stream.progress("thinking", 50)
    for word in ["Hello", ", ", name, "!"]:
        qel_stream.token(word)
    qel_stream.log("greeted " + name)
    return {"greeting": f"Hello, {name}!"}
PY
echo '{"name": "Ada"}' | "$orvel" run "$work/hello" --in -
