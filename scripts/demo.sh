#!/usr/bin/env bash
# Installs what the build needs, builds orvel, and runs a small agent folder
# end to end: first the scaffold as it comes, then the same agent made to
# report progress and stream its answer live; each result is printed as
# JSON.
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
# Scaffold an agent folder, then run it in its own virtual environment. The
# scaffolded agent reads the "subject" of its input.
echo "==> orvel new hello"
"$orvel" new hello
echo "==> orvel run hello, asked about the weather"
echo '{"subject": "the weather"}' | "$orvel" run hello --in -

# Make the agent narrate its work: its progress and its answer, streamed
# token by token, show live on the terminal (standard error) while the
# result object still goes to standard output as JSON.
cat > hello/inference.py <<'PY'
"""The agent's entry module: run(inputs) returns a dict.

It reports progress and streams its answer a word at a time through
qel_stream, which the run shows live.
"""

import time

import qel_stream


def run(inputs):
    previous = inputs.get("previous_output") or {}
    subject = previous.get("subject") or "nothing in particular"
    qel_stream.progress("thinking about " + subject, 0)
    time.sleep(0.5)
    qel_stream.progress("writing", 50)
    answer = "Here is a short note about " + subject + ", written one word at a time."
    for i, word in enumerate(answer.split(" ")):
        qel_stream.token((" " if i else "") + word)
        time.sleep(0.1)
    qel_stream.progress("done", 100)
    return {"subject": subject, "summary": answer}
PY
echo "==> orvel run hello, now streaming its answer"
echo '{"subject": "the weather"}' | "$orvel" run hello --in -
