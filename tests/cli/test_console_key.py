"""The console's key from its owner's side and from another account's: the
key kept in console-secret across launches, never one the owner does not
own; the browser name, cookie and ticket of one launch; what the app
hands a browser when its own window cannot open (a stand-in browser
records it, and Debian's chromium then opens it through playwright-core);
what it says with no display at all; the browser's session across the
restart after an update."""

import glob
import hashlib
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import threading
import time
import unittest

from harness import HERE, ORVEL, OrvelTest, StoreTestCase, free_port, ping
from test_console import Console
from test_update import ReleaseServer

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


def drop_to_nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


def as_nobody(args, timeout=120, script=AS_NOBODY):
    # Not sys.executable: the test's own interpreter may sit in a folder
    # that nobody cannot enter; the search of PATH passes over those.
    p = subprocess.run(["python3", "-c", script, *args], capture_output=True, text=True, timeout=timeout,
                       preexec_fn=drop_to_nobody, cwd="/")
    if p.returncode != 0:
        raise AssertionError(p.stderr)
    return json.loads(p.stdout)


# Another account's web server on a loopback port, run as nobody: each
# page notes its request (its host and headers, one JSON line on standard
# output) and sends the browser on by script to the next name it knows, the
# same port under each, with a credentialed fetch of its own first.
HOPS = r'''
import http.server, json, sys, threading
names = json.loads(sys.argv[1])
said = threading.Lock()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with said:
            print(json.dumps({"path": self.path, "headers": dict(self.headers.items())}), flush=True)
        body = b""
        if self.path.startswith("/hop/"):
            n = int(self.path.split("/")[2])
            if n < len(names):
                nxt = "http://%s:%d/hop/%d" % (names[n], port, n + 1)
                body = ('<!doctype html><title>hop</title><script>fetch("/api", {credentials: "include"})'
                        '.finally(() => { location.href = %s; });</script>' % json.dumps(nxt)).encode()
            else:
                body = b'<!doctype html><title>hops done</title>'
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
port = server.server_address[1]
print(json.dumps({"port": port}), flush=True)
server.serve_forever()
'''


class NobodysServer:
    """HOPS run by another account; `seen` is what it was sent."""

    def __init__(self, names):
        self.proc = subprocess.Popen(["python3", "-c", HOPS, json.dumps(names)], stdout=subprocess.PIPE,
                                     text=True, preexec_fn=drop_to_nobody, cwd="/")
        self.port = json.loads(self.proc.stdout.readline())["port"]
        self.seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.seen.append(json.loads(line))

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.reader.join(10)


# Run as nobody in a home folder that others can write: the key file is
# moved away and one of nobody's own put in its place.
PLANT = r'''
import json, os, sys
home, key = sys.argv[1], sys.argv[2]
f = os.path.join(home, "console-secret")
os.rename(f, f + ".gone")
with open(f, "w") as out:
    out.write(key + "\n")
os.chmod(f, 0o600)
print(json.dumps(os.stat(f).st_uid))
'''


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
        """The link a console printed: (link, host name, port, ticket)."""
        line = c.proc.stdout.readline() + c.proc.stdout.readline()
        m = re.search(r"Open: (http://(k[0-9a-f]{32}\.localhost):(\d+)/\?ticket=([0-9a-f]{64}))\n", line)
        self.assertIsNotNone(m, line)
        return m

    def sign_in(self, port, host, ticket):
        """The cookie a browser gets for the printed link."""
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request("GET", "/?ticket=" + ticket, headers={"Host": f"{host}:{port}"})
        r = c.getresponse()
        r.read()
        c.close()
        self.assertEqual((r.status, r.getheader("Location")), (303, "/"))
        return r.getheader("Set-Cookie").split(";")[0]

    def get(self, port, path, host, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request("GET", path, headers={"Host": host, **(headers or {})})
        r = c.getresponse()
        body = r.read().decode("utf-8", "replace")
        c.close()
        return r.status, dict(r.getheaders()), body

    def test_the_key_outlives_the_console_until_its_file_is_deleted(self):
        c = self.console()
        link = self.opening_link(c)
        key = c.key
        # The printed link carries a ticket of the launch, never the key.
        self.assertNotIn(key, link.group(0))
        self.assertEqual(os.stat(self.key_file()).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(self.home).st_mode & 0o777, 0o700)
        cookie = self.sign_in(c.port, link.group(2), link.group(4))
        self.assertNotIn(key, cookie)
        browser = f"{link.group(2)}:{c.port}"
        self.assertEqual(self.get(c.port, "/vault", browser, {"Cookie": cookie})[0], 200)
        self.assertEqual(c.stop()[0], 0)
        # The file stays; the next console takes the key a program saved.
        # Its browser name, cookie and ticket are its own: the first
        # launch's open nothing there.
        self.assertEqual(open(self.key_file()).read().strip(), key)
        again = Console(self, "console", "--listen", f"127.0.0.1:{c.port}")
        self.addCleanup(lambda: again.proc.poll() is None and again.proc.kill())
        self.assertEqual(again.key, key)
        second = self.opening_link(again)
        self.assertNotEqual(second.group(2), link.group(2))
        self.assertNotEqual(second.group(4), link.group(4))
        now = f"{second.group(2)}:{c.port}"
        self.assertEqual(self.get(c.port, "/vault", now, {"Cookie": cookie})[0], 401)
        self.assertEqual(self.get(c.port, "/vault", f"127.0.0.1:{c.port}", {"Cookie": cookie})[0], 401)
        self.assertEqual(self.get(c.port, "/?ticket=" + link.group(4), now)[0], 401)
        # The first launch's name gets the page that says the console was
        # restarted, even for the heartbeat, so that its pages tell it from
        # a console that does not answer.
        status, _, body = self.get(c.port, "/ping", browser)
        self.assertEqual(status, 401)
        self.assertIn("orvel-store was restarted", body)
        self.assertEqual(self.get(c.port, "/vault", browser, {"Cookie": cookie})[0], 401)
        new_cookie = self.sign_in(c.port, second.group(2), second.group(4))
        self.assertNotEqual(new_cookie, cookie)
        self.assertEqual(self.get(c.port, "/vault", now, {"Cookie": new_cookie})[0], 200)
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
            ports = []
            for p in procs:
                out = p.stdout.readline() + p.stdout.readline() + p.stdout.readline()
                self.assertRegex(out, r"\?ticket=[0-9a-f]{64}\n")
                ports.append(int(re.search(r"http://127\.0\.0\.1:(\d+)", out).group(1)))
            # Each answers the one key in the file.
            key = open(self.key_file()).read().strip()
            for port in ports:
                self.assertEqual(self.get(port, "/vault", f"127.0.0.1:{port}", {"Authorization": "Bearer " + key})[0],
                                 200)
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

        # The page holds a ticket of this launch, which it posts.
        ticket = re.search(r'name="ticket" value="([0-9a-f]{64})"', open(page).read()).group(1)
        self.assertNotIn(ticket, json.dumps(given))

        # The owner's browser opens it: chromium goes from the page to the
        # console under its own host name, and every page works; then pages
        # of another loopback server get nothing of the console, and
        # another account's server, which sends the browser on to every
        # name it can form (a browser name of an earlier launch among
        # them), is sent no cookie.
        earlier = self.console()
        earlier_host = self.opening_link(earlier).group(2)
        self.assertEqual(earlier.stop()[0], 0)
        other = Recorder()
        self.addCleanup(other.close)
        nobodys = NobodysServer(["localhost", earlier_host, "k" + "0" * 32 + ".localhost"])
        self.addCleanup(nobodys.close)
        profile = os.path.join(self.tmp, "profile")
        os.makedirs(SHOTS, exist_ok=True)
        p = subprocess.run(["node", os.path.join(BROWSER, "console_handed.mjs"), handed, SHOTS, str(other.port),
                            profile, f"http://127.0.0.1:{nobodys.port}/hop/0"],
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
        self.assertEqual(report["after"], 200)
        # No address the browser asked for or showed, and none its History
        # keeps, carries the key or the ticket.
        self.assertIn(handed, report["addresses"])
        for address in report["addresses"]:
            self.assertNotIn(key, address)
            self.assertNotIn(ticket, address)
        history = sqlite3.connect(os.path.join(profile, "Default", "History"))
        kept = [row[0] for row in history.execute("SELECT url FROM urls")]
        history.close()
        self.assertTrue(any(u.startswith(report["landed"]) for u in kept), kept)
        for url in kept:
            self.assertNotIn(key, url)
            self.assertNotIn(ticket, url)
        # Another account's server was reached under each name and sent no
        # cookie, nothing of the key, nothing of the browser name.
        nobodys.close()
        hosts = [r["headers"].get("Host") for r in nobodys.seen if r["path"].startswith("/hop/")]
        self.assertEqual(hosts, [f"{h}:{nobodys.port}" for h in
                                 ("127.0.0.1", "localhost", earlier_host, "k" + "0" * 32 + ".localhost")])
        self.assertEqual(report["hopsEnd"], f"http://k{'0' * 32}.localhost:{nobodys.port}/hop/3")
        self.assertIn("/api", {r["path"] for r in nobodys.seen})

        cookie = report["cookies"][0]["value"]
        paths = sorted({r["path"] for r in other.seen})
        self.assertIn("/page.html", paths)
        self.assertIn("/api", paths)
        self.assertIn("/pixel.png", paths)
        for r in other.seen + nobodys.seen:
            text = json.dumps(r["headers"])
            self.assertNotIn("Cookie", r["headers"], r)
            for secret in (key, ticket, cookie, browser_host, "orvel_session"):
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
        m = re.fullmatch(r"Open: http://(k[0-9a-f]{32}\.localhost):(\d+)(/\?ticket=[0-9a-f]{64})\n",
                         app.stdout.readline())
        self.assertIsNotNone(m)
        self.assertEqual(int(m.group(2)), self.port)
        self.assertNotIn(open(self.key_file()).read().strip(), m.group(0))
        # The link works: the ticket becomes the cookie, the cookie opens
        # pages.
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


    def test_a_key_another_account_planted_is_never_adopted(self):
        # The home folder in a place others can write: another account
        # moves the key file away and writes its own.
        os.makedirs(self.home, exist_ok=True)
        c = self.console()
        owners = c.key
        self.assertEqual(c.stop()[0], 0)
        os.chmod(self.tmp, 0o755)
        os.chmod(self.home, 0o777)
        planted = "f" * 64
        self.assertEqual(as_nobody([self.home, planted], script=PLANT), 65534)
        # Such a home is refused: the console does not start, and says what
        # mends it.
        rc, out, err = self.orvel("console", "--listen", "127.0.0.1:0", timeout=60)
        self.assertEqual(rc, 1, out + err)
        self.assertEqual(err, f"Error: qel: the home folder {self.home} is not safe to use: {self.home} is owned by "
                              f"root with mode 0777, so other accounts can change what orvel runs and reads — make "
                              f"it yours alone: run `chmod go-w {self.home}`\n")
        self.assertNotIn("orvel-store: http://", out)
        # Mended, it starts; the planted key is not used: a new key, in a
        # file of the owner's; the planted key opens nothing, and nothing
        # shows it.
        os.chmod(self.home, 0o700)
        again = self.console()
        self.addCleanup(lambda: again.proc.poll() is None and again.proc.kill())
        link = self.opening_link(again)
        port = again.port
        st = os.lstat(self.key_file())
        self.assertEqual((stat.S_ISREG(st.st_mode), st.st_uid, st.st_mode & 0o777), (True, os.geteuid(), 0o600))
        key = open(self.key_file()).read().strip()
        self.assertNotIn(key, (planted, owners))
        self.assertNotIn(planted, link.group(0))
        local = f"127.0.0.1:{port}"
        self.assertEqual(self.get(port, "/vault", local, {"Authorization": "Bearer " + planted})[0], 401)
        self.assertEqual(self.get(port, "/vault", local, {"Authorization": "Bearer " + key})[0], 200)
        rc, out, err = again.stop()
        self.assertEqual(rc, 0, err)
        # Said: the file moved aside.
        self.assertRegex(err, r"console: %s is owned by uid 65534: not used; moved it to %s\.refused-[0-9a-f]{12} "
                              r"and made a new key\n" % (re.escape(self.key_file()), re.escape(self.key_file())))
        self.assertNotIn(planted, out + err)
        # A link in its place is not followed either.
        os.chmod(self.home, 0o700)
        os.remove(self.key_file())
        elsewhere = os.path.join(self.tmp, "elsewhere")
        with open(elsewhere, "w") as f:
            f.write(planted + "\n")
        os.symlink(elsewhere, self.key_file())
        third = self.console()
        self.opening_link(third)
        self.assertEqual(self.get(third.port, "/vault", f"127.0.0.1:{third.port}",
                                  {"Authorization": "Bearer " + planted})[0], 401)
        self.assertFalse(os.path.islink(self.key_file()))
        rc, _, err = third.stop()
        self.assertIn("is a symbolic link: not used; moved it to", err)
        self.assertEqual(open(elsewhere).read(), planted + "\n")

    def test_an_unproven_oauth_callback_never_names_the_browser_host(self):
        c = self.console()
        link = self.opening_link(c)
        for query in ("", "?code=c", "?state=made-up&code=c", "?state=made-up&error=access_denied",
                      "?error=access_denied&error_description=call+us"):
            with self.subTest(query=query):
                status, headers, body = self.get(c.port, "/vault/mcp/oauth/callback" + query, f"127.0.0.1:{c.port}")
                self.assertEqual(status, 303)
                self.assertTrue(headers["Location"].startswith("/vault?flasherr="), headers["Location"])
                for text in (link.group(2), ".localhost", "call"):
                    self.assertNotIn(text, headers["Location"] + body)
                self.assertNotIn("Set-Cookie", headers)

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


class ConsoleRelaunchTest(OrvelTest):
    """A page open in a browser across the restart into an updated build."""

    def test_a_signed_in_browser_stays_signed_in_across_an_update(self):
        server = ReleaseServer()
        self.addCleanup(server.close)
        os.makedirs(self.home)
        with open(os.path.join(self.home, "config.json"), "w") as f:
            json.dump({"api_base_url": server.url, "token": "tok-alice", "email": "alice@example.com"}, f)
        exe = os.path.join(self.tmp, "bin", "orvel")
        os.makedirs(os.path.dirname(exe))
        shutil.copy2(ORVEL, exe)
        # The new build is this build again, started through a script: it
        # notes what environment it was handed, then becomes the console.
        handed = os.path.join(self.tmp, "handed.txt")
        new_build = (f'#!/bin/sh\nenv | grep "^QEL_CONSOLE_" | sed "s/=.*//" > "{handed}"\n'
                     f'exec "{os.path.abspath(ORVEL)}" "$@"\n').encode()
        path = "builds/99.0.0/orvel"
        server.files["/download/" + path] = new_build
        digest = hashlib.sha256(new_build).hexdigest()
        server.files["/download/manifest.json"] = json.dumps({"schema": 1, "releases": [{
            "version": "99.0.0", "channel": "beta", "published_at": "2026-03-01T00:00:00Z",
            "assets": [{"os": "linux", "arch": arch, "file": "orvel", "path": path, "sha256": digest}
                       for arch in ("amd64", "arm64")]}]}).encode()
        port = free_port()
        proc = subprocess.Popen([exe, "console", "--listen", f"127.0.0.1:{port}"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=dict(self.env), cwd=self.tmp, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        out = proc.stdout.readline() + proc.stdout.readline() + proc.stdout.readline()
        m = re.search(r"Open: http://(k[0-9a-f]{32}\.localhost):%d/\?ticket=([0-9a-f]{64})\n" % port, out)
        self.assertIsNotNone(m, out)
        browser = f"{m.group(1)}:{port}"
        key = open(os.path.join(self.home, "console-secret")).read().strip()

        def request(method, target, headers, body=None):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request(method, target, body=body, headers={"Host": browser, **headers})
            r = c.getresponse()
            data = r.read().decode("utf-8", "replace")
            c.close()
            return r.status, dict(r.getheaders()), data

        status, headers, _ = request("GET", "/?ticket=" + m.group(2), {})
        self.assertEqual(status, 303)
        cookie = headers["Set-Cookie"].split(";")[0]
        page = {"Cookie": cookie}
        self.assertEqual(request("GET", "/updates", page)[0], 200)
        form = {**page, "Content-Type": "application/x-www-form-urlencoded", "Origin": "http://" + browser}
        status, _, body = request("POST", "/updates/confirm", form, "version=99.0.0")
        self.assertEqual(status, 200, body)
        # The old process stops, the new build takes its place on the same
        # port: the page's cookie still opens it under the same name.
        deadline = time.monotonic() + 60
        while not os.path.exists(handed) or ping(port) != 204:
            self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
            self.assertLess(time.monotonic(), deadline, "the new build did not serve")
            time.sleep(0.05)
        self.assertEqual(sorted(open(handed).read().split()), ["QEL_CONSOLE_BROWSER", "QEL_CONSOLE_KEY"])
        status, _, body = request("GET", "/library", page)
        self.assertEqual(status, 200, body)
        status, headers, _ = request("POST", "/vault", form, "label=AFTER_UPDATE&provider=groq&value=sk-x")
        self.assertEqual((status, headers.get("Location", "")[:13]), (303, "/vault?flash="))
        # Programs keep the key.
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request("GET", "/vault", headers={"Authorization": "Bearer " + key})
        self.assertEqual(c.getresponse().status, 200)
        c.close()
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=60)
        self.assertNotIn(key, err)
        self.assertNotIn(cookie.split("=", 1)[1], err)


if __name__ == "__main__":
    unittest.main()
