#!/usr/bin/env python3
"""The memory of the app with its window: orvel and the web engine's
processes, counted shared-aware (proportional set size, each shared page
divided among the processes that map it, from /proc/<pid>/smaps_rollup).

  python3 bench/window_memory.py [--orvel build/src/cmd/qel/orvel ...]
                                 [--rounds 3] [--settle 5] [--navigate 6]

Each round starts every given executable in turn (so two builds are
measured side by side, alternating) as `orvel app` on a virtual X display of
its own (Xvfb, as the window tests run it), waits until the console is drawn
in the window, lets it settle, and takes the figure; then it moves through
the console's pages with the keyboard (Tabs to a link, then Return), lets
it settle again and takes a second figure.
The window is then closed as a window manager closes it.

Goal: at most 250 MiB in total. A page of a shared library counts less
while other programs map it too (other copies of the web engine on a shared
machine lower everyone's figure), so the pages private to the app's
processes are shown beside it: that part does not depend on the neighbours.
The medians over the rounds are shown.
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "cli"))
import xdisplay  # noqa: E402

GOAL_MIB = 250


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serving(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/ping", timeout=2) as r:
            return r.status == 204
    except OSError:
        return False


def descendants(pid):
    """`pid` and every process below it."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(name))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory(pid):
    """(name, PSS, RSS, private KiB) of each process of the tree under `pid`."""
    rows = []
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = "orvel" if p == pid else f.read().strip()
            fields = {}
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 2 and parts[0].endswith(":"):
                        fields[parts[0][:-1]] = int(parts[1])
        except OSError:
            continue
        rows.append((name, fields.get("Pss", 0), fields.get("Rss", 0),
                     fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)))
    return rows


def drawn(display, path, timeout=90):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if display.screenshot(path) and xdisplay.colours(path) > 100:
            return True
        time.sleep(0.25)
    return False


def one_round(orvel, settle, navigate):
    """The app's figures once drawn and after moving through pages."""
    tmp = tempfile.mkdtemp(prefix="orvel-winmem-")
    display = xdisplay.Display()
    port = free_port()
    env = {
        "PATH": "/usr/bin:/bin",
        "HOME": tmp,
        "QEL_HOME": os.path.join(tmp, "home"),
        "TMPDIR": tmp,
        "LANG": "C.UTF-8",
        "DISPLAY": display.name,
        "XDG_DATA_HOME": os.path.join(tmp, "data"),
        "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
        "XDG_RUNTIME_DIR": tmp,
    }
    p = subprocess.Popen([orvel, "app", "--no-install", "--listen", f"127.0.0.1:{port}"], env=env, cwd=tmp,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        w = display.wait_window("orvel-store", pid=p.pid, timeout=90)
        if w is None:
            raise SystemExit(f"{orvel}: no window")
        deadline = time.monotonic() + 60
        while not serving(port) and time.monotonic() < deadline:
            time.sleep(0.1)
        if not drawn(display, os.path.join(tmp, "shot.png")):
            raise SystemExit(f"{orvel}: the window stayed blank")
        time.sleep(settle)
        loaded = memory(p.pid)
        for i in range(navigate):
            display.keys(*(["Tab"] * (2 + i % 5)), "Return")
            time.sleep(1.0)
        time.sleep(settle)
        moved = memory(p.pid)
        display.close_window(w.wid)
        p.wait(timeout=60)
        return loaded, moved
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        display.close()
        shutil.rmtree(tmp, ignore_errors=True)


def summary(rows):
    by = {}
    for name, pss, rss, private in rows:
        a = by.setdefault(name, [0, 0, 0])
        a[0] += pss
        a[1] += rss
        a[2] += private
    return by


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--orvel", action="append",
                    help="an executable to measure (repeat to compare); default: build-rel's, else build's")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--settle", type=float, default=5.0, help="seconds to wait before each figure")
    ap.add_argument("--navigate", type=int, default=6, help="page moves before the second figure")
    a = ap.parse_args()
    binaries = a.orvel or [next((p for p in (os.path.join(ROOT, b, "src", "cmd", "qel", "orvel")
                                            for b in ("build-rel", "build")) if os.path.exists(p)), "orvel")]
    results = {b: {"loaded": [], "moved": []} for b in binaries}
    for r in range(a.rounds):
        order = binaries if r % 2 == 0 else list(reversed(binaries))
        for b in order:
            loaded, moved = one_round(b, a.settle, a.navigate)
            results[b]["loaded"].append(summary(loaded))
            results[b]["moved"].append(summary(moved))
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print(f"{a.rounds} rounds, load average {' '.join(load)}; medians, MiB (PSS; RSS in brackets)")
    for b in binaries:
        print(f"\n{b}")
        for phase, label in (("loaded", "console drawn"), ("moved", f"after {a.navigate} page moves")):
            figures = results[b][phase]
            names = sorted({k for f in figures for k in f})
            parts = []
            for n in names:
                pss = statistics.median(f.get(n, [0, 0, 0])[0] for f in figures) / 1024
                rss = statistics.median(f.get(n, [0, 0, 0])[1] for f in figures) / 1024
                parts.append(f"{n} {pss:.1f} [{rss:.1f}]")
            total = statistics.median(sum(v[0] for v in f.values()) for f in figures) / 1024
            private = statistics.median(sum(v[2] for v in f.values()) for f in figures) / 1024
            verdict = "ok" if total <= GOAL_MIB else "MISSED"
            print(f"  {label:<22} total {total:6.1f}  (goal <= {GOAL_MIB}: {verdict}; private {private:.1f})   "
                  + ", ".join(parts))
    if len(binaries) == 2:
        for phase in ("loaded", "moved"):
            t = [statistics.median(sum(v[0] for v in f.values()) for f in results[b][phase]) for b in binaries]
            u = [statistics.median(sum(v[2] for v in f.values()) for f in results[b][phase]) for b in binaries]
            print(f"ratio second/first, {phase}: total {t[1] / t[0]:.3f}, private {u[1] / u[0]:.3f}")


if __name__ == "__main__":
    main()
