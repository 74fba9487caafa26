"""The console answers only the account that started it: another account of
the machine (a child that has dropped to "nobody") is refused at the
socket by `orvel console` and by the headless `orvel app`, on every kind of
route and with everything the owner's programs and browser hold (the key,
the cookie, the browser host name); the owner's own programs are served
alongside."""

import json
import os
import re
import subprocess
import time
import unittest

from harness import ORVEL, StoreTestCase, free_port, ping, snapshot
from test_console import Console

REFUSAL = "this console answers only the account that started it\n"

# Run as "nobody": each case is written to its own connection (twice over,
# so that a second request behind the first would show), and everything
# the console sends back until it closes (within 20 seconds) is kept.
AS_NOBODY = r'''
import json, socket, sys, threading, time
port, cases = int(sys.argv[1]), json.loads(sys.argv[2])
out = [None] * len(cases)

def one(i, raw):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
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


def as_nobody(port, cases):
    # setpriv drops every right before the interpreter starts; the search
    # of PATH finds a python3 that nobody may run.
    p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "python3", "-c", AS_NOBODY,
                        str(port), json.dumps(cases)], capture_output=True, text=True, timeout=300, cwd="/")
    if p.returncode != 0:
        raise AssertionError(p.stderr)
    return json.loads(p.stdout)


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


if __name__ == "__main__":
    unittest.main()
