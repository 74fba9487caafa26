#!/usr/bin/env python3
"""The library page (100 installed agents) under wrk, beside node and a
plain threaded C server serving the same bytes, for one or more orvel
binaries side by side.

  python3 bench/console_wrk.py build-rel/src/cmd/qel/orvel [other/orvel ...]
                               [--rounds 3] [--seconds 5] [--connections 1,8]
                               [--server-cpus 0-5 --client-cpus 6-7]

Each console serves one home folder (signed in, 100 agents, as
bench/console_pages.py makes it). The page the first console answers is
saved, and a node http server answers every request with those bytes and
the same Content-Type; so does bench/page_server.c, a thread per
connection that does nothing but send them: how far it scales with
connections is what the machine and wrk allow any server, the ceiling that
the console's own figure is read against. In each round wrk asks each
server in turn, on 1 and on 8 kept-alive connections, as fast as it is
answered; the order of the servers turns every round. For each server and
connection count: the median pages per second, the server's processor
time per page (from its utime and stime in /proc while wrk ran) and, for
the consoles, the ratio to node's pages per second on the same
connections.

Goal: the console's library page >= 0.6 x node on one connection, at most
100 us of processor time per page, 8 connections >= 7 x one connection.
The load average is printed: on a busy machine the figures say little.

How far the pages scale with connections can only show where the servers
have cores that wrk does not take: --server-cpus and --client-cpus (lists
as taskset reads them, "0-5" or "0,2,4") keep the servers and wrk on
cores of their own. On a machine of 8 cores, 6 connections on 6 server
cores against one is the measure that 8 against one is on a larger one.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_load  # noqa: E402
import console_pages  # noqa: E402

NODE_SERVER = r"""
const fs = require('fs');
const http = require('http');
const body = fs.readFileSync(process.argv[2]);
const type = process.argv[3];
http.createServer((req, res) => {
  res.writeHead(200, {'Content-Type': type, 'Content-Length': body.length});
  res.end(body);
}).listen(0, '127.0.0.1', function () { console.log(this.address().port); });
"""


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk(port, conns, seconds):
    # wrk gives each thread connections / threads of them, rounded down:
    # the threads divide the connections, or some are never opened.
    threads = max(t for t in range(1, min(conns, 4) + 1) if conns % t == 0)
    p = subprocess.run(["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", "-H",
                        f"Authorization: Bearer {console_pages.KEY}", f"http://127.0.0.1:{port}/library"],
                       capture_output=True, text=True, check=True)
    m = re.search(r"(\d+) requests in", p.stdout)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", p.stdout)
    errors = re.search(r"Socket errors: .*", p.stdout)
    if not m or bad or errors:
        raise SystemExit(f"wrk on port {port}:\n{p.stdout}")
    return int(m.group(1))


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("orvel", nargs="+")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--connections", default="1,8")
    ap.add_argument("--server-cpus", help="cores the servers (consoles, node, the plain one) run on")
    ap.add_argument("--client-cpus", help="cores wrk runs on")
    a = ap.parse_args()
    every_cpu = os.sched_getaffinity(0)
    server_cpus = cpu_list(a.server_cpus) if a.server_cpus else every_cpu
    client_cpus = cpu_list(a.client_cpus) if a.client_cpus else every_cpu
    if not shutil.which("wrk") or not shutil.which("node"):
        raise SystemExit("wrk and node are needed (scripts/setup.sh installs them)")
    conn_counts = [int(x) for x in a.connections.split(",")]
    tmp = tempfile.mkdtemp(prefix="orvel-wrk-")
    procs = []
    try:
        home = os.path.join(tmp, ".qel")
        console_pages.install(home, 100)
        # The servers, and every thread they start, inherit these cores.
        os.sched_setaffinity(0, server_cpus)
        servers = []
        for orvel in a.orvel:
            p, port = console_pages.start(orvel, home)
            procs.append(p)
            servers.append((orvel, p, port))
        req = urllib.request.Request(f"http://127.0.0.1:{servers[0][2]}/library",
                                     headers={"Authorization": f"Bearer {console_pages.KEY}"})
        with urllib.request.urlopen(req) as r:
            page, ctype = r.read(), r.headers["Content-Type"]
        saved = os.path.join(tmp, "library.html")
        with open(saved, "wb") as f:
            f.write(page)
        script = os.path.join(tmp, "serve.js")
        with open(script, "w") as f:
            f.write(NODE_SERVER)
        node = subprocess.Popen(["node", script, saved, ctype], stdout=subprocess.PIPE, text=True)
        procs.append(node)
        servers.insert(0, ("node", node, int(node.stdout.readline())))
        plain = subprocess.Popen([console_load.build_tool(tmp, "page_server"), saved, ctype],
                                 stdout=subprocess.PIPE, text=True)
        procs.append(plain)
        servers.insert(1, ("plain C threads", plain, int(plain.stdout.readline())))
        os.sched_setaffinity(0, client_cpus)
        print(f"library page: {len(page)} bytes, {ctype}", flush=True)
        if a.server_cpus or a.client_cpus:
            print(f"servers on cores {sorted(server_cpus)}, wrk on cores {sorted(client_cpus)}", flush=True)
        results = {}
        for r in range(a.rounds):
            order = servers if r % 2 == 0 else list(reversed(servers))
            for conns in conn_counts:
                for name, p, port in order:
                    cpu0, t0 = cpu_seconds(p.pid), time.monotonic()
                    n = wrk(port, conns, a.seconds)
                    wall, cpu = time.monotonic() - t0, cpu_seconds(p.pid) - cpu0
                    results.setdefault((name, conns), []).append((n / wall, cpu / n * 1e6, os.getloadavg()[0]))
        for conns in conn_counts:
            node_rate = statistics.median(x[0] for x in results[("node", conns)])
            for name, _, _ in servers:
                runs = results[(name, conns)]
                rate = statistics.median(x[0] for x in runs)
                ratio = "" if name == "node" else f"  {rate / node_rate:.2f} x node"
                print(f"{conns} connection{'s' if conns > 1 else ' '} {name[-40:]:>40}: {rate:8.0f} pages/s "
                      f"(runs {', '.join(f'{x[0]:.0f}' for x in runs)})  "
                      f"{statistics.median(x[1] for x in runs):6.1f} us CPU/page{ratio}  "
                      f"load {statistics.median(x[2] for x in runs):.1f}", flush=True)
        if 1 in conn_counts:
            for name, _, _ in servers:
                for conns in conn_counts:
                    if conns == 1:
                        continue
                    one = statistics.median(x[0] for x in results[(name, 1)])
                    many = statistics.median(x[0] for x in results[(name, conns)])
                    print(f"{conns} / 1 connections {name[-40:]:>40}: {many / one:.2f} x", flush=True)
    finally:
        for p in procs:
            p.kill()
            p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
