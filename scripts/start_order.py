#!/usr/bin/env python3
"""Writes src/cmd/qel/start_order.txt: the functions of orvel that its
start runs, which lld lays out side by side when it links the executable
(src/cmd/qel/CMakeLists.txt), so that a start touches a few stretches of
the code instead of dozens scattered over all of it.

  python3 scripts/start_order.py [--orvel build-rel/src/cmd/qel/orvel]

Each of a few commands (orvel version, help, list, and a run of a trivial
agent folder) runs once under valgrind's callgrind, which records every
function of the executable that ran; their names, as the linker knows them
(mangled, local ones included), are written one per line, sorted. The run
is recorded up to the start of its agent only (valgrind cannot start the
agent's keeper), so the names of the list already written that the
executable still has are kept. Run it on a Release build after changing
what a start does; a stale list costs only the layout of what it misses.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "src", "cmd", "qel", "start_order.txt")


def functions_run(orvel, args, env, cwd, out, until_clone=False):
    """The names of the functions of `orvel` that ran during `orvel args`;
    `until_clone`: those that ran before its first clone (valgrind runs no
    clone but a thread's and ends the program there; the agent's keeper is
    such a clone), dumped just before it."""
    extra = ["--dump-before=clone"] if until_clone else []
    p = subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", "--compress-strings=no", "--compress-pos=no",
                        *extra, f"--callgrind-out-file={out}", orvel, *args], env=env, cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if until_clone:
        out += ".1"
    elif p.returncode != 0:
        raise SystemExit(f"orvel {' '.join(args)} failed under valgrind")
    names = set()
    obj = None
    with open(out) as f:
        for line in f:
            if line.startswith("ob="):
                obj = line[3:].strip()
            elif line.startswith("fn=") and obj == orvel:
                name = line[3:].strip()
                # Callgrind marks a recursive call's frames with 'N.
                name = name.split("'", 1)[0]
                if name and not name.startswith("0x") and not name.startswith("("):
                    names.add(name)
    return names


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--orvel", default=os.path.join(ROOT, "build-rel", "src", "cmd", "qel", "orvel"))
    ap.add_argument("--out", default=OUT)
    a = ap.parse_args()
    if not shutil.which("valgrind"):
        sys.exit("needs valgrind (scripts/setup.sh installs it)")
    orvel = os.path.realpath(a.orvel)
    tmp = tempfile.mkdtemp(prefix="orvel-start-order-")
    try:
        agent = os.path.join(tmp, "agent")
        os.makedirs(agent)
        with open(os.path.join(agent, "agent.yaml"), "w") as f:
            f.write('name: "agent"\ndescription: "order"\nversion: "0.1.0"\n')
        with open(os.path.join(agent, "main.py"), "w") as f:
            f.write("def run(inputs):\n    return {'ok': True}\n")
        env = {"PATH": "/usr/bin:/bin", "HOME": tmp, "QEL_HOME": os.path.join(tmp, "home"), "TMPDIR": tmp,
               "LANG": "C.UTF-8"}
        names = set()
        for args in (["version"], ["help"], ["list"]):
            names |= functions_run(orvel, args, env, tmp, os.path.join(tmp, "callgrind.out"))
        # A run up to the start of its agent, whose keeper valgrind cannot
        # start.
        names |= functions_run(orvel, ["run", "--skip-deps", agent], env, tmp, os.path.join(tmp, "run.out"),
                               until_clone=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    # What a run does once its agent has started cannot be recorded: the
    # names of the list already written that the executable still has are
    # kept.
    if os.path.exists(a.out):
        defined = set(subprocess.run(["nm", "--defined-only", "--format=just-symbols", orvel], check=True,
                                     capture_output=True, text=True).stdout.split())
        with open(a.out) as f:
            names |= {n for n in f.read().split() if n in defined}
    with open(a.out, "w") as f:
        for name in sorted(names):
            f.write(name + "\n")
    print(f"{len(names)} functions written to {a.out}")


if __name__ == "__main__":
    main()
