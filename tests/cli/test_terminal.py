"""The command line in a real terminal (tmux): Ctrl-C at the update
question, and a console started from a terminal that stays that terminal's
job across the restart after an update, so Ctrl-C still stops it.

Every test updates a copy of the built binary, never the binary itself."""

import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import time
import unittest
import urllib.request

from harness import ORVEL, OrvelTest, free_port, ping
from test_update import ReleaseServer


@unittest.skipUnless(shutil.which("tmux"), "tmux is installed by scripts/setup.sh")
class TerminalTest(OrvelTest):

    def setUp(self):
        super().setUp()
        self.socket = os.path.join(self.tmp, "tmux.sock")
        self.addCleanup(lambda: self.tmux("kill-server"))
        self.server = ReleaseServer()
        self.addCleanup(self.server.close)
        self.env["QEL_API_URL"] = self.server.url
        os.makedirs(os.path.join(self.tmp, "bin"))
        self.exe = os.path.join(self.tmp, "bin", "orvel")
        shutil.copy2(ORVEL, self.exe)
        self.status = os.path.join(self.tmp, "status")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-u", "-S", self.socket, *args], capture_output=True, text=True, timeout=30,
                              env={**os.environ, "LANG": "C.UTF-8"})

    def screen(self):
        return self.tmux("capture-pane", "-p", "-J", "-S", "-200", "-t", "term").stdout

    def wait_for(self, check, what, seconds=120):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if check():
                return
            time.sleep(0.02)
        self.fail(f"{what} never happened; the terminal shows:\n{self.screen()}")

    def start(self, *args):
        """The copy of orvel with `args` as the job of a shell in a
        terminal; the shell writes its exit status once it has ended. (The
        shell's own Ctrl-C trap only keeps it alive to write the status;
        the job gets the default handling back.)"""
        env = " ".join(shlex.quote(f"{k}={v}") for k, v in self.env.items() if k != "PATH")
        command = (f"trap 'true' INT; env {env} PATH=/usr/bin:/bin {shlex.quote(self.exe)} "
                   f"{' '.join(shlex.quote(a) for a in args)}; echo $? > {self.status}; sleep 600")
        r = self.tmux("new-session", "-d", "-s", "term", "-x", "200", "-y", "50", command)
        self.assertEqual(r.returncode, 0, r.stderr)

    def interrupt_ends_it_within(self, seconds):
        """Ctrl-C at the terminal; the job's exit status once it ends within
        `seconds`."""
        started = time.monotonic()
        self.tmux("send-keys", "-t", "term", "C-c")
        while not os.path.exists(self.status) and time.monotonic() - started < 30:
            time.sleep(0.01)
        took = time.monotonic() - started
        self.assertTrue(os.path.exists(self.status), f"still running after Ctrl-C:\n{self.screen()}")
        self.assertLess(took, seconds, self.screen())
        with open(self.status) as f:
            return f.read().strip()

    def test_ctrl_c_at_the_update_question_ends_it_at_once(self):
        self.server.publish([("99.0.0", "beta")])
        self.start("update")
        self.wait_for(lambda: "? The binary is replaced in place after a checksum check. [y/N]" in self.screen(),
                      "the question")
        self.assertEqual(self.interrupt_ends_it_within(1.0), "1")
        self.assertIn("Error: context canceled", self.screen())
        self.assertNotIn("aborted", self.screen())
        self.assertEqual(self.server.downloads(), [])

    def test_after_an_update_restart_ctrl_c_still_stops_the_console(self):
        # The release is this very build, under a newer version.
        with open(ORVEL, "rb") as f:
            build = f.read()
        path = "builds/99.0.0/orvel"
        self.server.files["/download/" + path] = build
        digest = hashlib.sha256(build).hexdigest()
        self.server.files["/download/manifest.json"] = json.dumps({"schema": 1, "releases": [{
            "version": "99.0.0", "channel": "beta", "published_at": "2026-03-01T00:00:00Z",
            "assets": [{"os": "linux", "arch": arch, "file": "orvel", "path": path, "sha256": digest}
                       for arch in ("amd64", "arm64")]}]}).encode()
        os.makedirs(self.home)
        with open(os.path.join(self.home, "config.json"), "w") as f:
            json.dump({"api_base_url": self.server.url, "token": "tok", "email": "a@example.com"}, f)

        port = free_port()
        self.start("console", "--listen", f"127.0.0.1:{port}")
        self.wait_for(lambda: ping(port) == 204, "the console serving")
        with open(os.path.join(self.home, "console-secret")) as f:
            key = f.read().strip()
        req = urllib.request.Request(f"http://127.0.0.1:{port}/updates/confirm", data=b"version=99.0.0",
                                     headers={"Content-Type": "application/x-www-form-urlencoded",
                                              "Host": f"127.0.0.1:{port}", "Authorization": f"Bearer {key}"})
        with urllib.request.urlopen(req, timeout=120) as r:
            self.assertIn("Updating to 99.0.0", r.read().decode())
        self.wait_for(lambda: "restarted as pid" in self.screen(), "the restart")
        self.wait_for(lambda: self.screen().count("Ctrl+C to stop.") == 2 and ping(port) == 204,
                      "the new build serving")
        # The shell still waits for its job: the new build runs as the very
        # process the shell started, in the terminal's foreground.
        self.assertFalse(os.path.exists(self.status), self.screen())
        pid = int(re.search(r"restarted as pid (\d+)", self.screen()).group(1))
        shell = int(self.tmux("display-message", "-p", "-t", "term", "#{pane_pid}").stdout.strip())
        with open(f"/proc/{shell}/task/{shell}/children") as f:
            self.assertEqual(f.read().split(), [str(pid)])
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # Fields after the name: state, ppid, pgrp, session, tty, tpgid.
        self.assertEqual(fields[2], fields[5], "the console is not the terminal's foreground job")

        self.assertEqual(self.interrupt_ends_it_within(5.0), "0")
        self.assertIn("shutting down\u2026", self.screen())
        self.assertEqual(ping(port), 0)


if __name__ == "__main__":
    unittest.main()
