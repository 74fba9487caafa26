"""The console's update pages from the built binary: a release list of ours
on 127.0.0.1, the confirmation, the executable swapped for the new build,
and the console restarting into it (on the port it had, also when it was
given port 0).

Every test updates a copy of the built binary, never the binary itself."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import time
import unittest
import urllib.parse

from harness import ORVEL, OrvelTest, free_port, ping
from test_console import Console
from test_update import ReleaseServer


class ConsoleUpdateTest(OrvelTest):

    def setUp(self):
        super().setUp()
        self.server = ReleaseServer()
        self.addCleanup(self.server.close)
        # Signed in (the console's gate lets the pages through) at the store
        # that publishes the release list.
        os.makedirs(self.home)
        with open(os.path.join(self.home, "config.json"), "w") as f:
            json.dump({"api_base_url": self.server.url, "token": "tok-alice", "email": "alice@example.com"}, f)
        os.makedirs(os.path.join(self.tmp, "bin"))
        self.exe = os.path.join(self.tmp, "bin", "orvel")
        shutil.copy2(ORVEL, self.exe)
        with open(self.exe, "rb") as f:
            self.original = f.read()
        # The new build records how it was started: the restart shows here.
        self.marker = os.path.join(self.tmp, "restarted.txt")
        # It also notes the launch key it was handed, which keeps the open
        # pages working across the restart.
        self.new_build = (f'#!/bin/sh\necho "$QEL_CONSOLE_KEY" > "{self.marker}.key"\n'
                          f'echo "$@" > "{self.marker}.tmp" && mv "{self.marker}.tmp" "{self.marker}"\n').encode()

    def publish(self, version):
        path = f"builds/{version}/orvel"
        self.server.files["/download/" + path] = self.new_build
        digest = hashlib.sha256(self.new_build).hexdigest()
        manifest = {"schema": 1, "releases": [{
            "version": version, "channel": "beta", "published_at": "2026-03-01T23:30:00-02:00",
            "assets": [{"os": "linux", "arch": arch, "file": "orvel", "path": path, "sha256": digest}
                       for arch in ("amd64", "arm64")]}]}
        self.server.files["/download/manifest.json"] = json.dumps(manifest).encode()
        return digest

    def console_copy(self):
        """`orvel console` of this test's copy of the executable (Console
        starts the built binary), with its port and launch key."""
        port = free_port()
        c = Console.__new__(Console)
        c.proc = subprocess.Popen([self.exe, "console", "--listen", f"127.0.0.1:{port}"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=dict(self.env), cwd=self.tmp, text=True)
        self.addCleanup(lambda: c.proc.poll() is None and c.proc.kill())
        self.assertIn(f"http://127.0.0.1:{port}", c.proc.stdout.readline())
        c.port, c.host = port, f"127.0.0.1:{port}"
        with open(os.path.join(self.home, "console-secret")) as f:
            c.key = f.read().strip()
        return c

    def wait_for(self, check, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if check():
                return True
            time.sleep(0.05)
        return False

    def test_confirm_installs_and_restarts_into_the_new_build(self):
        digest = self.publish("99.0.0")
        c = self.console_copy()
        port = c.port
        form = {"Content-Type": "application/x-www-form-urlencoded"}

        status, _, body = c.request("GET", "/updates")
        self.assertEqual(status, 200)
        self.assertIn("Update to 99.0.0", body)
        self.assertIn("2026-03-02", body)  # the publication date in UTC
        status, _, body = c.request("POST", "/updates/apply", form, "version=99.0.0")
        self.assertEqual(status, 200, body)
        self.assertIn(digest, body)
        # An unknown version ends on the updates page with the message.
        status, h, _ = c.request("POST", "/updates/confirm", form, "version=1.0.0")
        self.assertEqual(status, 303)
        self.assertEqual(urllib.parse.unquote_plus(h["Location"]),
                         '/updates?flasherr=version "1.0.0" is not in the current release window')
        self.assertFalse(os.path.exists(self.exe + ".old"))

        status, _, body = c.request("POST", "/updates/confirm", form, "version=99.0.0")
        self.assertEqual(status, 200, body)
        self.assertIn("Updating to 99.0.0", body)
        # The old console stops and starts the new executable in its place.
        try:
            _, err = c.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            c.proc.kill()
            raise AssertionError("the console did not stop for the restart")
        self.assertEqual(c.proc.returncode, 0, err)
        self.assertIn("update installed", err)
        self.assertTrue(self.wait_for(lambda: os.path.exists(self.marker)), err)
        with open(self.marker) as f:
            self.assertEqual(f.read(), f"console --listen 127.0.0.1:{port}\n")
        with open(self.marker + ".key") as f:
            self.assertEqual(f.read(), c.key + "\n")
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), self.new_build)
        with open(self.exe + ".old", "rb") as f:
            self.assertEqual(f.read(), self.original)
        self.assertEqual([p for p in self.server.requests if p.startswith("/download/builds/")],
                         ["/download/builds/99.0.0/orvel"])

    def test_a_console_on_port_0_comes_back_on_the_port_it_had(self):
        # The release is this very build under a newer version: the console
        # that the update starts is a real one. It takes the old process's
        # place, so its output comes through the same pipe.
        with open(ORVEL, "rb") as f:
            self.new_build = f.read()
        self.publish("99.0.0")
        proc = subprocess.Popen([self.exe, "console", "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=dict(self.env), cwd=self.tmp, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())

        def banner():
            """The three lines a console prints when it serves: its port and
            its Open: link's browser name."""
            lines = [proc.stdout.readline() for _ in range(3)]
            m = re.fullmatch(r"orvel-store: http://127\.0\.0\.1:(\d+)\n", lines[0])
            self.assertIsNotNone(m, lines)
            link = re.fullmatch(r"Open: http://(k[0-9a-f]{32}\.localhost):(\d+)/\?ticket=[0-9a-f]{64}\n", lines[2])
            self.assertIsNotNone(link, lines)
            self.assertEqual(link.group(2), m.group(1))
            return int(m.group(1)), link.group(1)

        port, name = banner()
        self.assertNotEqual(port, 0)
        c = Console.__new__(Console)
        c.port, c.host = port, f"127.0.0.1:{port}"
        with open(os.path.join(self.home, "console-secret")) as f:
            c.key = f.read().strip()
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        status, _, body = c.request("POST", "/updates/confirm", form, "version=99.0.0")
        self.assertEqual(status, 200, body)
        self.assertIn("Updating to 99.0.0", body)
        # The new build serves on the port the first one was given, under
        # the same browser name: the open pages reach it.
        again, again_name = banner()
        self.assertEqual((again, again_name), (port, name))
        self.assertTrue(self.wait_for(lambda: ping(port) == 204))
        status, _, body = c.request("GET", "/updates")
        self.assertEqual(status, 200, body)
        proc.terminate()
        _, err = proc.communicate(timeout=60)
        self.assertIn("update installed", err)
        self.assertIn("restarted as pid", err)
        self.assertEqual(proc.returncode, 0, err)

    def test_a_release_list_over_a_mebibyte_keeps_pages_and_redirects_short(self):
        listing = {"schema": 1, "releases": [{"version": "99.0.0", "channel": "beta",
                                              "published_at": "x" * (2 << 20), "assets": []}]}
        self.server.files["/download/manifest.json"] = json.dumps(listing).encode()
        c = self.console_copy()
        status, _, body = c.request("GET", "/updates")
        self.assertEqual(status, 200)
        self.assertIn("t check for updates", body)
        self.assertIn("qel: decode release manifest: ", body)
        self.assertLess(len(body), 64 * 1024)
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        for path in ("/updates/apply", "/updates/confirm"):
            status, h, _ = c.request("POST", path, form, "version=99.0.0")
            self.assertEqual(status, 303, path)
            self.assertTrue(h["Location"].startswith("/updates?flasherr=qel%3A+decode+release+manifest"), h["Location"])
            self.assertLess(len(h["Location"]), 4096, path)
            # The page it leads to loads too.
            status, _, body = c.request("GET", h["Location"])
            self.assertEqual(status, 200)
        c.proc.kill()
        c.proc.communicate(timeout=30)


if __name__ == "__main__":
    unittest.main()
