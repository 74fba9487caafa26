#!/usr/bin/env python3
"""The console under many connections, from a second process on loopback.

  python3 bench/console_load.py [--orvel build-rel/src/cmd/qel/orvel ...]
                                [--parts pings,tokens,pages,memory]
                                [--sched plain,fifo]

Starts `orvel console` with a home folder of its own and its launch key (as
a relaunch hands it over; every request sends it, as a local program does).
Given more than one --orvel, each part measures them side by side, one
after the other, on the same machine load. The parts:

  pings    the time to answer GET /ping (median and worst of 20, one new
           connection each), the console's threads and resident memory:
             idle          nothing else connected
             slow clients  1,100 connections that send a byte of a request
                           head every second, the console limited to 1024
                           open files (soft and hard: it cannot raise them)
             readers       1,100 connections that each pipeline 99 requests
                           for a static file (no key) and never read, under
                           the same limit
             streams       1000 event streams (GET /master/events,
                           which end at once while orvel-master is idle)
                           read to their end and kept open, the console
                           started with a soft limit of 1024 under a
                           higher hard one
  tokens   the delay from an agent's token to the clients of real run event
           streams (GET /runs/{id}/events): a Studio test run writes 60
           tokens 40 ms apart, each carrying the time it was written, to 1,
           300 and 1000 streams of that one run, and to 1000 streams of
           which the most follow 4 other runs that stay quiet. 20 of the
           streams, spread over the order they were opened in, note when
           each token reaches them; every other stream is read as it comes,
           as a browser reads it, by other processes (bench/stream_drain.c).
           Median, 90th percentile and worst, the processor time of the
           console per second (cores busy), and its threads and memory
           with the streams open. Each figure under plain scheduling and
           under SCHED_FIFO (as `chrt -f 10`: the console and its readers
           inherit it), one after the other (--sched).
  pages    the library page (100 installed agents) asked as fast as it is
           answered on 1 and on 8 kept-alive connections (bench/page_load.c),
           pages per second, with the machine's load average beside them.
  memory   the console's resident memory idle after start, with 1000 run
           streams open, and idle again a minute after the run's "done",
           for two kinds of client: one that closes its connection at
           "done", and one that keeps it for its next request (measured
           55 s after "done", the connections still open before the
           console's 60 s idle time-out, and again once the console has
           ended them); then idle a minute after three runs that each
           streamed 120 tokens of 900 KB (105 MiB), one stream following
           each.

Goal: a token reaches the median client of 1000 streams of one run within
2.5 ms (p90 4 ms) under plain scheduling with every stream read; the
console keeps at most cores + 16 threads with 1000 streams open; 8
connections get about 8 times one connection's pages per second on an
8-core machine; the idle console returns near its start figure: at most
16 MiB a minute after 1000 streams whether the clients close at "done" or
keep their connections, at most 100 MiB after the three 105 MiB runs.

SCHED_FIFO needs root; without it only plain figures are given. The load
average is printed beside the figures.
"""

import argparse
import json
import os
import re
import resource
import secrets
import selectors
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEY = secrets.token_hex(32)


def cold(path):
    """Drops the file's pages from the page cache: an executable's resident
    pages follow what the cache holds of it (the kernel maps the cached
    pages around each one touched), so a binary copied a moment ago would
    start a megabyte larger than one copied an hour ago."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)  # a page not yet written back stays
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def start(orvel, home, limit):
    def pre():
        resource.setrlimit(resource.RLIMIT_NOFILE, limit)

    cold(orvel)

    env = {"PATH": "/usr/bin:/bin", "QEL_HOME": home, "HOME": os.path.dirname(home), "LANG": "C.UTF-8",
           "QEL_CONSOLE_KEY": KEY}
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


def head(method, path, port, length=None, ctype=None):
    """A request head with the console's key."""
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", f"Authorization: Bearer {KEY}"]
    if length is not None:
        lines += [f"Content-Type: {ctype}", f"Content-Length: {length}"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_head(s):
    """Reads an answer's head; the status and what came after it."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit("the console closed a connection before answering")
        buf += chunk
    h, _, rest = buf.partition(b"\r\n\r\n")
    return int(h.split()[1]), h.decode("latin-1"), rest


def build_tool(tmp, name):
    out = os.path.join(tmp, name)
    if not os.path.exists(out):
        cc = shutil.which("cc") or "gcc"
        subprocess.run([cc, "-O2", "-pthread", os.path.join(ROOT, "bench", name + ".c"), "-o", out], check=True)
    return out


class Drain:
    """Streams read as they come by other processes (bench/stream_drain.c),
    each with its share of the sockets; this process lets go of them."""

    def __init__(self, tmp, socks, keep=False, procs=2):
        tool = build_tool(tmp, "stream_drain")
        self.procs = []
        shares = [socks[i::procs] for i in range(procs)]
        for share in shares:
            if not share:
                continue
            fds = [s.fileno() for s in share]
            p = subprocess.Popen([tool, "keep" if keep else "close"] + [str(fd) for fd in fds], pass_fds=fds,
                                 stdout=subprocess.PIPE, text=True)
            if p.stdout.readline().strip() != "ready":
                raise SystemExit("a stream reader did not start")
            self.procs.append(p)
        for s in socks:
            s.close()

    def _line(self, want, timeout):
        out = []
        for p in self.procs:
            line = _readline(p, timeout)
            if not line.startswith(want):
                raise SystemExit(f"a stream reader said {line!r}, not {want}")
            out.append(line.split()[1:])
        return out

    def wait_done(self, timeout=120):
        """Once every stream has sent "done" (or ended): the count of
        streams that sent it."""
        return sum(int(x[0]) for x in self._line("done", timeout))

    def wait_closed(self, timeout=180):
        """Once the console has ended every kept connection."""
        self._line("closed", timeout)

    def stop(self):
        for p in self.procs:
            p.kill()
            p.wait()


def _readline(p, timeout):
    sel = selectors.DefaultSelector()
    sel.register(p.stdout, selectors.EVENT_READ)
    if not sel.select(timeout):
        raise SystemExit("a stream reader went quiet")
    return p.stdout.readline().strip()


def set_fifo(on):
    """SCHED_FIFO 10 for this thread and what it starts from now on (as
    `chrt -f 10`), or plain scheduling again; False when not allowed."""
    try:
        if on:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
        else:
            os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
        return True
    except PermissionError:
        return False


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pings_part(orvel, tmp, hard):
    proc, port = start(orvel, os.path.join(tmp, "slow", ".qel"), (1024, 1024))
    try:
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
        burst = (f"GET /static/vendor/htmx.min.js HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n" * 99).encode()
        readers = []
        for _ in range(1100):
            s = socket.create_connection(("127.0.0.1", port))
            s.setblocking(False)
            try:
                s.send(burst)
            except OSError:
                pass
            readers.append(s)
        report("readers", proc, port)
        for s in readers:
            s.close()
    finally:
        proc.kill()
        proc.wait()

    home = os.path.join(tmp, "streams", ".qel")
    signed_in(home)
    proc, port = start(orvel, home, (1024, hard))
    try:
        streams = []
        for _ in range(1000):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(head("GET", "/master/events", port))
            streams.append(s)
        for s in streams:
            status, _, _ = read_head(s)
            if status != 200:
                raise SystemExit(f"/master/events answered {status}")
        # Read to their end as a browser does, the connections kept.
        drain = Drain(tmp, streams, keep=True)
        try:
            drain.wait_done()
            report("streams", proc, port)
        finally:
            drain.stop()
    finally:
        proc.kill()
        proc.wait()


TICKER = """import os, time, qel_stream
def run(inputs):
    inputs = inputs.get("previous_output") or {}
    go = inputs.get("go")
    for _ in range(3000):
        if os.path.exists(go):
            break
        time.sleep(0.01)
    size = int(inputs.get("size") or 0)
    for i in range(int(inputs.get("tokens") or 0)):
        t = "%.6f " % time.time()
        qel_stream.token(t + "x" * (size - len(t)) if size > len(t) else t)
        time.sleep(float(inputs.get("gap") or 0.04))
    return {}
"""


def signed_in(home):
    """Signed in (the sign-in gate lets pages through); the store address is
    never reached."""
    os.makedirs(home, mode=0o700, exist_ok=True)
    path = os.path.join(home, "config.json")
    with open(path, "w") as f:
        f.write('{"api_base_url":"http://127.0.0.1:9","token":"bench","email":"bench@example.com"}\n')
    os.chmod(path, 0o600)


def studio_project(home, name):
    signed_in(home)
    d = os.path.join(home, "studio", name)
    os.makedirs(d, mode=0o755)
    with open(os.path.join(d, "agent.yaml"), "w") as f:
        f.write(f'name: {name}\nversion: "0.1.0"\ndescription: bench\nruntime: "3.12"\n')
    with open(os.path.join(d, "inference.py"), "w") as f:
        f.write(TICKER)


def start_test_run(port, name, inputs):
    """Starts a Studio test run of project `name`; its run id."""
    body = ("skip_deps=1&inputs=" + urllib.parse.quote(json.dumps(inputs))).encode()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(head("POST", f"/studio/{name}/test", port, len(body), "application/x-www-form-urlencoded") + body)
        status, h, _ = read_head(s)
    m = re.search(r"(?im)^Location: /runs/(\d+)", h)
    if status != 303 or not m:
        raise SystemExit(f"the test run of {name} did not start: {status}\n{h}")
    return int(m.group(1))


def open_stream(port, run_id):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head("GET", f"/runs/{run_id}/events", port))
    return s


TOKEN_TIME = re.compile(rb'"kind":"token","text":"(\d+\.\d+) "')


def follow_probes(probes, out, done):
    """Notes, for each token frame reaching a probe stream, its delay in ms."""
    sel = selectors.DefaultSelector()
    bufs = {}
    for s in probes:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        bufs[s] = b""
    open_ = len(probes)
    while open_:
        for key, _ in sel.select(timeout=30):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            now = time.time()
            if not chunk:
                sel.unregister(s)
                open_ -= 1
                continue
            buf = bufs[s] + chunk
            for m in TOKEN_TIME.finditer(buf):
                out.append((now - float(m.group(1))) * 1000)
            bufs[s] = buf[buf.rfind(b"\n\n") + 2:] if b"\n\n" in buf else buf
            if b"event: done" in buf:
                sel.unregister(s)
                open_ -= 1
    done.set()


def token_delay(orvel, tmp, hard, n, separate, fifo, tokens=60, gap=0.04):
    """Streams `n` run event streams (of one run, or most of them of 4 quiet
    runs when `separate`) and measures the token delay on 20 of them."""
    home = os.path.join(tmp, f"tokens-{n}-{int(separate)}-{secrets.token_hex(3)}", ".qel")
    os.makedirs(home, mode=0o700)
    studio_project(home, "ticker")
    quiet = ["quiet-a", "quiet-b", "quiet-c", "quiet-d"] if separate else []
    for q in quiet:
        studio_project(home, q)
    go = os.path.join(os.path.dirname(home), "go")
    if fifo and not set_fifo(True):
        return None
    drain = None
    try:
        proc, port = start(orvel, home, (hard, hard))
    except BaseException:
        set_fifo(False)
        raise
    try:
        ticker = start_test_run(port, "ticker", {"go": go, "tokens": str(tokens), "gap": str(gap)})
        quiet_runs = [start_test_run(port, q, {"go": go}) for q in quiet]
        nprobes = min(20, n)
        probe_at = {round(i * (n - 1) / max(nprobes - 1, 1)) for i in range(nprobes)}
        streams, probes = [], []
        for i in range(n):
            if i in probe_at or not quiet_runs:
                run_id = ticker
            else:
                run_id = quiet_runs[i % len(quiet_runs)]
            s = open_stream(port, run_id)
            (probes if i in probe_at else streams).append(s)
        for s in streams + probes:
            status, _, rest = read_head(s)
            if status != 200:
                raise SystemExit(f"a run stream answered {status}")
        # Every other stream is read as it comes, by other processes.
        drain = Drain(tmp, streams)
        threads_open, rss_open = status_of(proc.pid)
        delays, done = [], threading.Event()
        t = threading.Thread(target=follow_probes, args=(probes, delays, done), daemon=True)
        t.start()
        cpu0, wall0 = cpu_seconds(proc.pid), time.monotonic()
        with open(go, "w"):
            pass
        if not done.wait(tokens * gap + 60):
            raise SystemExit("the ticker's streams did not end")
        cores = (cpu_seconds(proc.pid) - cpu0) / (time.monotonic() - wall0)
        # The other streams got their frames too: each ends with "done".
        if streams and drain.wait_done() != len(streams):
            raise SystemExit("not every run stream ended with done")
        for s in probes:
            s.close()
        if len(delays) < tokens * nprobes * 0.9:
            raise SystemExit(f"only {len(delays)} of {tokens * nprobes} token frames reached the probes")
        delays.sort()
        return {"median": statistics.median(delays), "p90": delays[len(delays) * 9 // 10], "max": delays[-1],
                "cores": cores, "threads": threads_open, "rss": rss_open}
    finally:
        proc.kill()
        proc.wait()
        if drain:
            drain.stop()
        if fifo:
            set_fifo(False)


def tokens_part(orvels, tmp, hard, scheds):
    for n, separate in ((1, False), (300, False), (1000, False), (1000, True)):
        for sched in scheds:
            for orvel in orvels:
                r = token_delay(orvel, tmp, hard, n, separate, sched == "fifo")
                what = f"{n} streams, " + ("1 + 4 quiet runs" if separate else "one run")
                if r is None:
                    print(f"{what:28} {sched:5} {orvel}: SCHED_FIFO not allowed", flush=True)
                    continue
                print(f"{what:28} {sched:5} {orvel}: token to client median {r['median']:6.2f} ms  "
                      f"p90 {r['p90']:6.2f} ms  max {r['max']:6.1f} ms  cores busy {r['cores']:.2f}  "
                      f"threads {r['threads']}  rss {r['rss']:.1f} MiB  load {os.getloadavg()[0]:.1f}", flush=True)


def install_agents(home, n):
    agents = os.path.join(home, "agents")
    os.makedirs(agents, mode=0o700)
    for i in range(n):
        aid = f"ag{i:04}"
        d = os.path.join(agents, aid)
        os.makedirs(d, mode=0o700)
        rec = {"agent_id": aid, "ref": f"acme/agent-{i}", "version": "1.0.0", "description": f"Bench agent {i}",
               "category": "tools", "bundle_sha256": "a" * 64, "file_count": 2, "has_requirements": False,
               "installed_at": 1700000000}
        with open(os.path.join(d, "install.json"), "w") as f:
            f.write(json.dumps(rec, indent=2) + "\n")
    signed_in(home)
    time.sleep(0.3)  # older than the file system's clock tick, as a library is


def pages_part(orvels, tmp, hard, seconds=5, rounds=3):
    tool = build_tool(tmp, "page_load")
    home = os.path.join(tmp, "pages", ".qel")
    install_agents(home, 100)
    consoles = [start(o, home, (hard, hard)) for o in orvels]
    try:
        rates = {}
        for r in range(rounds):
            for conns in (1, 8):
                for k, (proc, port) in enumerate(consoles):
                    cpu0, wall0 = cpu_seconds(proc.pid), time.monotonic()
                    p = subprocess.run([tool, str(port), "/library", str(conns), str(seconds)], input=KEY + "\n",
                                       capture_output=True, text=True, check=True)
                    cores = (cpu_seconds(proc.pid) - cpu0) / (time.monotonic() - wall0)
                    rate, failures, own = p.stdout.split()
                    rates.setdefault((k, conns), []).append((float(rate), cores, float(own), os.getloadavg()[0]))
        for conns in (1, 8):
            for k, orvel in enumerate(orvels):
                runs = rates[(k, conns)]
                med = statistics.median(x[0] for x in runs)
                print(f"library page, {conns} connection{'s' if conns > 1 else ' '} {orvel}: "
                      f"{med:9.0f} pages/s (runs {', '.join(f'{x[0]:.0f}' for x in runs)})  "
                      f"console cores {statistics.median(x[1] for x in runs):.2f}  "
                      f"load generator cores {statistics.median(x[2] for x in runs):.2f}  "
                      f"load average {statistics.median(x[3] for x in runs):.1f}", flush=True)
        for k, orvel in enumerate(orvels):
            one = statistics.median(x[0] for x in rates[(k, 1)])
            eight = statistics.median(x[0] for x in rates[(k, 8)])
            print(f"library page, 8 / 1 connections {orvel}: {eight / one:.2f} x", flush=True)
    finally:
        for proc, _ in consoles:
            proc.kill()
            proc.wait()


def settle(pid, threads, timeout=20):
    """Waits (bounded) until the console is back to `threads` threads."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and status_of(pid)[0] > threads:
        time.sleep(0.1)
    time.sleep(0.5)


def memory_part(orvels, tmp, hard, n=1000):
    for keep in (False, True):
        for orvel in orvels:
            memory_round(orvel, tmp, hard, n, keep)
    for orvel in orvels:
        large_runs(orvel, tmp, hard)


def memory_round(orvel, tmp, hard, n, keep, minute=60, before_idle=55):
    home = os.path.join(tmp, f"memory-{secrets.token_hex(3)}", ".qel")
    os.makedirs(home, mode=0o700)
    studio_project(home, "ticker")
    go = os.path.join(os.path.dirname(home), "go")
    proc, port = start(orvel, home, (hard, hard))
    drain = None
    try:
        pings(port, 3)
        threads0, idle0 = status_of(proc.pid)
        ticker = start_test_run(port, "ticker", {"go": go, "tokens": "20", "gap": "0.02"})
        streams = [open_stream(port, ticker) for _ in range(n)]
        for s in streams:
            read_head(s)
        drain = Drain(tmp, streams, keep=keep)
        open_threads, open_rss = status_of(proc.pid)
        with open(go, "w"):
            pass
        drain.wait_done()
        done_at = time.monotonic()
        if keep:
            # The clients keep their connections: a minute after "done",
            # just before the console's idle time-out ends them, then once
            # it has.
            time.sleep(max(0, done_at + before_idle - time.monotonic()))
            pings(port, 3)
            threads1, rss1 = status_of(proc.pid)
            drain.wait_closed()
            settle(proc.pid, threads0)
            pings(port, 3)
            threads2, rss2 = status_of(proc.pid)
            print(f"memory, clients keep connections {orvel}: idle {idle0:6.1f} MiB ({threads0} threads)  "
                  f"with {n} run streams {open_rss:6.1f} MiB ({open_threads} threads)  "
                  f"{before_idle} s after done {rss1:6.1f} MiB ({threads1} threads)  "
                  f"after the connections' end {rss2:6.1f} MiB ({threads2} threads)", flush=True)
        else:
            time.sleep(max(0, done_at + minute - time.monotonic()))
            pings(port, 3)
            threads1, idle1 = status_of(proc.pid)
            print(f"memory, clients close at done {orvel}: idle {idle0:6.1f} MiB ({threads0} threads)  "
                  f"with {n} run streams {open_rss:6.1f} MiB ({open_threads} threads)  "
                  f"{minute} s after done {idle1:6.1f} MiB ({threads1} threads)", flush=True)
    finally:
        proc.kill()
        proc.wait()
        if drain:
            drain.stop()


def large_runs(orvel, tmp, hard, runs=3, tokens=120, size=900_000, minute=60):
    """Runs that each stream far more than the console keeps of a run, one
    after the other, each followed by one stream (as a chat page); the
    console's memory at the end of each and a minute after the last."""
    home = os.path.join(tmp, f"large-{secrets.token_hex(3)}", ".qel")
    os.makedirs(home, mode=0o700)
    studio_project(home, "ticker")
    go = os.path.join(os.path.dirname(home), "go")
    with open(go, "w"):
        pass
    proc, port = start(orvel, home, (hard, hard))
    drain = None
    try:
        pings(port, 3)
        _, idle0 = status_of(proc.pid)
        after = []
        for _ in range(runs):
            run_id = start_test_run(port, "ticker", {"go": go, "tokens": str(tokens), "gap": "0", "size": str(size)})
            s = open_stream(port, run_id)
            read_head(s)
            drain = Drain(tmp, [s], procs=1)
            drain.wait_done(timeout=600)
            drain.stop()
            drain = None
            after.append(status_of(proc.pid)[1])
        time.sleep(minute)
        pings(port, 3)
        threads1, idle1 = status_of(proc.pid)
        streamed = runs * tokens * size / (1 << 20)
        print(f"memory, {runs} runs of {tokens} tokens of {size // 1000} KB ({streamed / runs:.0f} MiB each) {orvel}: "
              f"idle {idle0:6.1f} MiB  after each run " + " ".join(f"{m:6.1f}" for m in after) +
              f" MiB  {minute} s after {idle1:6.1f} MiB ({threads1} threads)", flush=True)
    finally:
        proc.kill()
        proc.wait()
        if drain:
            drain.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--orvel", action="append", help="an orvel binary (again for more, side by side)")
    ap.add_argument("--parts", default="pings,tokens,pages,memory")
    ap.add_argument("--sched", default="plain,fifo", help="plain, fifo (SCHED_FIFO 10, as chrt -f 10) or both")
    args = ap.parse_args()
    orvels = args.orvel or ["build/src/cmd/qel/orvel"]
    parts = args.parts.split(",")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    hard = max(hard, 4096) if hard == resource.RLIM_INFINITY else hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    tmp = tempfile.mkdtemp(prefix="orvel-load-")
    try:
        print(f"{os.cpu_count()} processors, load average {os.getloadavg()[0]:.1f}", flush=True)
        if "pings" in parts:
            for orvel in orvels:
                print(orvel)
                pings_part(orvel, tmp, hard)
        if "tokens" in parts:
            tokens_part(orvels, tmp, hard, args.sched.split(","))
        if "pages" in parts:
            pages_part(orvels, tmp, hard)
        if "memory" in parts:
            memory_part(orvels, tmp, hard)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
