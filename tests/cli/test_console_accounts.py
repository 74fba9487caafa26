"""The console answers only the account that started it: another account of
the machine (a child that has dropped to "nobody") is refused at the
socket by `orvel console` and by the headless `orvel app`, on every kind of
route and with everything the owner's programs and browser hold (the key,
the cookie, the browser host name), over loopback and, behind a wildcard
listener, over every other address of this machine; a flood of its
connections neither slows the owner's pages much nor costs the console
threads; the owner's own programs are served alongside."""

import json
import os
import re
import select
import socket
import statistics
import subprocess
import time
import unittest

from harness import ORVEL, StoreTestCase, free_port, ping, snapshot
from test_console import Console

REFUSAL = "this console answers only the account that started it\n"

# Run as "nobody": each case is written to its own connection to the port
# at 127.0.0.1 (or the address given third) twice over, so that a second
# request behind the first would show, and everything the console sends
# back until it closes (within 20 seconds) is kept.
AS_NOBODY = r'''
import json, socket, sys, threading, time
port, cases = int(sys.argv[1]), json.loads(sys.argv[2])
address = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
out = [None] * len(cases)

def one(i, raw):
    s = socket.create_connection((address, port), timeout=20)
    deadline = time.monotonic() + 20
    got = b""
    try:
        s.sendall(raw.encode())
        while True:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            b = s.recv(65536)
            if not b:
                break
            got += b
    except ConnectionResetError:
        got += b"<reset>"
    except socket.timeout:
        got += b"<still open>"
    s.close()
    out[i] = got.decode("latin-1")

# All at once, so that connections the console keeps open cost one wait.
threads = [threading.Thread(target=one, args=(i, raw)) for i, raw in enumerate(cases)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(out))
'''


# setpriv drops every right before the interpreter starts; the search of
# PATH finds a python3 that nobody may run.
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "python3"]


def as_nobody(port, cases, address="127.0.0.1"):
    p = subprocess.run(NOBODY + ["-c", AS_NOBODY, str(port), json.dumps(cases), address], capture_output=True,
                       text=True, timeout=300, cwd="/")
    if p.returncode != 0:
        raise AssertionError(p.stderr)
    return json.loads(p.stdout)


# Run as "nobody": a connect flood against 127.0.0.1:port, bounded in time
# and count. Each of a few processes keeps many connections on their way
# at once (connects that do not wait for their handshake) and closes the
# oldest as it opens the next, as a flood that wants to fill the server's
# queue would. It says "flooding" once they have all begun, then how many
# connections each made.
FLOOD = r'''
import collections, os, socket, sys, time
port, procs, seconds, most = (int(a) for a in sys.argv[1:5])
r, w = os.pipe()
kids = []
for _ in range(procs):
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.write(w, b".")
        made, window = 0, collections.deque()
        end = time.monotonic() + seconds
        while made < most and time.monotonic() < end:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            made += 1
            window.append(s)
            if len(window) > 128:
                window.popleft().close()
        for s in window:
            s.close()
        os.write(w, f"{made}\n".encode())
        os._exit(0)
    kids.append(pid)
os.close(w)
f = os.fdopen(r)
assert f.read(procs) == "." * procs
print("flooding", flush=True)
for pid in kids:
    os.waitpid(pid, 0)
print(" ".join(f.read().split()), flush=True)
'''


def ping_once(port, address="127.0.0.1"):
    """Seconds from connecting to the end of the answer's head, of one
    /ping on a connection of its own, and the answer's status."""
    started = time.monotonic()
    with socket.create_connection((address, port), timeout=60) as s:
        s.sendall(f"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        got = b""
        while b"\r\n\r\n" not in got:
            b = s.recv(4096)
            if not b:
                break
            got += b
    return time.monotonic() - started, int(got[9:12] or 0)


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def network_addresses(family):
    """This machine's own addresses of `family` ("inet" or "inet6") off
    loopback (and off IPv6 link-local, which needs a zone)."""
    out = subprocess.run(["ip", "-o", "-f", family, "addr", "show", "scope", "global"], capture_output=True,
                         text=True, timeout=60).stdout
    return [m.group(1) for m in re.finditer(r"\s(?:inet|inet6) ([0-9a-fA-F.:]+)/", out)]


def request(method, target, host, headers=(), body=""):
    head = f"{method} {target} HTTP/1.1\r\nHost: {host}\r\n"
    for h in headers:
        head += h + "\r\n"
    if body or method == "POST":
        head += f"Content-Length: {len(body.encode())}\r\n"
    return head + "\r\n" + body


class ConsoleAccountsTest(StoreTestCase):
    def setUp(self):
        super().setUp()
        # Signed in, so that pages open past the sign-in gate.
        self.save_sign_in("tok-alice", "alice@example.com")
        if os.geteuid() != 0:
            self.skipTest("needs root, to act as another account")

    def owner_cookie(self, link):
        """The cookie the printed opening link gives the owner's browser,
        and the browser host it is set under."""
        m = re.fullmatch(r"Open: http://([^/:]+):(\d+)(/\S*)\n", link)
        self.assertIsNotNone(m, link)
        host = f"{m.group(1)}:{m.group(2)}"
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-D", "-", "-H", f"Host: {host}",
                              f"http://127.0.0.1:{m.group(2)}{m.group(3)}"], capture_output=True, text=True,
                             timeout=60).stdout
        c = re.search(r"(?im)^set-cookie: (orvel_session=[^;\r\n]+)", out)
        self.assertIsNotNone(c, out)
        return host, c.group(1)

    def curl(self, port, path, host, *args):
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", f"Host: {host}", *args,
                              f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, timeout=60)
        return int(out.stdout)

    def cases(self, port, key, browser_host, cookie):
        """Every kind of route, with each of the owner's credentials."""
        form = "Content-Type: application/x-www-form-urlencoded"
        js = "Content-Type: application/json"
        routes = [
            ("GET", "/ping", [], ""),
            ("GET", "/static/console.css", [], ""),
            ("GET", "/vault/mcp/oauth/callback", [], ""),
            ("GET", "/vault/mcp/oauth/callback?state=made-up&code=x", [], ""),
            ("POST", "/v1/compat/openai/chat/completions", [js],
             json.dumps({"model": "x", "messages": [{"role": "user", "content": "hi"}]})),
            ("POST", "/v1/interop/mcp", [js, "Accept: application/json, text/event-stream"],
             json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})),
            ("GET", "/.well-known/agent-card.json", [], ""),
            ("POST", "/v1/interop/a2a/x/message", [js], json.dumps({"jsonrpc": "2.0", "id": 1})),
            ("GET", "/", [], ""),
            ("GET", "/vault", [], ""),
            ("GET", "/master/events", [], ""),
            ("POST", "/vault", [form], "label=EVIL_KEY&provider=groq&value=x"),
            ("POST", "/settings/history/clear", [form], ""),
        ]
        creds = [
            (f"127.0.0.1:{port}", [f"Authorization: Bearer {key}"]),
            (browser_host, [f"Cookie: {cookie}"]),
            (browser_host, [f"Cookie: {cookie}", f"Authorization: Bearer {key}"]),
            (f"localhost:{port}", []),
        ]
        out = []
        for method, path, headers, body in routes:
            for host, cred in creds:
                one = request(method, path, host, headers + cred, body)
                out.append(one + one)
        # A connection that never sends a byte is answered too.
        out.append("")
        return out

    def assert_refused(self, port, key, browser_host, cookie):
        cases = self.cases(port, key, browser_host, cookie)
        before = snapshot(self.home)
        answers = as_nobody(port, cases)
        self.assertEqual(len(answers), len(cases))
        for case, got in zip(cases, answers):
            head, _, body = got.partition("\r\n\r\n")
            self.assertTrue(head.startswith("HTTP/1.1 403 Forbidden\r\n"), (case, got))
            self.assertEqual(body, REFUSAL, (case, got))
            self.assertEqual(got.count("HTTP/1.1 "), 1, (case, got))
            for secret in (key, cookie, browser_host):
                self.assertNotIn(secret, got)
        # Nothing was saved, cleared or run.
        self.assertEqual(snapshot(self.home), before)

    def assert_owner_served(self, port, key, browser_host, cookie):
        loop = f"127.0.0.1:{port}"
        self.assertEqual(self.curl(port, "/ping", loop), 204)
        self.assertEqual(self.curl(port, "/static/console.css", loop), 200)
        self.assertEqual(self.curl(port, "/vault", loop, "-H", f"Authorization: Bearer {key}"), 200)
        self.assertEqual(self.curl(port, "/vault", browser_host, "-H", f"Cookie: {cookie}"), 200)
        self.assertEqual(self.curl(port, "/.well-known/agent-card.json", loop, "-H", f"Authorization: Bearer {key}"),
                         200)
        self.assertEqual(self.curl(port, "/v1/interop/mcp", loop, "-H", f"Authorization: Bearer {key}", "-H",
                                   "Content-Type: application/json", "-H", "Accept: application/json, text/event-stream",
                                   "--data", json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})), 200)

    def test_the_console_refuses_another_account_on_every_route(self):
        c = Console(self, "console", "--listen", "127.0.0.1:0")
        self.addCleanup(lambda: c.proc.poll() is None and c.proc.kill())
        c.proc.stdout.readline()
        browser_host, cookie = self.owner_cookie(c.proc.stdout.readline())
        self.assert_owner_served(c.port, c.key, browser_host, cookie)
        self.assert_refused(c.port, c.key, browser_host, cookie)
        # The owner is still served, on connections made after the refusals
        # and on the cookie the refused account replayed.
        self.assert_owner_served(c.port, c.key, browser_host, cookie)
        rc, _, err = c.stop()
        self.assertEqual(rc, 0, err)
        # Accounts could be told: nothing was said of them.
        self.assertNotIn("cannot tell which account", err)

    def test_the_headless_app_refuses_another_account_on_every_route(self):
        port = free_port()
        e = dict(self.env)
        e.update({"DISPLAY": "", "WAYLAND_DISPLAY": ""})
        app = subprocess.Popen([ORVEL, "app", "--no-install", "--listen", f"127.0.0.1:{port}"], env=e, cwd=self.tmp,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def stop():
            if app.poll() is None:
                app.kill()
            app.communicate(timeout=60)

        self.addCleanup(stop)
        deadline = time.monotonic() + 60
        while ping(port) != 204:
            self.assertIsNone(app.poll())
            self.assertLess(time.monotonic(), deadline, "the app did not serve")
            time.sleep(0.05)
        app.stdout.readline()
        browser_host, cookie = self.owner_cookie(app.stdout.readline())
        with open(os.path.join(self.home, "console-secret")) as f:
            key = f.read().strip()
        self.assert_owner_served(port, key, browser_host, cookie)
        self.assert_refused(port, key, browser_host, cookie)
        self.assert_owner_served(port, key, browser_host, cookie)
        app.terminate()
        _, err = app.communicate(timeout=60)
        self.assertEqual(app.returncode, 0, err)
        self.assertNotIn("cannot tell which account", err)

    def test_a_connect_flood_of_another_account_leaves_the_owner_served(self):
        c = Console(self, "console", "--listen", "127.0.0.1:0")
        self.addCleanup(lambda: c.proc.poll() is None and c.proc.kill())
        idle = [ping_once(c.port)[0] for _ in range(100)]
        threads = threads_of(c.proc.pid)
        flood = subprocess.Popen(NOBODY + ["-c", FLOOD, str(c.port), "4", "8", "150000"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, cwd="/")
        self.addCleanup(lambda: flood.poll() is None and flood.kill())
        ready, _, _ = select.select([flood.stdout], [], [], 60)
        self.assertTrue(ready, "the flood did not begin")
        self.assertEqual(flood.stdout.readline(), "flooding\n", flood.stderr.read() if flood.poll() else "")
        during, most = [], threads
        while len(during) < 100 and flood.poll() is None:
            took, status = ping_once(c.port)
            self.assertEqual(status, 204)
            during.append(took)
            most = max(most, threads_of(c.proc.pid))
        out, err = flood.communicate(timeout=120)
        self.assertEqual(flood.returncode, 0, err)
        made = sum(int(n) for n in out.split())
        # Each ping takes milliseconds: half of them at least fit in the
        # flood's seconds.
        self.assertGreaterEqual(len(during), 50, f"only {len(during)} pings answered during the flood: {during}")
        idle_median, median = statistics.median(idle), statistics.median(during)
        tail = sorted(during)[len(during) * 9 // 10]
        print(f"\n/ping: idle median {idle_median * 1000:.2f} ms; during a flood of {made} connection attempts "
              f"from another account, median {median * 1000:.2f} ms, 90th percentile {tail * 1000:.2f} ms; "
              f"console threads {threads} idle, at most {most}")
        # A few times the idle figure (the flood's processes take their
        # share of the machine too), and no tenth of the pings waited for
        # a handshake the full queue dropped, which is tried again only
        # after a second.
        self.assertLess(median, 5 * idle_median + 0.010)
        self.assertLess(tail, 1.0)
        # At most the three accepting threads that join while connections
        # come faster than one takes them, and the owner's own.
        self.assertLessEqual(most, threads + 5)
        self.assertEqual(ping_once(c.port)[1], 204)
        rc, _, err = c.stop()
        self.assertEqual(rc, 0, err)
        self.assertNotIn("cannot tell which account", err)

    def test_a_wildcard_console_refuses_another_account_over_every_address_of_this_machine(self):
        v4, v6 = network_addresses("inet"), network_addresses("inet6")
        if not v4 and not v6:
            print("\nthis machine has no address off loopback: only loopback is tried behind the wildcard")
        for listen, over in (("0.0.0.0:0", ["127.0.0.1"] + v4), ("[::]:0", ["::1"] + v6 + v4)):
            with self.subTest(listen=listen):
                p = subprocess.Popen([ORVEL, "console", "--listen", listen], env=self.env, cwd=self.tmp,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.addCleanup(lambda p=p: p.poll() is None and p.kill())
                m = re.search(r"http://(?:[0-9.]+|\[[0-9a-f:]*\]):(\d+)", p.stdout.readline())
                self.assertIsNotNone(m)
                port = int(m.group(1))
                with open(os.path.join(self.home, "console-secret")) as f:
                    key = f.read().strip()
                cases = [request("GET", "/ping", f"127.0.0.1:{port}"),
                         request("GET", "/vault", f"127.0.0.1:{port}", [f"Authorization: Bearer {key}"]),
                         ""]
                for address in over:
                    # The owner is served over each address...
                    self.assertEqual(ping_once(port, address)[1], 204, address)
                    # ...and another account refused over each, key in hand.
                    for case, got in zip(cases, as_nobody(port, cases, address)):
                        self.assertTrue(got.startswith("HTTP/1.1 403 Forbidden\r\n"), (address, case, got))
                        self.assertTrue(got.endswith("\r\n\r\n" + REFUSAL), (address, case, got))
                        self.assertNotIn(key, got)
                p.terminate()
                _, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 0, err)
                # Every peer was on this machine: its account could be told.
                self.assertNotIn("cannot tell which account", err)


if __name__ == "__main__":
    unittest.main()
