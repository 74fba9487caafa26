"""Ctrl-C and termination requests during orvel run and run-flow."""

import glob
import json
import os
import queue
import signal
import subprocess
import threading
import time
import unittest

from harness import ORVEL, StoreTestCase
from test_run_installed import EXCLAIM, TEXT_IO

# Writes its pid where the input says, tells the terminal it has started,
# then sleeps far longer than any test waits.
SLEEPER = '''import os, sys, time
def run(inputs):
    with open(inputs["previous_output"]["pidfile"], "w") as f:
        f.write(str(os.getpid()))
    sys.stderr.write("sleeping now\\n")
    sys.stderr.flush()
    time.sleep(600)
    return {"text": "woke up"}
'''


def gone(pid):
    """True once `pid` names no live process (a zombie counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_until(check, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.05)
    return check()


class InterruptTest(StoreTestCase):

    def setUp(self):
        super().setUp()
        # A temporary folder of its own, so that only this run's folder can
        # show up in it.
        self.run_tmp = os.path.join(self.tmp, "runtmp")
        os.mkdir(self.run_tmp)
        self.env["TMPDIR"] = self.run_tmp

    def start(self, *args, stdin):
        """orvel in a process group of its own, as a terminal's foreground
        job is; its standard error is read line by line into a queue."""
        p = subprocess.Popen([ORVEL, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=self.env, cwd=self.tmp, text=True,
                             start_new_session=True)
        def end():
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            p.stdout.close()
            p.stderr.close()
        self.addCleanup(end)
        p.stdin.write(stdin)
        p.stdin.close()
        lines = queue.Queue()

        def pump():
            for line in p.stderr:
                lines.put(line)
            lines.put(None)
        threading.Thread(target=pump, daemon=True).start()
        return p, lines

    def test_an_interrupt_kills_the_agent_and_removes_its_run_folder(self):
        self.store.admin("/_admin/agent", {"owner": "ada", "slug": "sleeper", "description": "sleeps",
                                           "files": {"main.py": SLEEPER}, **TEXT_IO})
        self.store.admin("/_admin/agent", {"owner": "bo", "slug": "exclaim", "description": "exclaim",
                                           "files": {"main.py": EXCLAIM}, **TEXT_IO})
        rc, _, err = self.orvel("install", "ada/sleeper", "bo/exclaim")
        self.assertEqual(rc, 0, err)
        folder = self.agent_folder("sleeper", SLEEPER)
        cases = [
            (["run", folder], signal.SIGINT, "! sleeping now"),
            (["run", "ada/sleeper"], signal.SIGTERM, "! sleeping now"),
            (["run-flow", "ada/sleeper", "bo/exclaim"], signal.SIGINT, "[ada/sleeper] ! sleeping now"),
        ]
        for i, (args, sig, marker) in enumerate(cases):
            with self.subTest(args=args, sig=sig):
                pidfile = os.path.join(self.tmp, f"agent{i}.pid")
                p, lines = self.start(*args, "--skip-deps", "--in", "-", stdin=json.dumps({"pidfile": pidfile}))
                seen = []
                deadline = time.monotonic() + 120
                while time.monotonic() < deadline:
                    try:
                        line = lines.get(timeout=1)
                    except queue.Empty:
                        continue
                    if line is None:
                        break
                    seen.append(line)
                    if line.rstrip("\n") == marker:
                        break
                self.assertIn(marker + "\n", seen, "".join(seen))
                with open(pidfile) as f:
                    agent_pid = int(f.read())
                self.addCleanup(lambda pid=agent_pid: gone(pid) or os.kill(pid, signal.SIGKILL))
                self.assertEqual(len(glob.glob(os.path.join(self.run_tmp, "qel-run-*"))), 1)

                os.killpg(p.pid, sig)
                rc = p.wait(timeout=60)
                rest = []
                while (line := lines.get(timeout=60)) is not None:
                    rest.append(line)
                self.assertEqual(rc, 1, "".join(seen + rest))
                # One line says why it ended, in the person's words.
                self.assertEqual(rest[-1:], ["Error: interrupted\n"], "".join(seen + rest))
                self.assertNotIn("context canceled", "".join(rest))
                self.assertNotIn("Flow completed", "".join(rest))
                self.assertEqual(p.stdout.read(), "")
                self.assertTrue(wait_until(lambda: gone(agent_pid), 30), f"agent {agent_pid} still running")
                self.assertEqual(os.listdir(self.run_tmp), [])


if __name__ == "__main__":
    unittest.main()
