#!/usr/bin/env python3
"""Benchmarks of the run path: what orvel adds on top of Python itself.

  python3 bench/run_bench.py [--orvel build/src/cmd/qel/orvel] [--runs 15]

1. `orvel run --skip-deps` of a trivial folder agent, against python3 running
   the same wrapper with the same input object directly.
2. An agent that emits 10000 tokens through orvel (output to /dev/null),
   against the same script run through the wrapper directly.
3. `orvel version`: wall time and peak memory.
Figures are medians of wall time over the runs.
"""

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WRAPPER = os.path.join(ROOT, "src", "agentrun", "wrapper.py")

TRIVIAL = "def run(inputs):\n    return {'ok': True}\n"
TOKENS = ("import qel_stream\n"
          "def run(inputs):\n"
          "    for i in range(10000):\n"
          "        qel_stream.token('t')\n"
          "    return {'n': 10000}\n")


def median_wall(cmd, runs, **kw):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def folder(tmp, name, code):
    d = os.path.join(tmp, name)
    os.makedirs(d)
    with open(os.path.join(d, "agent.yaml"), "w") as f:
        f.write(f'name: "{name}"\ndescription: "bench"\nversion: "0.1.0"\n')
    with open(os.path.join(d, "main.py"), "w") as f:
        f.write(code)
    return d


def direct(tmp, name, code, python):
    """The wrapper run by hand, as orvel stages it."""
    d = os.path.join(tmp, name + "-direct")
    os.makedirs(d)
    shutil.copy(WRAPPER, os.path.join(d, "wrapper.py"))
    with open(os.path.join(d, "main.py"), "w") as f:
        f.write(code)
    stdin = json.dumps({"previous_output": {}, "step_config": {"files": {"main.py": code}, "entry": "main.py"},
                        "bindings": {}}, separators=(",", ":"))
    path = os.path.join(d, "input.json")
    with open(path, "w") as f:
        f.write(stdin)
    return [python, "-u", os.path.join(d, "wrapper.py"), os.path.join(d, "main.py")], path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--orvel", default=os.path.join(ROOT, "build", "src", "cmd", "qel", "orvel"))
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--python", default=shutil.which("python3", path="/usr/bin:/bin") or "python3")
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="orvel-bench-")
    env = dict(os.environ, QEL_HOME=os.path.join(tmp, "home"), QEL_PYTHON=a.python)
    try:
        for label, name, code in [("trivial agent", "trivial", TRIVIAL), ("10000 tokens", "tokens", TOKENS)]:
            d = folder(tmp, name, code)
            via = median_wall([a.orvel, "run", "--skip-deps", d], a.runs, env=env)
            cmd, inp = direct(tmp, name, code, a.python)
            with open(inp) as f:
                data = f.read()
            times = []
            for _ in range(a.runs):
                t = time.perf_counter()
                subprocess.run(cmd, input=data, text=True, check=True, stdout=subprocess.DEVNULL)
                times.append(time.perf_counter() - t)
            base = statistics.median(times)
            print(f"{label}: orvel {via * 1000:.1f} ms, python direct {base * 1000:.1f} ms, ratio {via / base:.3f}")
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        v = median_wall([a.orvel, "version"], a.runs, env=env)
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        print(f"orvel version: {v * 1000:.1f} ms, peak RSS of any child so far {max(peak, before) / 1024:.1f} MiB")
        # Measured alone, so no earlier child's peak counts.
        out = subprocess.run([sys.executable, "-c",
                              "import resource, subprocess, sys\n"
                              "subprocess.run([sys.argv[1], 'version'], stdout=subprocess.DEVNULL)\n"
                              "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)", a.orvel],
                             capture_output=True, text=True, env=env, check=True)
        print(f"orvel version peak RSS: {int(out.stdout) / 1024:.1f} MiB")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
