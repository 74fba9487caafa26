#!/usr/bin/env python3
"""The scaffold's first run, measured side by side: `orvel new hello` then
`orvel run hello` in a fresh home folder, so that the run makes the
agent's environment and handles its requirements, as a new user's first
run does.

  python3 bench/first_run.py --orvel path/to/orvel [--compare path/to/an/earlier/orvel]
                             [--rounds 7]

Each round makes a fresh folder and home for each executable and times its
first run (whole process, wall clock), the two in alternating order so
that machine load falls on both alike; then the second run of the same
folder (its environment ready). Shown: the medians, with the time until
the run's first line on standard error (the environment line, where it is
printed) and the processor time of the run with its children.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def timed_run(orvel, folder, env):
    """Wall time of `orvel run folder`, the time its first standard-error
    line came (None without one) and the processor time of it and its
    children."""
    before = os.times()
    start = time.perf_counter()
    p = subprocess.Popen([orvel, "run", folder], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                         cwd=os.path.dirname(folder))
    first = None
    for _ in p.stderr:
        if first is None:
            first = time.perf_counter() - start
    p.stdout.read()
    if p.wait() != 0:
        raise SystemExit(f"{orvel} run {folder} failed with status {p.returncode}")
    wall = time.perf_counter() - start
    after = os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    return wall, first, cpu


def one_round(orvel, tmp, label, i):
    base = os.path.join(tmp, f"{label}-{i}")
    os.makedirs(base)
    # The system's interpreter, as a new user's machine has it.
    env = dict(os.environ, QEL_HOME=os.path.join(base, "home"), HOME=base, TMPDIR=base,
               PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""))
    env.pop("QEL_PYTHON", None)
    env.pop("QEL_DEBUG", None)
    subprocess.run([orvel, "new", "hello"], cwd=base, env=env, check=True, capture_output=True)
    folder = os.path.join(base, "hello")
    first = timed_run(orvel, folder, env)
    second = timed_run(orvel, folder, env)
    shutil.rmtree(base, ignore_errors=True)
    return first, second


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--orvel", default=os.path.join(ROOT, "build-rel", "src", "cmd", "qel", "orvel"))
    ap.add_argument("--compare", help="a second executable (an earlier build, say), measured in the same rounds")
    ap.add_argument("--rounds", type=int, default=7)
    a = ap.parse_args()
    sides = [("orvel", os.path.abspath(a.orvel))] + ([("compared", os.path.abspath(a.compare))] if a.compare else [])
    results = {label: [] for label, _ in sides}
    tmp = tempfile.mkdtemp(prefix="orvel-first-run-")
    try:
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        print(f"{a.rounds} rounds, sides in alternating order; load average {load}")
        for label, path in sides:
            print(f"{label}: {path}")
        for i in range(a.rounds):
            order = sides if i % 2 == 0 else list(reversed(sides))
            for label, path in order:
                results[label].append(one_round(path, tmp, label, i))
            print(f"  round {i + 1} done", file=sys.stderr)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    def med(values):
        values = [v for v in values if v is not None]
        return statistics.median(values) if values else None

    def s(v):
        return "      —" if v is None else f"{v:7.2f} s"

    print(f"\n{'subject':<10}{'first run':>12}{'first line':>13}{'cpu':>11}{'second run':>13}")
    for label, _ in sides:
        rows = results[label]
        print(f"{label:<10}{s(med([r[0][0] for r in rows])):>12}{s(med([r[0][1] for r in rows])):>13}"
              f"{s(med([r[0][2] for r in rows])):>11}{s(med([r[1][0] for r in rows])):>13}")
    if a.compare:
        ours = med([r[0][0] for r in results["orvel"]])
        theirs = med([r[0][0] for r in results["compared"]])
        print(f"\nfirst run: {ours / theirs:.3f} x the compared executable's")


if __name__ == "__main__":
    main()
