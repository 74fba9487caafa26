#!/usr/bin/env python3
"""Pages of `orvel console` on a kept-alive connection and on a new one,
with 1, 100 and 1000 installed agents, for one or more orvel binaries side
by side (the same home folder, requests interleaved between them, so the
machine's load falls on all alike).

  python3 bench/console_pages.py build-rel/src/cmd/qel/orvel [other/orvel ...]

For each binary, agent count and page: the median and 95th percentile of
the time from sending a request to having read its whole answer.
Goal: the library page with 100 agents <= 2 ms kept-alive, and the pages
at 1000 agents <= 2 ms.

With --check-bytes, every page of every binary is also compared with the
first binary's: a faster page must be the same page. One agent's record
holds markup and quotes, so the escaping is compared too.
"""

import argparse
import http.client
import json
import os
import re
import secrets
import shutil
import statistics
import subprocess
import tempfile
import time

PAGES = [("library page", "/library"), ("home page", "/"), ("flows builder", "/flows/new"),
         ("htmx fragment (chat thread)", "/agents/ag0000/chat/thread")]

# The console's launch key: handed to each console as a relaunch would, and
# sent with every request as a local program does.
KEY = secrets.token_hex(32)


def install(home, n):
    agents = os.path.join(home, "agents")
    os.makedirs(agents, mode=0o700)
    for i in range(n):
        aid = f"ag{i:04}"
        d = os.path.join(agents, aid)
        os.makedirs(d, mode=0o700)
        description = f"Bench agent {i}" if i != 1 else '<script>alert("x")</script> & \'quoted\' \u2028'
        rec = {"agent_id": aid, "ref": f"acme/agent-{i}", "version": "1.0.0", "description": description,
               "category": "tools", "bundle_sha256": "a" * 64, "file_count": 2, "has_requirements": False,
               "installed_at": 1700000000}
        with open(os.path.join(d, "install.json"), "w") as f:
            f.write(json.dumps(rec, indent=2) + "\n")
        with open(os.path.join(d, "agent_manifest.json"), "w") as f:
            f.write('{"inputs":{"type":"object","properties":{"text":{"type":"string"}}},"outputs":{}}\n')
    # Signed in (the sign-in gate lets pages through); the store address
    # is never reached by these pages.
    with open(os.path.join(home, "config.json"), "w") as f:
        f.write('{"api_base_url":"http://127.0.0.1:9","token":"bench","email":"bench@example.com"}\n')
    os.chmod(os.path.join(home, "config.json"), 0o600)
    # Folders older than the file system's clock tick, as a library is.
    time.sleep(0.3)


def start(orvel, home):
    env = {"PATH": "/usr/bin:/bin", "QEL_HOME": home, "HOME": os.path.dirname(home), "LANG": "C.UTF-8",
           "QEL_CONSOLE_KEY": KEY}
    p = subprocess.Popen([orvel, "console", "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env, text=True)
    m = re.search(r"http://127\.0\.0\.1:(\d+)", p.stdout.readline())
    if not m:
        p.kill()
        raise SystemExit(f"{orvel} printed no address")
    return p, int(m.group(1))


class Client:
    def __init__(self, port):
        self.port = port
        self.kept = None

    def get(self, path, kept):
        t = time.perf_counter()
        if kept:
            if self.kept is None:
                self.kept = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            c = self.kept
        else:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("GET", path, headers={"Host": f"127.0.0.1:{self.port}", "Authorization": f"Bearer {KEY}"})
        r = c.getresponse()
        self.body = r.read()
        elapsed = time.perf_counter() - t
        if r.status != 200:
            raise SystemExit(f"{path} answered {r.status}")
        if not kept or r.getheader("Connection", "").lower() == "close":
            c.close()
            if kept:
                self.kept = None
        return elapsed


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("orvel", nargs="+")
    ap.add_argument("--rounds", type=int, default=60)
    ap.add_argument("--agents", default="1,100,1000")
    ap.add_argument("--check-bytes", action="store_true", help="compare every page with the first binary's")
    a = ap.parse_args()
    same = differ = 0
    for n in [int(x) for x in a.agents.split(",")]:
        tmp = tempfile.mkdtemp(prefix="orvel-pages-")
        procs = []
        try:
            home = os.path.join(tmp, ".qel")
            install(home, n)
            clients = []
            for orvel in a.orvel:
                p, port = start(orvel, home)
                procs.append(p)
                clients.append(Client(port))
            if a.check_bytes:
                for _, path in PAGES:
                    bodies = []
                    for c in clients:
                        c.get(path, False)
                        bodies.append(c.body)
                    for orvel, body in zip(a.orvel[1:], bodies[1:]):
                        if body == bodies[0]:
                            same += 1
                        else:
                            differ += 1
                            print(f"{n:5} agents  {path}: {orvel} answers {len(body)} bytes unlike "
                                  f"{a.orvel[0]}'s {len(bodies[0])}")
            times = {}
            for r in range(a.rounds + 5):
                for _, path in PAGES:
                    for k, c in enumerate(clients if r % 2 == 0 else list(reversed(clients))):
                        for kept in ((True, False) if r % 2 == 0 else (False, True)):
                            t = c.get(path, kept)
                            if r >= 5:
                                times.setdefault((c.port, path, kept), []).append(t * 1000)
            for orvel, c in zip(a.orvel, clients):
                for label, path in PAGES:
                    if n < 2 and path == "/flows/new":
                        label += " (empty)"
                    k = sorted(times[(c.port, path, True)])
                    f = sorted(times[(c.port, path, False)])
                    print(f"{n:5} agents  {orvel[-40:]:>40}  {label:<28} kept-alive {statistics.median(k):7.2f} ms "
                          f"(p95 {k[len(k) * 95 // 100]:7.2f})  new connection {statistics.median(f):7.2f} ms "
                          f"(p95 {f[len(f) * 95 // 100]:7.2f})")
        finally:
            for p in procs:
                p.kill()
                p.wait()
            shutil.rmtree(tmp, ignore_errors=True)
    if a.check_bytes:
        print(f"pages compared: {same} identical, {differ} different")
        if differ:
            raise SystemExit(1)


if __name__ == "__main__":
    main()
