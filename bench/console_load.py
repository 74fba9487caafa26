#!/usr/bin/env python3
"""The console under many connections, from a second process on loopback.

  python3 bench/console_load.py [--orvel build-rel/src/cmd/qel/orvel]

Starts `orvel console` with a home folder of its own and reports, for each
load, the time to answer GET /ping (median and worst of 20, one new
connection each), the console's threads and its resident memory:

  idle          nothing else connected
  slow clients  1,100 connections that send a byte of a request head
                every second, the console limited to 1024 open files
                (soft and hard: it cannot raise them)
  streams       1000 open event streams (GET /master/events), the console
                started with a soft limit of 1024 under a higher hard one
"""

import argparse
import os
import re
import resource
import shutil
import socket
import statistics
import subprocess
import tempfile
import time
import urllib.request


def start(orvel, home, limit):
    def pre():
        resource.setrlimit(resource.RLIMIT_NOFILE, limit)

    env = {"PATH": "/usr/bin:/bin", "QEL_HOME": home, "HOME": os.path.dirname(home), "LANG": "C.UTF-8"}
    p = subprocess.Popen([orvel, "console", "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env, text=True, preexec_fn=pre)
    m = re.search(r"http://127\.0\.0\.1:(\d+)", p.stdout.readline())
    if not m:
        p.kill()
        raise SystemExit("the console printed no address")
    return p, int(m.group(1))


def status_of(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return int(out["Threads"]), int(out["VmRSS"].split()[0]) / 1024


def pings(port, n=20):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/ping", timeout=30) as r:
                r.read()
                ok = r.status == 204
        except Exception:
            ok = False
        times.append((time.perf_counter() - t0) * 1000 if ok else float("inf"))
        time.sleep(0.05)
    return statistics.median(times), max(times)


def report(name, proc, port):
    med, worst = pings(port)
    threads, rss = status_of(proc.pid)
    print(f"{name:14} ping median {med:7.2f} ms  worst {worst:8.2f} ms  threads {threads:5}  rss {rss:7.1f} MiB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--orvel", default="build/src/cmd/qel/orvel")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    tmp = tempfile.mkdtemp(prefix="orvel-load-")
    try:
        proc, port = start(args.orvel, os.path.join(tmp, "slow", ".qel"), (1024, 1024))
        report("idle", proc, port)
        slow = [socket.create_connection(("127.0.0.1", port)) for _ in range(1100)]
        for s in slow:
            s.send(b"G")
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            for s in slow:
                try:
                    s.send(b"E", socket.MSG_DONTWAIT)
                except OSError:
                    pass
            time.sleep(1)
        report("slow clients", proc, port)
        for s in slow:
            s.close()
        proc.kill()

        proc, port = start(args.orvel, os.path.join(tmp, "streams", ".qel"), (1024, hard))
        streams = []
        for _ in range(1000):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(f"GET /master/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            streams.append(s)
        for s in streams:
            s.recv(64)
        report("streams", proc, port)
        for s in streams:
            s.close()
        proc.kill()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
