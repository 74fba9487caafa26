"""The command line in a real terminal (tmux): Ctrl-C at the update
question, and a console started from a terminal that stays that terminal's
job across the restart after an update, so Ctrl-C still stops it; a first
run that says it prepares the agent's environment, and Ctrl-C during a run.

Every test updates a copy of the built binary, never the binary itself."""

import base64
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
import zipfile

from harness import ORVEL, OrvelTest, free_port, ping
from test_run_interrupt import SLEEPER, gone
from test_update import ReleaseServer


STREAMER = '''import qel_stream
def run(inputs):
    qel_stream.token("first-token ")
    qel_stream.token("second-token")
    return {"done": True}
'''


def make_wheel(folder, name, module_text):
    """A wheel of a one-module package, made offline: pip installs a
    wheel's path without any package index."""
    path = os.path.join(folder, f"{name}-1.0-py3-none-any.whl")
    info = f"{name}-1.0.dist-info"
    files = {f"{name}.py": module_text,
             f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: 1.0\n",
             f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
    with zipfile.ZipFile(path, "w") as z:
        record = []
        for n, text in files.items():
            z.writestr(n, text)
            digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
            record.append(f"{n},sha256={digest},{len(text.encode())}")
        record.append(f"{info}/RECORD,,")
        z.writestr(f"{info}/RECORD", "\n".join(record) + "\n")
    return path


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
        # The shell makes the file before it writes the status into it.
        while not self.status_written() and time.monotonic() - started < 30:
            time.sleep(0.01)
        took = time.monotonic() - started
        self.assertTrue(self.status_written(), f"still running after Ctrl-C:\n{self.screen()}")
        self.assertLess(took, seconds, self.screen())
        with open(self.status) as f:
            return f.read().strip()

    def status_written(self):
        try:
            with open(self.status) as f:
                return f.read().endswith("\n")
        except FileNotFoundError:
            return False

    def test_ctrl_c_at_the_update_question_ends_it_at_once(self):
        self.server.publish([("99.0.0", "beta")])
        self.start("update")
        self.wait_for(lambda: "? The binary is replaced in place after a checksum check. [y/N]" in self.screen(),
                      "the question")
        self.assertEqual(self.interrupt_ends_it_within(1.0), "1")
        self.assertIn("Error: interrupted", self.screen())
        self.assertNotIn("context canceled", self.screen())
        self.assertNotIn("aborted", self.screen())
        self.assertEqual(self.server.downloads(), [])

    def lines(self):
        return [line.rstrip() for line in self.screen().splitlines() if line.strip()]

    def run_to_the_end(self, *args):
        """`orvel args` in a fresh terminal, to its end: its exit status and
        the terminal's lines."""
        if os.path.exists(self.status):
            # A terminal of its own, on a tmux server of its own.
            self.tmux("kill-server")
            os.remove(self.status)
            self.socket += "-next"
            self.addCleanup(lambda socket=self.socket: subprocess.run(
                ["tmux", "-S", socket, "kill-server"], capture_output=True, timeout=30))
        self.start(*args)
        self.wait_for(self.status_written, "the end of the run", 300)
        with open(self.status) as f:
            return f.read().strip(), self.lines()

    def test_a_first_run_says_it_prepares_the_environment_before_any_token(self):
        wheel = make_wheel(self.tmp, "qelterminaltest", "VALUE = 1\n")
        os.makedirs(os.path.join(self.tmp, "fresh"))
        for name, text in [("agent.yaml", 'name: "fresh"\ndescription: "streams"\nversion: "0.1.0"\n'),
                           ("main.py", STREAMER), ("requirements.txt", wheel + "\n")]:
            with open(os.path.join(self.tmp, "fresh", name), "w") as f:
                f.write(text)
        folder = os.path.join(self.tmp, "fresh")

        status, lines = self.run_to_the_end("run", folder)
        self.assertEqual(status, "0", "\n".join(lines))
        stages = ["· preparing the environment", "· installing requirements", "· environment ready"]
        for stage in stages:
            self.assertIn(stage, lines)
        at = [lines.index(stage) for stage in stages]
        tokens = lines.index("first-token second-token")
        self.assertEqual(at, sorted(at))
        self.assertLess(at[-1], tokens, "\n".join(lines))

        # The environment is ready: the second run goes straight to the agent.
        status, lines = self.run_to_the_end("run", folder)
        self.assertEqual(status, "0", "\n".join(lines))
        self.assertIn("first-token second-token", lines)
        self.assertEqual([line for line in lines if line.startswith("·")], [], "\n".join(lines))

    def test_ctrl_c_during_a_run_stops_the_agent_and_says_interrupted(self):
        folder = os.path.join(self.tmp, "sleeper")
        os.makedirs(folder)
        for name, text in [("agent.yaml", 'name: "sleeper"\ndescription: "sleeps"\nversion: "0.1.0"\n'),
                           ("main.py", SLEEPER)]:
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
        pidfile = os.path.join(self.tmp, "agent.pid")
        inputs = os.path.join(self.tmp, "in.json")
        with open(inputs, "w") as f:
            json.dump({"pidfile": pidfile}, f)
        self.start("run", folder, "--skip-deps", "--in", inputs)
        self.wait_for(lambda: "! sleeping now" in self.screen() and os.path.exists(pidfile), "the agent's start")
        with open(pidfile) as f:
            agent = int(f.read())
        self.addCleanup(lambda: gone(agent) or os.kill(agent, 9))
        self.assertEqual(self.interrupt_ends_it_within(10), "1")
        self.wait_for(lambda: gone(agent), "the agent's end", 30)
        self.assertRegex(self.lines()[-1], r"^(\^C)?Error: interrupted$", self.screen())
        self.assertNotIn("context canceled", self.screen())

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
