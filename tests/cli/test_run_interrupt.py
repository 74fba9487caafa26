"""Ctrl-C and termination requests during orvel run and run-flow."""

import glob
import json
import os
import queue
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import ORVEL, StoreTestCase
from test_console import Console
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
        # With its input in a file, a run takes the request in the loop that
        # reads its agent, with no watcher thread; read from a pipe, on one.
        cases = [
            (["run", folder], signal.SIGINT, "! sleeping now", False),
            (["run", folder], signal.SIGTERM, "! sleeping now", True),
            (["run", "ada/sleeper"], signal.SIGTERM, "! sleeping now", False),
            (["run", "ada/sleeper"], signal.SIGINT, "! sleeping now", True),
            (["run-flow", "ada/sleeper", "bo/exclaim"], signal.SIGINT, "[ada/sleeper] ! sleeping now", False),
        ]
        for i, (args, sig, marker, from_file) in enumerate(cases):
            with self.subTest(args=args, sig=sig, from_file=from_file):
                pidfile = os.path.join(self.tmp, f"agent{i}.pid")
                inputs = json.dumps({"pidfile": pidfile})
                if from_file:
                    p, lines = self.start(*args, "--skip-deps", "--in", self.write(f"in{i}.json", inputs), stdin="")
                else:
                    p, lines = self.start(*args, "--skip-deps", "--in", "-", stdin=inputs)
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

    def test_a_run_killed_outright_takes_its_agent_along(self):
        # SIGKILL runs no handler and no clean-up of orvel's: the agent still
        # ends within a second, for orvel run and for a console with a run
        # going; the run folders they leave go at the next run.
        noter = ("import os, time\n"
                 "def run(inputs):\n"
                 "    prev = inputs['previous_output']\n"
                 "    path = next(v for v in prev.values() if isinstance(v, str) and v.endswith('.pid'))\n"
                 "    with open(path + '.tmp', 'w') as f:\n"
                 "        f.write(str(os.getpid()))\n"
                 "    os.replace(path + '.tmp', path)\n"
                 "    time.sleep(600)\n"
                 "    return {'text': 'woke up'}\n")
        self.store.admin("/_admin/agent", {"owner": "ada", "slug": "noter", "description": "notes its pid",
                                           "files": {"main.py": noter}, **TEXT_IO})
        rc, _, err = self.orvel("install", "ada/noter")
        self.assertEqual(rc, 0, err)

        def agent_pid(pidfile, proc):
            self.assertTrue(wait_until(lambda: os.path.exists(pidfile) or proc.poll() is not None, 300),
                            "the agent never started")
            self.assertIsNone(proc.poll(), "orvel ended before its agent started")
            with open(pidfile) as f:
                pid = int(f.read())
            self.addCleanup(lambda: gone(pid) or os.kill(pid, signal.SIGKILL))
            return pid

        def assert_gone_soon(pid, what):
            # Polled for at most a second from the moment orvel was collected.
            self.assertTrue(wait_until(lambda: gone(pid), 1.0), f"{what}: agent {pid} still running")

        # orvel run, its agent in a process group of its own.
        pidfile = os.path.join(self.tmp, "run.pid")
        p, _ = self.start("run", "ada/noter", "--skip-deps", "--in", "-", stdin=json.dumps({"text": pidfile}))
        pid = agent_pid(pidfile, p)
        os.kill(p.pid, signal.SIGKILL)
        p.wait(timeout=60)
        assert_gone_soon(pid, "orvel run")
        first_left = glob.glob(os.path.join(self.run_tmp, "qel-run-*"))
        self.assertEqual(len(first_left), 1)

        # A console whose run was asked for by a client that still waits.
        self.save_sign_in("tok-alice", "alice@example.com")
        console = Console(self, "console", "--listen", "127.0.0.1:0")
        self.addCleanup(lambda: console.proc.poll() is None and console.proc.kill())
        self.addCleanup(console.proc.stdout.close)
        self.addCleanup(console.proc.stderr.close)
        pidfile = os.path.join(self.tmp, "console.pid")
        body = json.dumps({"model": "ada/noter", "messages": [{"role": "user", "content": pidfile}]})
        sock = socket.create_connection(("127.0.0.1", console.port), timeout=10)
        self.addCleanup(sock.close)
        sock.sendall((f"POST /v1/compat/openai/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      f"Content-Type: application/json\r\nAuthorization: Bearer {console.key}\r\n"
                      f"Content-Length: {len(body)}\r\n\r\n{body}").encode())
        pid = agent_pid(pidfile, console.proc)
        console.proc.kill()
        console.proc.wait(timeout=60)
        assert_gone_soon(pid, "console")
        # The console's run removed what orvel run left; its own is left.
        left = glob.glob(os.path.join(self.run_tmp, "qel-run-*"))
        self.assertEqual(len(left), 1)
        self.assertNotEqual(left, first_left)

        # The next run, of another agent, removes it and then its own.
        rc, out, err = self.orvel("run", self.agent_folder("quick", EXCLAIM), "--skip-deps", "--in", "-",
                                  stdin=json.dumps({"text": "hi"}))
        self.assertEqual(rc, 0, err)
        self.assertEqual(os.listdir(self.run_tmp), [])


if __name__ == "__main__":
    unittest.main()
