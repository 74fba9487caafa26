"""The command line in a real terminal (tmux): Ctrl-C at the update
question, and a console started from a terminal that stays that terminal's
job across the restart after an update, so Ctrl-C still stops it; a first
run that says it prepares the agent's environment, and Ctrl-C during a run;
downloads of an update and of an agent that show how far they are on one
line (and nothing when standard error is a file), and Ctrl-C during one.

Every test updates a copy of the built binary, never the binary itself."""

import base64
import glob
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import threading
import time
import unittest
import urllib.request
import zipfile

from harness import HERE, ORVEL, OrvelTest, free_port, ping
from test_run_interrupt import SLEEPER, gone
from test_update import ReleaseServer

sys.path.insert(0, os.path.join(HERE, "..", "teststore"))
import teststore  # noqa: E402  (bundles as the store packs them)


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

    def start(self, *args, stderr_to=None):
        """The copy of orvel with `args` as the job of a shell in a
        terminal; the shell writes its exit status once it has ended. (The
        shell's own Ctrl-C trap only keeps it alive to write the status;
        the job gets the default handling back.) With `stderr_to`, its
        standard error goes to that file instead of the terminal."""
        env = " ".join(shlex.quote(f"{k}={v}") for k, v in self.env.items() if k != "PATH")
        redirect = f" 2> {shlex.quote(stderr_to)}" if stderr_to else ""
        command = (f"trap 'true' INT; env {env} PATH=/usr/bin:/bin {shlex.quote(self.exe)} "
                   f"{' '.join(shlex.quote(a) for a in args)}{redirect}; echo $? > {self.status}; sleep 600")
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

    def publish_build(self, version):
        """A release whose build is a script padded to 600 KB (so that it
        arrives in many pieces), and its size; the build's download is
        held half-way until the test lets it go on."""
        build = b'#!/bin/sh\necho "new build $*"\n' + b"#" * (600 * 1024) + b"\n"
        path = f"builds/{version}/orvel"
        self.server.files["/download/" + path] = build
        self.server.files["/download/manifest.json"] = json.dumps({"schema": 1, "releases": [{
            "version": version, "channel": "beta", "published_at": "2026-03-01T00:00:00Z",
            "assets": [{"os": "linux", "arch": arch, "file": "orvel", "path": path,
                        "sha256": hashlib.sha256(build).hexdigest()} for arch in ("amd64", "arm64")]}]}).encode()
        gate = threading.Event()
        self.server.gates["/download/" + path] = gate
        return gate, len(build)

    def publish_agent(self):
        """acme/streamer in the store, its bundle (about 400 KB) held
        half-way like the build above; the gate and the bundle's size."""
        noise = hashlib.sha256(b"seed").hexdigest()
        text = "".join(hashlib.sha256(f"{noise}{i}".encode()).hexdigest() for i in range(12000))
        bundle = teststore.pack_files({"main.py": STREAMER, "notes.txt": text[:700 * 1024]})
        self.server.files["/v1/store/resolve?ref=acme%2Fstreamer"] = json.dumps({
            "agent_id": "ag-streamer", "ref": "acme/streamer", "owner": "acme", "slug": "streamer",
            "version": "1.0.0", "bundle_size": len(bundle)}).encode()
        self.server.files["/v1/store/agents/ag-streamer/bundle"] = bundle
        gate = threading.Event()
        self.server.gates["/v1/store/agents/ag-streamer/bundle"] = gate
        return gate, len(bundle)

    def progress_lines(self):
        return [line for line in self.lines() if "downloading " in line]

    def half_way_then_done(self, what, size, gate):
        """The progress line shows the first half, then, once the rest is
        let through, the whole: one line that rewrote itself."""
        total = f"of {size / 1024:.1f} KB"
        self.wait_for(lambda: any(f"  downloading {what}: " in line and total in line
                                  for line in self.progress_lines()), "the progress line")
        first = self.progress_lines()
        self.assertEqual(len(first), 1, self.screen())
        self.assertNotIn(f"{size / 1024:.1f} KB {total}", first[0])
        gate.set()
        self.wait_for(self.status_written, "the end of the download", 300)
        last = self.progress_lines()
        self.assertEqual(len(last), 1, self.screen())
        self.assertRegex(last[0], rf"^  downloading {re.escape(what)}: {size / 1024:.1f} KB {total}( \(.*/s\))?$")
        self.assertNotEqual(first, last)
        with open(self.status) as f:
            return f.read().strip()

    def test_an_update_shows_its_download_on_one_line_and_ends_it(self):
        gate, size = self.publish_build("99.0.0")
        self.start("update", "--yes")
        self.assertEqual(self.half_way_then_done("orvel 99.0.0", size, gate), "0")
        # The line was ended: the outcome stands on a line of its own.
        lines = self.lines()
        self.assertEqual(lines[-1], "✓ updated to 99.0.0 — the next orvel invocation runs the new version")
        self.assertTrue(lines[-2].startswith("  downloading orvel 99.0.0: "), self.screen())

    def test_an_install_shows_its_download_on_one_line_and_ends_it(self):
        gate, size = self.publish_agent()
        self.start("install", "acme/streamer")
        self.assertEqual(self.half_way_then_done("acme/streamer", size, gate), "0")
        lines = self.lines()
        at = lines.index("Installed acme/streamer 1.0.0")
        self.assertTrue(lines[at - 1].startswith("  downloading acme/streamer: "), self.screen())
        self.assertEqual(lines[at + 1:at + 3], ["  2 file(s), sha256 " + hashlib.sha256(
            self.server.files["/v1/store/agents/ag-streamer/bundle"]).hexdigest()[:12] + "…",
                                                "  Run it:  orvel run acme/streamer"])

    def test_with_standard_error_in_a_file_no_progress_is_written(self):
        for args, publish in [(("update", "--yes"), lambda: self.publish_build("99.0.0")),
                              (("install", "acme/streamer"), self.publish_agent)]:
            with self.subTest(args=args):
                if os.path.exists(self.status):
                    self.tmux("kill-server")
                    os.remove(self.status)
                    self.socket += "-next"
                    self.addCleanup(lambda socket=self.socket: subprocess.run(
                        ["tmux", "-S", socket, "kill-server"], capture_output=True, timeout=30))
                gate, _ = publish()
                gate.set()
                errors = os.path.join(self.tmp, f"{args[0]}-stderr")
                self.start(*args, stderr_to=errors)
                self.wait_for(self.status_written, "the end", 300)
                with open(self.status) as f:
                    self.assertEqual(f.read().strip(), "0", self.screen())
                with open(errors, "rb") as f:
                    self.assertEqual(f.read(), b"")
                self.assertEqual(self.progress_lines(), [], self.screen())

    def test_ctrl_c_during_an_install_says_interrupted(self):
        self.publish_agent()
        self.start("install", "acme/streamer")
        self.wait_for(lambda: self.progress_lines(), "the progress line")
        self.assertEqual(self.interrupt_ends_it_within(10), "1")
        self.assertRegex(self.lines()[-1], r"^(\^C)?Error: interrupted$", self.screen())
        self.assertNotIn("context canceled", self.screen())
        self.assertNotIn("✗", self.screen())
        self.assertNotIn("install(s) failed", self.screen())
        self.assertEqual(glob.glob(os.path.join(self.home, "**", "install.json"), recursive=True), [])

    def test_ctrl_c_during_an_update_download_says_interrupted_and_changes_nothing(self):
        self.publish_build("99.0.0")
        with open(self.exe, "rb") as f:
            before = f.read()
        self.start("update", "--yes")
        self.wait_for(lambda: self.progress_lines(), "the progress line")
        self.assertEqual(self.interrupt_ends_it_within(10), "1")
        self.assertRegex(self.lines()[-1], r"^(\^C)?Error: interrupted$", self.screen())
        self.assertNotIn("context canceled", self.screen())
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(os.listdir(os.path.dirname(self.exe)), ["orvel"])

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
        stages = ["· preparing the environment", "· installing requirements",
                  "· installing requirements: qelterminaltest", "· environment ready"]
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
