"""The console's key from its owner's side and from another account's: the
key kept in console-secret across launches; what the app hands a browser
when its own window cannot open (a stand-in browser records it, and
Debian's chromium then opens it through playwright-core); what it says
with no display at all."""

import glob
import http.client
import http.server
import json
import os
import re
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest

from harness import HERE, ORVEL, StoreTestCase, free_port, ping
from test_console import Console

BROWSER = os.path.join(HERE, "..", "browser")
SHOTS = os.path.join(os.environ.get("ORVEL_TEST_OUTPUT", "/tmp"), "console-key")

# A browser that records what it was given (its arguments and its
# environment) and then stays open, as a browser window would.
STAND_IN = r'''#!/usr/bin/env python3
import json, os, sys, time
with open(os.environ["STAND_IN_RECORD"] + ".tmp", "w") as f:
    json.dump({"argv": sys.argv, "env": dict(os.environ), "pid": os.getpid()}, f)
os.rename(os.environ["STAND_IN_RECORD"] + ".tmp", os.environ["STAND_IN_RECORD"])
time.sleep(600)
'''

# Run by a child that has dropped to "nobody" first: reads each path it is
# given and sends each text as the key, every way the console takes one.
AS_NOBODY = r'''
import http.client, json, sys
port, paths, texts = int(sys.argv[1]), json.loads(sys.argv[2]), json.loads(sys.argv[3])
out = {"read": [], "status": []}
for p in paths:
    try:
        open(p).read()
        out["read"].append("read")
    except OSError as e:
        out["read"].append(type(e).__name__)
for t in texts:
    for target, headers in (("/vault?key=" + t, {}), ("/vault", {"Authorization": "Bearer " + t}),
                            ("/vault", {"Cookie": "orvel_session=" + t})):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request("GET", target, headers=headers)
        out["status"].append(c.getresponse().status)
        c.close()
print(json.dumps(out))
'''


def as_nobody(args, timeout=120):
    def drop():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)

    # Not sys.executable: the test's own interpreter may sit in a folder
    # that nobody cannot enter; the search of PATH passes over those.
    p = subprocess.run(["python3", "-c", AS_NOBODY, *args], capture_output=True, text=True, timeout=timeout,
                       preexec_fn=drop, cwd="/")
    if p.returncode != 0:
        raise AssertionError(p.stderr)
    return json.loads(p.stdout)


class Recorder:
    """Another server on a loopback port: its page loads an image, a
    favicon and a fetch of its own; every request's headers are kept."""

    PAGE = (b'<!doctype html><title>other</title><link rel="icon" href="/favicon.ico">'
            b'<img src="/pixel.png"><script>fetch("/api", {credentials: "include"}).finally(() => '
            b'{ document.title = "loaded"; });</script>')

    def __init__(self):
        seen = self.seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append({"path": self.path, "headers": dict(self.headers.items())})
                body = Recorder.PAGE if self.path == "/page.html" else b""
                self.send_response(200)
                self.send_header("Content-Type", "text/html" if body else "image/png")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def cmdlines():
    """Every process's arguments, as the kernel shows them to any account."""
    out = {}
    for d in glob.glob("/proc/[0-9]*"):
        try:
            with open(os.path.join(d, "cmdline"), "rb") as f:
                out[d] = f.read().decode("utf-8", "replace")
        except OSError:
            pass
    return out


class ConsoleKeyTest(StoreTestCase):
    def setUp(self):
        super().setUp()
        # Signed in, so that the pages open past the sign-in gate.
        self.save_sign_in("tok-alice", "alice@example.com")

    def key_file(self):
        return os.path.join(self.home, "console-secret")

    def console(self, *args):
        c = Console(self, "console", "--listen", "127.0.0.1:0", *args)
        self.addCleanup(lambda: c.proc.poll() is None and c.proc.kill())
        return c

    def opening_link(self, c):
        line = c.proc.stdout.readline() + c.proc.stdout.readline()
        m = re.search(r"Open: (http://(k[0-9a-f]{32}\.localhost):(\d+)/\?key=([0-9a-f]{64}))\n", line)
        self.assertIsNotNone(m, line)
        return m

    def test_the_key_outlives_the_console_until_its_file_is_deleted(self):
        c = self.console()
        link = self.opening_link(c)
        key = c.key
        self.assertEqual(link.group(4), key)
        self.assertEqual(os.stat(self.key_file()).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(self.home).st_mode & 0o777, 0o700)
        self.assertEqual(c.stop()[0], 0)
        # The file stays; the next console takes the key a program saved,
        # and prints the same opening link on the same port.
        self.assertEqual(open(self.key_file()).read().strip(), key)
        again = Console(self, "console", "--listen", f"127.0.0.1:{c.port}")
        self.addCleanup(lambda: again.proc.poll() is None and again.proc.kill())
        self.assertEqual(again.key, key)
        self.assertEqual(self.opening_link(again).group(0), link.group(0))
        saved = Console.__new__(Console)
        saved.port, saved.host, saved.key = again.port, again.host, key
        self.assertEqual(saved.request("GET", "/vault")[0], 200)
        self.assertEqual(os.stat(self.key_file()).st_mode & 0o777, 0o600)
        # Deleting the file retires the key: the next start makes another.
        os.remove(self.key_file())
        self.assertEqual(again.stop()[0], 0)
        fresh = self.console()
        self.assertRegex(fresh.key, r"^[0-9a-f]{64}$")
        self.assertNotEqual(fresh.key, key)
        self.assertEqual(os.stat(self.key_file()).st_mode & 0o777, 0o600)
        old = Console.__new__(Console)
        old.port, old.host, old.key = fresh.port, fresh.host, key
        self.assertEqual(old.request("GET", "/vault")[0], 401)
        self.assertEqual(fresh.request("GET", "/vault")[0], 200)

    def test_two_consoles_started_at_once_agree_on_one_key(self):
        procs = [subprocess.Popen([ORVEL, "console", "--listen", "127.0.0.1:0"], env=self.env, cwd=self.tmp,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(4)]
        try:
            keys = set()
            for p in procs:
                out = p.stdout.readline() + p.stdout.readline() + p.stdout.readline()
                keys.add(re.search(r"\?key=([0-9a-f]{64})", out).group(1))
            self.assertEqual(keys, {open(self.key_file()).read().strip()})
            self.assertEqual([n for n in os.listdir(self.home) if n.startswith("console-secret.")], [])
        finally:
            for p in procs:
                p.kill()
                p.communicate()

    def start_app(self, env):
        e = dict(self.env)
        e.update(env)
        p = subprocess.Popen([ORVEL, "app", "--no-install", "--listen", f"127.0.0.1:{self.port}"], env=e,
                             cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def stop():
            if p.poll() is None:
                p.kill()
            p.communicate(timeout=60)

        self.addCleanup(stop)
        deadline = time.monotonic() + 60
        while ping(self.port) != 204:
            self.assertIsNone(p.poll(), p.stderr.read() if p.poll() is not None else "")
            self.assertLess(time.monotonic(), deadline, "the app did not serve")
            time.sleep(0.05)
        return p

    def test_a_browser_is_handed_a_page_only_its_owner_reads(self):
        if not os.path.isdir(os.path.join(HERE, "..", "..", "node_modules", "playwright-core")):
            self.fail("playwright-core is missing: run scripts/setup.sh")
        bindir = os.path.join(self.tmp, "bin")
        libdir = os.path.join(self.tmp, "lib")
        os.makedirs(bindir)
        os.makedirs(libdir)
        with open(os.path.join(bindir, "chromium"), "w") as f:
            f.write(STAND_IN)
        os.chmod(os.path.join(bindir, "chromium"), 0o755)
        # The window's library found first, and not loadable: no window.
        open(os.path.join(libdir, "libwebkit2gtk-4.1.so.0"), "w").close()
        record = os.path.join(self.tmp, "browser.json")
        self.port = free_port()
        app = self.start_app({"PATH": bindir + ":" + self.env["PATH"], "LD_LIBRARY_PATH": libdir,
                              "DISPLAY": ":1999", "STAND_IN_RECORD": record})
        deadline = time.monotonic() + 60
        while not os.path.exists(record):
            self.assertLess(time.monotonic(), deadline, "the stand-in browser was not started")
            time.sleep(0.05)
        given = json.load(open(record))
        self.addCleanup(lambda: os.kill(given["pid"], signal.SIGKILL))
        key = open(self.key_file()).read().strip()
        self.assertRegex(key, r"^[0-9a-f]{64}$")

        # The browser got the address of a page, never the key: not in its
        # arguments, nor in its environment, nor on any command line.
        app_arg = [a for a in given["argv"] if a.startswith("--app=")]
        self.assertEqual(len(app_arg), 1, given["argv"])
        handed = app_arg[0][len("--app="):]
        self.assertRegex(handed, r"^file://" + re.escape(self.home) + r"/console-open-[0-9a-f]+\.html$")
        page = handed[len("file://"):]
        self.assertEqual(os.stat(page).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(self.home).st_mode & 0o777, 0o700)
        self.assertNotIn(key, json.dumps(given))
        with open(f"/proc/{given['pid']}/environ", "rb") as f:
            self.assertNotIn(key.encode(), f.read())
        with open(f"/proc/{app.pid}/environ", "rb") as f:
            self.assertNotIn(key.encode(), f.read())
        leaks = [d for d, line in cmdlines().items() if key in line]
        self.assertEqual(leaks, [])

        # Another account can neither read the page nor open the console
        # with anything the browser was given.
        seen = as_nobody([str(self.port), json.dumps([page, self.key_file()]),
                          json.dumps(given["argv"][1:] + [handed, page])])
        self.assertEqual(seen["read"], ["PermissionError", "PermissionError"])
        self.assertEqual(set(seen["status"]), {403})

        # The owner's browser opens it: chromium goes from the page to the
        # console under its own host name, and every page works; then pages
        # of another loopback server get nothing of the console.
        other = Recorder()
        self.addCleanup(other.close)
        os.makedirs(SHOTS, exist_ok=True)
        p = subprocess.run(["node", os.path.join(BROWSER, "console_handed.mjs"), handed, SHOTS, str(other.port)],
                           capture_output=True, text=True, timeout=600, cwd=BROWSER)
        lines = [l for l in p.stdout.splitlines() if l.startswith(("done ", "error "))]
        self.assertEqual(p.returncode, 0, p.stdout[-3000:] + p.stderr[-3000:])
        report = json.loads(lines[-1][len("done "):])
        self.assertRegex(report["landed"], r"^http://k[0-9a-f]{32}\.localhost:%d/$" % self.port)
        browser_host = re.match(r"http://([^:/]+)", report["landed"]).group(1)
        self.assertEqual(report["saved"], "saved HANDED_KEY to your vault")
        self.assertEqual((report["library"], report["settings"]), (200, 200))
        self.assertEqual([(c["name"], c["domain"], c["httpOnly"], c["sameSite"]) for c in report["cookies"]],
                         [("orvel_session", browser_host, True, "Lax")])
        self.assertNotIn(key, report["cookies"][0]["value"])
        self.assertEqual(report["visits"], [f"http://127.0.0.1:{other.port}/page.html",
                                            f"http://localhost:{other.port}/page.html"])
        # The page was used: it is gone.
        self.assertFalse(os.path.exists(page))

        cookie = report["cookies"][0]["value"]
        paths = sorted({r["path"] for r in other.seen})
        self.assertIn("/page.html", paths)
        self.assertIn("/api", paths)
        self.assertIn("/pixel.png", paths)
        for r in other.seen:
            text = json.dumps(r["headers"])
            for secret in (key, cookie, browser_host, "orvel_session"):
                self.assertNotIn(secret, text, r)

        # The app said nothing of a browser it did not start.
        app.send_signal(signal.SIGTERM)
        out, err = app.communicate(timeout=60)
        self.assertEqual(app.returncode, 0, err)
        self.assertNotIn("opened in your browser", out)
        self.assertNotIn(key, out + err)
        self.assertEqual(glob.glob(os.path.join(self.home, "console-open-*")), [])
        self.assertEqual(open(self.key_file()).read().strip(), key)

    def test_without_a_display_the_app_prints_a_working_link(self):
        self.port = free_port()
        app = self.start_app({"DISPLAY": "", "WAYLAND_DISPLAY": ""})
        first = app.stdout.readline()
        self.assertEqual(first, f"orvel-store: http://127.0.0.1:{self.port} (no window or browser could be opened "
                                f"here \u2014 open the link below)\n")
        m = re.fullmatch(r"Open: http://(k[0-9a-f]{32}\.localhost):(\d+)(/\?key=[0-9a-f]{64})\n",
                         app.stdout.readline())
        self.assertIsNotNone(m)
        self.assertEqual(int(m.group(2)), self.port)
        # The link works: the key becomes the cookie, the cookie opens pages.
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("GET", m.group(3), headers={"Host": f"{m.group(1)}:{self.port}"})
        r = c.getresponse()
        r.read()
        self.assertEqual(r.status, 303)
        self.assertEqual(r.getheader("Location"), "/")
        cookie = r.getheader("Set-Cookie").split(";")[0]
        c.request("GET", "/vault", headers={"Host": f"{m.group(1)}:{self.port}", "Cookie": cookie})
        r = c.getresponse()
        self.assertIn("<h1>Vault</h1>", r.read().decode())
        self.assertEqual(r.status, 200)
        c.close()
        self.assertEqual(glob.glob(os.path.join(self.home, "console-open-*")), [])
        app.send_signal(signal.SIGTERM)
        out, err = app.communicate(timeout=60)
        self.assertEqual(app.returncode, 0, err)
        self.assertNotIn("opened in your browser", out)


    def test_without_a_display_and_no_page_the_app_says_why_it_stops(self):
        # The idle interval is shortened for the test (the 90 seconds are
        # the unit tests'); nothing asks the app anything.
        e = dict(self.env, DISPLAY="", WAYLAND_DISPLAY="", QEL_TEST_APP_IDLE_MS="1500")
        p = subprocess.Popen([ORVEL, "app", "--no-install", "--listen", "127.0.0.1:0"], env=e, cwd=self.tmp,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        out, err = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("\nOpen: http://", out)
        self.assertEqual(err, "stopped: no page opened the console within 1.5 s\n")

if __name__ == "__main__":
    unittest.main()
