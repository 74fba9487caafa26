"""`orvel console` against what any other program on the machine can do
through a browser or a socket: a page of another local site posts forms,
frames the console and sends no-cors fetches (Debian's chromium through
playwright-core, tests/browser/console_trust.mjs); slow clients and many
open event streams do not keep the console from answering."""

import http.server
import json
import os
import re
import resource
import socket
import subprocess
import threading
import time
import unittest
import urllib.request

from harness import HERE, StoreTestCase, snapshot
from test_console import Console

BROWSER = os.path.join(HERE, "..", "browser")
SHOTS = os.path.join(os.environ.get("ORVEL_TEST_OUTPUT", "/tmp"), "console-trust")

# Writes the file named by the message: a run that happened leaves it.
MARKER = '''def run(inputs):
    with open(inputs["previous_output"]["message"], "a") as f:
        f.write("run\\n")
    return {"answer": "ran"}
'''

FORMS = '''<!doctype html><title>sending</title>
<form id="install" method="post" action="{console}/store/install" target="s1">
  <input name="ref" value="ada/newbie"></form>
<form id="delete" method="post" action="{console}/vault/GROQ_API_KEY/delete" target="s2"></form>
<form id="endpoint" method="post" action="{console}/vault/local" target="s3">
  <input name="label" value="EVIL"><input name="runtime" value="ollama">
  <input name="endpoint" value="http://127.0.0.1:9/v1"><input name="key_var" value="OPENAI_BASE_URL">
  <input name="purpose" value="chat"></form>
<iframe name="s1"></iframe><iframe name="s2"></iframe><iframe name="s3"></iframe>
<script>
const frames = ["s1", "s2", "s3"].map((n) => new Promise((ok) => document.querySelector(`iframe[name=${{n}}]`)
  .addEventListener("load", ok, {{ once: true }})));
for (const id of ["install", "delete", "endpoint"]) document.getElementById(id).submit();
const text = (body) => ({{ method: "POST", mode: "no-cors", headers: {{ "Content-Type": "text/plain" }},
                         body: JSON.stringify(body) }});
const calls = [
  ["{console}/v1/compat/openai/chat/completions",
   {{ model: "ada/marker", messages: [{{ role: "user", content: {marker} }}] }}],
  ["{console}/v1/interop/a2a/{agent}/message", {{ message: {{ role: "user", parts: [{{ kind: "text", text: {marker} }}] }} }}],
  ["{console}/v1/interop/mcp", {{ jsonrpc: "2.0", id: 1, method: "tools/call",
                                  params: {{ name: "{tool}", arguments: {{ message: {marker} }} }} }}],
];
window.fetchResults = [];
Promise.all([...frames, ...calls.map(([url, body]) => fetch(url, text(body))
    .then((r) => window.fetchResults.push(r.type), (e) => window.fetchResults.push("refused")))])
  .then(() => {{ document.title = "sent"; }});
</script>'''

FRAME = '''<!doctype html><title>framing</title>
<iframe id="console" src="{console}/store" style="opacity:0.5;width:900px;height:600px"></iframe>
<script>document.getElementById("console").addEventListener("load", () => {{ document.title = "framed"; }});</script>'''


class AttackSite:
    """Another local site: a server of its own on a loopback port."""

    def __init__(self, pages):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = pages.get(self.path, "").encode()
                self.send_response(200 if body else 404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        # The same site as the console (sites ignore ports): the browser
        # sends the console's cookie along with this site's requests.
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ConsoleTrustTest(StoreTestCase):
    def setUp(self):
        super().setUp()
        self.markers = os.path.join(self.tmp, "markers")
        os.makedirs(self.markers)
        self.save_sign_in("tok-alice", "alice@example.com")

    def console(self, *args, **kw):
        c = Console(self, "console", "--listen", "127.0.0.1:0", *args, **kw)

        def stop():
            if c.proc.poll() is None:
                c.proc.kill()
            c.proc.communicate()

        self.addCleanup(stop)
        return c

    def test_another_local_site_changes_nothing(self):
        if not os.path.isdir(os.path.join(HERE, "..", "..", "node_modules", "playwright-core")):
            self.fail("playwright-core is missing: run scripts/setup.sh")
        ids = {}
        for slug in ("marker", "newbie"):
            agent = self.store.admin("/_admin/agent", {
                "owner": "ada", "slug": slug, "description": slug, "files": {"main.py": MARKER},
                "inputs_schema": {"type": "object", "properties": {"message": {"type": "string"}}},
                "outputs_schema": {"type": "object", "properties": {}}})
            ids[slug] = agent["agent_id"]
        rc, _, err = self.orvel("install", "ada/marker")
        self.assertEqual(rc, 0, err)
        c = self.console()
        # A key in the vault, saved the way a program that is no browser
        # does it (no Origin).
        status, _, _ = c.request("POST", "/vault", {"Content-Type": "application/x-www-form-urlencoded"},
                                 "label=GROQ_API_KEY&provider=groq&value=sk-real")
        self.assertEqual(status, 303)
        vault = os.path.join(self.home, "vault.json")
        before = open(vault).read()
        library = sorted(os.listdir(os.path.join(self.home, "agents")))

        marker = os.path.join(self.markers, "interop.runs")
        # The other site aims at the console's browser host name, as if it
        # had learnt it: where the cookie is.
        opening = c.proc.stdout.readline() + c.proc.stdout.readline()
        browser_host = re.search(r"Open: http://(k[0-9a-f]{32}\.localhost):", opening).group(1)
        console_url = f"http://{browser_host}:{c.port}"
        site = AttackSite({
            "/forms.html": FORMS.format(console=console_url, agent=ids["marker"], tool=ids["marker"],
                                        marker=json.dumps(marker)),
            "/frame.html": FRAME.format(console=console_url),
        })
        self.addCleanup(site.close)
        os.makedirs(SHOTS, exist_ok=True)
        p = subprocess.run(["node", os.path.join(BROWSER, "console_trust.mjs"), str(c.port), c.key, site.url, SHOTS],
                           capture_output=True, text=True, timeout=600, cwd=BROWSER)
        self.assertEqual(p.returncode, 0, p.stderr[-3000:])
        out = json.loads(p.stdout.strip().splitlines()[-1])

        # The opening links lost their key at once; a browser without the
        # cookie gets the page that says how to open the console.
        self.assertEqual(out["opened"], ["/", "/"])
        self.assertEqual(out["landed"], [console_url, console_url])
        self.assertEqual(out["cookieDomains"], [browser_host])
        self.assertEqual(out["loopback"], [401, 401])
        self.assertEqual(out["stranger"], {"status": 401, "heading": "Open orvel-store from the app"})
        # Nothing of the other site's doing happened.
        self.assertEqual(out["framedClick"], "no button")
        self.assertEqual(len(out["fetches"]), 3)
        self.assertFalse(os.path.exists(marker), "an interop endpoint ran the agent for another site")
        self.assertEqual(sorted(os.listdir(os.path.join(self.home, "agents"))), library)
        after = json.load(open(vault))
        labels = [e["label"] for e in after.get("entries", after) if isinstance(e, dict)]
        self.assertIn("GROQ_API_KEY", labels)
        self.assertNotIn("EVIL", labels)
        self.assertIn("GROQ_API_KEY", before)
        # The console's own pages work under its browser host name.
        self.assertEqual([o["flash"].strip() for o in out["own"]],
                         ["saved OWN_KEY_ONE to your vault", "saved OWN_KEY_TWO to your vault"])
        status, _, page = c.request("GET", "/vault")
        self.assertIn("OWN_KEY_TWO", page)
        # No run was kept for the other site, no agent was run.
        self.assertFalse(os.path.exists(marker))

    def test_another_account_is_refused(self):
        c = self.console()
        key_file = os.path.join(self.home, "console-secret")
        self.assertEqual(os.stat(key_file).st_mode & 0o777, 0o600)
        self.assertEqual(open(key_file).read().strip(), c.key)
        self.assertRegex(c.key, r"^[0-9a-f]{64}$")
        os.makedirs(os.path.join(self.tmp, "proj"))
        before = snapshot(self.home)
        form = "application/x-www-form-urlencoded"
        requests = [
            ("GET", "/", None, None), ("GET", "/vault", None, None), ("GET", "/library", None, None),
            ("GET", "/settings", None, None), ("GET", "/master/events", None, None),
            ("POST", "/vault", form, "label=EVIL_KEY&provider=groq&value=x"),
            ("POST", "/studio/open", form, "dir=" + os.path.join(self.tmp, "proj")),
            ("POST", "/master/send", form, "text=hi"),
            ("POST", "/v1/compat/openai/chat/completions", "application/json",
             json.dumps({"model": "x", "messages": [{"role": "user", "content": "hi"}]})),
            ("POST", "/v1/interop/mcp", "application/json", json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})),
            ("GET", "/.well-known/agent-card.json", None, None),
        ]
        # Another account of this machine, which cannot read the owner's
        # home folder: the child drops to "nobody" before it sends anything.
        script = (
            "import json, sys, urllib.request, urllib.error\n"
            "out = []\n"
            "for m, path, ctype, body in json.loads(sys.argv[2]):\n"
            "    req = urllib.request.Request(sys.argv[1] + path, method=m, data=body.encode() if body else None,\n"
            "                                 headers={'Content-Type': ctype} if ctype else {})\n"
            "    try:\n"
            "        with urllib.request.urlopen(req, timeout=30) as r: out.append(r.status)\n"
            "    except urllib.error.HTTPError as e: out.append(e.code)\n"
            "print(json.dumps(out))\n")

        def drop():
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)

        p = subprocess.run(["python3", "-c", script, f"http://127.0.0.1:{c.port}", json.dumps(requests)],
                           capture_output=True, text=True, timeout=120, preexec_fn=drop, cwd="/")
        self.assertEqual(p.returncode, 0, p.stderr)
        # Refused at the socket, before any key rule or route runs.
        self.assertEqual(json.loads(p.stdout), [403] * len(requests))
        self.assertEqual(snapshot(self.home), before)
        # The owner, with the key, is answered.
        self.assertEqual(c.request("GET", "/vault")[0], 200)
        self.assertEqual(c.request("POST", "/vault", {"Content-Type": form}, "label=OWN_KEY&provider=groq&value=x")[0],
                         303)
        # The key file stays for the programs that keep the key.
        rc, _, _ = c.stop()
        self.assertEqual(rc, 0)
        self.assertEqual(open(key_file).read().strip(), c.key)

    def test_vault_refuses_secrets_in_addresses_and_huge_values(self):
        c = self.console()
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        status, _, page = c.request("POST", "/vault/local", form,
                                    "label=OPENAI_BASE_URL&runtime=ollama&endpoint=http%3A%2F%2Fme%3Asecret%40127.0.0.1"
                                    "%3A11434%2Fv1&key_var=OPENAI_API_KEY&purpose=chat")
        self.assertEqual(status, 422)
        self.assertIn("put the key in the API key field", page)
        status, _, page = c.request("POST", "/vault", form, "label=BIG_KEY&provider=groq&value=" + "k" * 70000)
        self.assertEqual(status, 422)
        self.assertIn("at most 64 KiB", page)
        self.assertFalse(os.path.exists(os.path.join(self.home, "vault.json")))

    def raise_own_limit(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        self.assertGreaterEqual(hard, 4096, "the test itself needs more than 2300 open files")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        return hard

    def ping(self, c):
        with urllib.request.urlopen(f"http://127.0.0.1:{c.port}/ping", timeout=30) as r:
            return r.status

    def test_slow_clients_leave_room_for_pages(self):
        # Under a limit of 1024 open files that the console cannot raise:
        # more slow clients than it has descriptors for.
        c = self.console(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024)))
        self.raise_own_limit()
        slow = []
        try:
            for _ in range(1100):
                s = socket.create_connection(("127.0.0.1", c.port), timeout=10)
                s.sendall(b"G")
                slow.append(s)
            # A byte a second from every slow client, while pages are asked for.
            for _ in range(3):
                for s in slow:
                    try:
                        s.send(b"E", socket.MSG_DONTWAIT)
                    except OSError:
                        pass
                self.assertEqual(self.ping(c), 204)
                time.sleep(1)
        finally:
            for s in slow:
                s.close()
        self.assertIsNone(c.proc.poll())

    def test_readers_that_never_read_leave_room_for_the_owner(self):
        # 1,100 connections that each pipeline 99 requests for a static
        # file (no key needed; 99 of its answers are more than the socket
        # buffers hold) and never read, kept up from a thread of their own,
        # against a console that cannot raise its limit of 1024 open files:
        # more connections than it has room for.
        c = self.console(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024)))
        self.raise_own_limit()
        burst = (f"GET /static/vendor/htmx.min.js HTTP/1.1\r\nHost: 127.0.0.1:{c.port}\r\n\r\n" * 99).encode()
        stop = threading.Event()
        opened = threading.Event()
        readers = []

        def attack():
            # 1,100 at once, then the 20 oldest replaced every 0.1 s.
            while not stop.is_set():
                for _ in range(1100 if not readers else 20):
                    try:
                        s = socket.create_connection(("127.0.0.1", c.port), timeout=10)
                        s.setblocking(False)
                        s.send(burst)
                    except OSError:
                        continue
                    readers.append(s)
                while len(readers) > 1100:
                    readers.pop(0).close()
                opened.set()
                stop.wait(0.1)

        t = threading.Thread(target=attack, daemon=True)
        t.start()
        try:
            self.assertTrue(opened.wait(120), "the 1,100 readers never got their connections")
            # The owner's heartbeat and pages answer all the while.
            for _ in range(5):
                self.assertEqual(self.ping(c), 204)
                req = urllib.request.Request(f"http://127.0.0.1:{c.port}/library", headers=c.auth())
                with urllib.request.urlopen(req, timeout=30) as r:
                    self.assertEqual(r.status, 200)
                    self.assertIn(b"</html>", r.read())
                time.sleep(0.5)
        finally:
            stop.set()
            t.join(30)
            for s in readers:
                s.close()
        # A reader got one answer, and its connection ended there.
        s = socket.create_connection(("127.0.0.1", c.port), timeout=10)
        s.sendall(burst)
        got = b""
        s.settimeout(30)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        s.close()
        self.assertEqual(got.count(b"HTTP/1.1 200"), 1)
        self.assertEqual(got.count(b"Connection: close"), 1)
        self.assertIsNone(c.proc.poll())

    def test_a_thousand_open_streams_leave_room_for_pages(self):
        # The usual soft limit of 1024 open files, below a higher hard one:
        # the console raises its own.
        hard = self.raise_own_limit()
        c = self.console(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard)))
        streams = []
        try:
            for _ in range(1000):
                s = socket.create_connection(("127.0.0.1", c.port), timeout=30)
                s.sendall(f"GET /master/events HTTP/1.1\r\nHost: 127.0.0.1:{c.port}\r\n"
                          f"Authorization: Bearer {c.key}\r\n\r\n".encode())
                streams.append(s)
            # Every stream has its head: none stalls.
            for s in streams:
                self.assertTrue(s.recv(64).startswith(b"HTTP/1.1 200"))
            self.assertEqual(self.ping(c), 204)
        finally:
            for s in streams:
                s.close()
        self.assertIsNone(c.proc.poll())


if __name__ == "__main__":
    unittest.main()
