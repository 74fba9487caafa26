"""orvel console and app mode from the built binary: the router, guard and
gate tables over real HTTP with raw request targets, and the stops."""

import html.parser
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

from harness import StoreTestCase, ORVEL


class Console:
    """`orvel console` (or app mode) running in the background; its address
    is read from its first line of output."""

    def __init__(self, test, *args, env=None, preexec_fn=None):
        e = dict(test.env)
        if env:
            e.update(env)
        self.proc = subprocess.Popen([ORVEL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e,
                                     cwd=test.tmp, text=True, preexec_fn=preexec_fn)
        line = self.proc.stdout.readline()
        m = re.search(r"http://127\.0\.0\.1:(\d+)", line)
        if not m:
            self.proc.kill()
            raise AssertionError(f"no address in {line!r}: {self.proc.stderr.read()}")
        self.first_line = line
        self.port = int(m.group(1))
        self.host = f"127.0.0.1:{self.port}"
        # The launch's key, which the console wrote before its first line.
        key_file = os.path.join(e.get("QEL_HOME", ""), "console-secret")
        self.key = open(key_file).read().strip() if os.path.exists(key_file) else None

    def auth(self):
        """The header that carries the console's key."""
        return {"Authorization": f"Bearer {self.key}"} if self.key else {}

    def request(self, method, target, headers=None, body=None, host=None):
        """One request with the target exactly as written."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        c.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        c.putheader("Host", self.host if host is None else host)
        given = headers or {}
        if not any(k.lower() in ("authorization", "cookie") for k in given):
            given = {**self.auth(), **given}
        for k, v in given.items():
            c.putheader(k, v)
        if body is not None:
            c.putheader("Content-Length", str(len(body)))
        c.endheaders(body.encode() if body is not None else None)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, dict(r.getheaders()), data.decode("utf-8", "replace")

    def stop(self, sig=signal.SIGTERM, timeout=10):
        self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            raise AssertionError("still running after the signal")
        return self.proc.returncode, out, err


class FailureParts(html.parser.HTMLParser):
    """The texts of a page's failure banners, of their folds' summaries
    and of what they fold."""

    def __init__(self):
        super().__init__()
        self.banners, self.summaries, self.folded = [], [], []
        self._into = None

    def handle_starttag(self, tag, attrs):
        cls = dict(attrs).get("class", "") or ""
        if tag == "div" and "error" in cls.split():
            self._into = self.banners
        elif tag == "summary":
            self._into = self.summaries
        elif tag == "pre" and "output" in cls.split():
            self._into = self.folded
        else:
            return
        self._into.append("")

    def handle_endtag(self, tag):
        if tag in ("div", "summary", "pre"):
            self._into = None

    def handle_data(self, data):
        if self._into is not None:
            self._into[-1] += data


class ConsoleTest(StoreTestCase):
    def start(self, *args, signed_in=True, **kw):
        if signed_in:
            self.save_sign_in("tok-alice", "alice@example.com")
        c = Console(self, "console", "--listen", "127.0.0.1:0", *args, **kw)
        self.addCleanup(lambda: c.proc.poll() is None and c.proc.kill())
        return c

    def test_a_failed_requirement_install_leads_with_pips_error(self):
        # A requirement that no index offers: pip's index is a closed
        # loopback port, so pip fails at once and nothing leaves the
        # machine.
        text_io = {"inputs_schema": json.dumps({"type": "object", "properties": {"text": {"type": "string"}},
                                                "media": {"modality": "text"}}),
                   "outputs_schema": json.dumps({"type": "object", "properties": {"text": {"type": "string"}},
                                                 "media": {"modality": "text"}})}
        self.store.admin("/_admin/agent", {"owner": "ada", "slug": "needy", "agent_id": "ag-needy",
                                           "description": "needs a package",
                                           "files": {"main.py": "def run(inputs):\n    return {'text': 'hi'}\n",
                                                     "requirements.txt": "requests\n"}, **text_io})
        rc, _, err = self.orvel("install", "ada/needy")
        self.assertEqual(rc, 0, err)
        c = self.start(env={"PIP_INDEX_URL": "http://127.0.0.1:9/simple", "PIP_RETRIES": "0",
                            "PIP_CONFIG_FILE": "/dev/null", "PIP_NO_CACHE_DIR": "1"})
        boundary = "qelboundary"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nhello\r\n"
                f"--{boundary}--\r\n")
        status, headers, _ = c.request("POST", "/agents/ag-needy/chat",
                                       {"Content-Type": f"multipart/form-data; boundary={boundary}"}, body)
        self.assertEqual(status, 303, headers)
        deadline = time.monotonic() + 300
        page = ""
        while time.monotonic() < deadline:
            _, _, page = c.request("GET", "/agents/ag-needy/chat/thread")
            if "install dependencies" in page:
                break
            time.sleep(0.1)
        parts = FailureParts()
        parts.feed(page)
        self.assertTrue(parts.banners, page)
        # The banner is pip's own line; pip's output folds away below it.
        self.assertEqual(parts.banners[0], "qel: install dependencies: ERROR: No matching distribution found for "
                                           "requests")
        self.assertEqual(parts.summaries[:1], ["output"], page)
        self.assertTrue(parts.folded[0].startswith("exit status 1\n"), parts.folded)
        self.assertIn("ERROR: Could not find a version that satisfies the requirement requests", parts.folded[0])
        rc, _, err = c.stop()
        self.assertEqual(rc, 0, err)

    def test_router_and_guard_tables(self):
        c = self.start()
        self.assertEqual(c.first_line, f"orvel-store: http://{c.host}\n")
        rows = [
            # method, target, extra headers, host, status, Location
            ("GET", "/ping", {}, None, 204, None),
            ("HEAD", "/static/console.css", {}, None, 200, None),
            ("POST", "/ping", {}, None, 405, None),
            ("GET", "/static/../vault", {}, None, 301, "/vault"),
            ("GET", "/runs/1%2Fevents", {}, None, 404, None),
            ("GET", "/nowhere", {}, None, 404, None),
            ("GET", "/ping", {}, "evil.example", 403, None),
            ("GET", "/ping", {}, f"0.0.0.0:{c.port}", 403, None),
            ("GET", "/ping", {}, f"localhost:{c.port}", 204, None),
            ("POST", "/store/install", {"Origin": "http://evil.example"}, None, 403, None),
            ("POST", "/store/install", {"Origin": "null"}, None, 403, None),
            ("POST", "/store/install", {"Origin": f"http://localhost:{c.port}"}, None, 400, None),
            ("POST", "/store/install", {}, None, 400, None),
            ("GET", "/store", {"Origin": "http://evil.example"}, None, 200, None),
        ]
        for method, target, headers, host, status, location in rows:
            with self.subTest(method=method, target=target, host=host, headers=headers):
                got, h, body = c.request(method, target, headers, body="" if method == "POST" else None, host=host)
                self.assertEqual(got, status, body)
                if location is not None:
                    self.assertEqual(h.get("Location"), location)
                if status == 404:
                    self.assertEqual(body, "404 page not found\n")
                if status == 405:
                    self.assertEqual(h.get("Allow"), "GET, HEAD")
                if method == "HEAD":
                    self.assertEqual(body, "")
                    self.assertGreater(int(h["Content-Length"]), 1000)
        rc, _, err = c.stop()
        self.assertEqual(rc, 0, err)

    def test_gate_signed_out(self):
        c = self.start(signed_in=False)
        rows = [
            ("GET", "/", 303, "/signin"),
            ("GET", "/library", 303, "/signin"),
            ("GET", "/static%2F..%2Fvault", 303, "/signin"),
            ("GET", "/static/console.css", 200, None),
            ("GET", "/ping", 204, None),
            ("GET", "/signin", 200, None),
            ("POST", "/signout", 303, "/signin"),
        ]
        for method, target, status, location in rows:
            with self.subTest(target=target):
                got, h, body = c.request(method, target, body="" if method == "POST" else None)
                self.assertEqual(got, status, body)
                self.assertEqual(h.get("Location"), location)
        for target in ("/v1/interop/mcp", "/.well-known/agent-card.json"):
            got, h, body = c.request("POST", target, body="{}")
            self.assertEqual((got, h.get("Content-Type")), (401, "application/json"))
            self.assertEqual(json.loads(body), {"error": "sign in to the orvel-store app first"})
        # Signing in by the command line lets the next request through.
        self.save_sign_in("tok-alice", "alice@example.com")
        self.assertEqual(c.request("GET", "/library")[0], 200)
        c.stop()

    def test_sigterm_while_a_stream_request_waits(self):
        c = self.start()
        # A connection held open by the browser between requests.
        conn = http.client.HTTPConnection("127.0.0.1", c.port, timeout=10)
        conn.request("GET", "/ping", headers={"Host": c.host})
        conn.getresponse().read()
        t0 = time.monotonic()
        rc, out, err = c.stop()
        self.assertLess(time.monotonic() - t0, 5)
        self.assertEqual(rc, 0)
        self.assertEqual(err, "shutting down\u2026\n")
        conn.close()

    def test_not_loopback_warning_and_listen_failure(self):
        rc, out, err = self.orvel("console", "--listen", "7777", timeout=30)
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("!" * 72 + "\n!! WARNING: the console is NOT bound to loopback.\n"), err)
        self.assertTrue(err.endswith("Error: listen on 7777: listen tcp 7777: missing port in address\n"), err)
        rc, out, err = self.orvel("console", "--bogus", timeout=30)
        self.assertEqual(rc, 1)
        self.assertIn("flag provided but not defined: -bogus", err)

    def test_a_run_that_streams_far_more_than_it_keeps(self):
        # Studio test runs of an agent that streams 120 tokens of 900 KB
        # (105 MiB): the console keeps a few MiB of each, yet a stream
        # opened once a run has ended gets the end of its text, holding
        # all that the run page shows, and the console stays small.
        tokens, size = 120, 900_000
        project = os.path.join(self.home, "studio", "big")
        os.makedirs(project)
        with open(os.path.join(project, "agent.yaml"), "w") as f:
            f.write('name: big\nversion: "0.1.0"\ndescription: streams a lot\nruntime: "3.12"\n')
        with open(os.path.join(project, "inference.py"), "w") as f:
            f.write("import qel_stream\n"
                    "def run(inputs):\n"
                    f"    for i in range({tokens}):\n"
                    "        t = '[%d]' % i\n"
                    f"        qel_stream.token(t + chr(97 + i % 26) * ({size} - len(t)))\n"
                    "    return {'done': True}\n")
        streamed = "".join(f"[{i}]" + chr(97 + i % 26) * (size - len(f"[{i}]")) for i in range(tokens))
        c = self.start()

        def events(run, after):
            conn = http.client.HTTPConnection("127.0.0.1", c.port, timeout=60)
            conn.request("GET", f"/runs/{run}/events?after={after}", headers={"Host": c.host, **c.auth()})
            r = conn.getresponse()
            self.assertEqual(r.status, 200)
            body = r.read().decode()
            conn.close()
            self.assertTrue(body.endswith('event: done\ndata: {"state":"done"}\n\n'), body[-200:])
            frames = [json.loads(f.split("\ndata: ", 1)[1]) for f in body.split("\n\n")[:-2]]
            return "".join(f["text"] for f in frames if f["kind"] == "token"), [f["seq"] for f in frames]

        for round_ in range(2):
            status, headers, _ = c.request("POST", "/studio/big/test",
                                           {"Content-Type": "application/x-www-form-urlencoded"},
                                           "skip_deps=1&inputs=%7B%7D")
            self.assertEqual(status, 303, headers)
            run = int(re.match(r"/runs/(\d+)$", headers["Location"]).group(1))
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline:
                _, _, page = c.request("GET", f"/runs/{run}")
                if 'class="state succeeded"' in page or 'class="state failed"' in page:
                    break
                time.sleep(0.2)
            self.assertIn('class="state succeeded"', page)
            shown = re.search(r'<pre class="output">([^<]*)</pre>', page).group(1)
            self.assertEqual(len(shown), 65536)
            text, seqs = events(run, 0)
            self.assertEqual(seqs[-1], tokens)
            self.assertEqual(seqs, sorted(seqs))
            self.assertGreater(len(text), 1 << 20, "the merged text and the kept events")
            self.assertLess(len(text), 16 << 20)
            self.assertTrue(streamed.endswith(text), "not the end of what was streamed")
            self.assertTrue(text.endswith(shown))
            # A page rendered at an event gets the text after it.
            text, _ = events(run, tokens - 1)
            self.assertEqual(text, streamed[-size:])
        with open(f"/proc/{c.proc.pid}/status") as f:
            rss = int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) // 1024
        # Each run's frames kept whole took more than twice what it
        # streamed. (A heap that keeps freed blocks aside, as the address
        # and thread checkers' do, says nothing of what the console keeps.)
        with open(shutil.which(ORVEL) or ORVEL, "rb") as f:
            checked_heap = any(m in f.read() for m in (b"__asan_init", b"__tsan_init"))
        if not checked_heap:
            self.assertLess(rss, 160, "MiB resident after streaming 210 MiB")
        rc, _, err = c.stop()
        self.assertEqual(rc, 0, err)

    def test_library_pages_follow_other_processes(self):
        # The console keeps the installed list it read; what `orvel install`
        # and `orvel remove` do in their own processes shows on the next page.
        for i, (slug, version) in enumerate([("echo", "0.1.0"), ("notes", "1.0.0")]):
            self.store.admin("/_admin/agent", {
                "agent_id": f"ag_{slug}", "owner": "bo", "slug": slug, "version": version,
                "description": f"Agent number {i}", "files": {"main.py": "print('hi')\n"},
            })
        c = self.start()

        def library():
            status, _, body = c.request("GET", "/library")
            self.assertEqual(status, 200, body)
            return body

        def settle():
            # A list read within the file system's clock tick of a change is
            # read again next time; past it, the console keeps what it reads.
            time.sleep(0.2)
            library()
            library()

        self.assertIn("No agents installed yet", library())
        steps = [
            (("install", "bo/echo"), None, ["v0.1.0", "Agent number 0"], ["Build a flow"]),
            (("install", "bo/notes"), None, ["v0.1.0", "v1.0.0", "Build a flow"], []),
            (("install", "bo/echo"), {"agent_id": "ag_echo", "owner": "bo", "slug": "echo", "version": "0.2.0",
                                      "description": "Upgraded", "files": {"main.py": "print('hello')\n"}},
             ["v0.2.0", "Upgraded", "v1.0.0"], ["v0.1.0", "Agent number 0"]),
            (("remove", "bo/notes"), None, ["v0.2.0"], ["v1.0.0", "Build a flow"]),
        ]
        for args, publish, present, absent in steps:
            with self.subTest(args=args, publish=publish is not None):
                settle()
                if publish:
                    self.store.admin("/_admin/agent", publish)
                rc, _, err = self.orvel(*args)
                self.assertEqual(rc, 0, err)
                page = library()
                for text in present:
                    self.assertIn(text, page)
                for text in absent:
                    self.assertNotIn(text, page)
        settle()
        status, _, flows = c.request("GET", "/flows/new")
        self.assertEqual(status, 200)
        self.assertIn("Install at least two agents", flows)
        rc, _, err = c.stop()
        self.assertEqual(rc, 0, err)

    def test_app_mode_without_a_window_host(self):
        # No display on this machine: nothing can be opened, the app says so
        # and prints the opening link, and serves until a signal.
        self.save_sign_in("tok-alice", "alice@example.com")
        env = {"DISPLAY": "", "WAYLAND_DISPLAY": ""}
        for args in ((), ("app", "--no-install")):
            with self.subTest(args=args):
                c = Console(self, *args, env=env)
                self.addCleanup(lambda: c.proc.poll() is None and c.proc.kill())
                self.assertEqual(c.first_line, f"orvel-store: http://{c.host} (no window or browser could be opened "
                                               f"here \u2014 open the link below)\n")
                opening = c.proc.stdout.readline()
                self.assertRegex(opening, r"^Open: http://k[0-9a-f]{32}\.localhost:%d/\?ticket=[0-9a-f]{64}\n$" % c.port)
                self.assertNotIn(c.key, opening)
                self.assertEqual(c.request("GET", "/ping")[0], 204)
                rc, _, err = c.stop(signal.SIGINT)
                self.assertEqual(rc, 0)
                self.assertEqual(err, "shutting down\u2026\n")


if __name__ == "__main__":
    unittest.main()
