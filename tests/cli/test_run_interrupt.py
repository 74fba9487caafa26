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
    # ESRCH: it was reaped between the open and the read.
    except (FileNotFoundError, ProcessLookupError):
        return True


def processes():
    """pid -> (parent pid, command line) of every process there is now."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            continue
        out[int(name)] = (ppid, cmd)
    return out


def descendants(root):
    """pid -> command line of every live process below `root`."""
    procs = processes()
    found, queue_ = {}, [root]
    while queue_:
        parent = queue_.pop()
        for pid, (ppid, cmd) in procs.items():
            if ppid == parent and pid not in found and not gone(pid):
                found[pid] = cmd
                queue_.append(pid)
    return found


# Starts a sleep in its own process group, one in a session of its own and
# a daemon that double-forks into a session of its own (its parent gone),
# writes its pid and theirs where the input says, then sleeps far longer
# than any test waits.
SPAWNER = """import os, subprocess, time
def run(inputs):
    prev = inputs["previous_output"]
    path = next(v for v in prev.values() if isinstance(v, str) and v.endswith(".pid"))
    group = subprocess.Popen(["sleep", "301"])
    session = subprocess.Popen(["sleep", "302"], start_new_session=True)
    d = subprocess.Popen(["sh", "-c", "setsid sleep 303 & echo $!"], stdout=subprocess.PIPE, text=True)
    daemon = int(d.stdout.readline())
    d.wait()
    with open(path + ".tmp", "w") as f:
        f.write(" ".join(str(p) for p in (os.getpid(), group.pid, session.pid, daemon)))
    os.replace(path + ".tmp", path)
    time.sleep(600)
    return {"text": "woke up"}
"""

# A package whose metadata step (pip runs setup.py in a process of its own)
# starts a sleep in a session of its own, writes both pids to PIDS and
# then waits far longer than any test waits.
SLOW_SETUP = """import os, subprocess, time
child = subprocess.Popen(["sleep", "304"], start_new_session=True)
with open(PIDS + ".tmp", "w") as f:
    f.write("%d %d" % (os.getpid(), child.pid))
os.replace(PIDS + ".tmp", PIDS)
time.sleep(600)
"""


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

    def console_run(self, model, content):
        """A console, signed in, with a run of `model` asked for by a client
        that still waits."""
        self.save_sign_in("tok-alice", "alice@example.com")
        console = Console(self, "console", "--listen", "127.0.0.1:0")
        self.addCleanup(lambda: console.proc.poll() is None and console.proc.kill())
        self.addCleanup(console.proc.stdout.close)
        self.addCleanup(console.proc.stderr.close)
        body = json.dumps({"model": model, "messages": [{"role": "user", "content": content}]})
        sock = socket.create_connection(("127.0.0.1", console.port), timeout=10)
        self.addCleanup(sock.close)
        sock.sendall((f"POST /v1/compat/openai/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      f"Content-Type: application/json\r\nAuthorization: Bearer {console.key}\r\n"
                      f"Content-Length: {len(body)}\r\n\r\n{body}").encode())
        return console

    def assert_all_gone_soon(self, pids, what):
        """Polled for at most a second from the moment orvel was collected."""
        for pid in pids:
            self.addCleanup(lambda pid=pid: gone(pid) or os.kill(pid, signal.SIGKILL))
        self.assertTrue(wait_until(lambda: all(gone(p) for p in pids), 1.0),
                        f"{what}: still running: {[(p, processes().get(p)) for p in pids if not gone(p)]}")

    def test_a_run_killed_outright_takes_everything_it_started_along(self):
        # Whatever the agent started, in its group, in a session of its own
        # or as a daemon whose parent is gone, ends with a SIGKILL of orvel
        # run, orvel run-flow and a console mid-run.
        self.store.admin("/_admin/agent", {"owner": "ada", "slug": "spawner", "description": "starts sleeps",
                                           "files": {"main.py": SPAWNER}, **TEXT_IO})
        self.store.admin("/_admin/agent", {"owner": "bo", "slug": "exclaim", "description": "exclaim",
                                           "files": {"main.py": EXCLAIM}, **TEXT_IO})
        rc, _, err = self.orvel("install", "ada/spawner", "bo/exclaim")
        self.assertEqual(rc, 0, err)

        def started(pidfile, proc):
            self.assertTrue(wait_until(lambda: os.path.exists(pidfile) or proc.poll() is not None, 300),
                            "the agent never started")
            self.assertIsNone(proc.poll(), "orvel ended before its agent started")
            with open(pidfile) as f:
                pids = [int(p) for p in f.read().split()]
            self.assertEqual(len(pids), 4)
            self.assertFalse([p for p in pids if gone(p)])
            return pids

        for what in ("orvel run", "orvel run-flow", "a console"):
            with self.subTest(what):
                pidfile = os.path.join(self.tmp, what.replace(" ", "-") + ".pid")
                if what == "a console":
                    proc = self.console_run("ada/spawner", pidfile).proc
                else:
                    args = ["run", "ada/spawner"] if what == "orvel run" else ["run-flow", "ada/spawner", "bo/exclaim"]
                    proc, _ = self.start(*args, "--skip-deps", "--in", "-", stdin=json.dumps({"text": pidfile}))
                pids = started(pidfile, proc)
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait(timeout=60)
                self.assert_all_gone_soon(pids, what)

    def test_a_run_killed_while_it_prepares_its_environment_takes_venv_and_pip_along(self):
        # Killed while venv installs pip into a new environment, and while
        # pip runs a package's setup in a process of its own that started a
        # process in a session of its own: none of them goes on.
        env = {"PIP_CONFIG_FILE": "/dev/null", "PIP_NO_INDEX": "1", "PIP_NO_CACHE_DIR": "1"}
        self.env.update(env)

        folder = self.agent_folder("fresh", EXCLAIM)
        p, _ = self.start("run", folder, "--in", "-", stdin=json.dumps({"text": "hi"}))
        found = {}

        def ensurepip_running():
            found.clear()
            found.update(descendants(p.pid))
            return any("ensurepip" in cmd for cmd in found.values()) or p.poll() is not None
        self.assertTrue(wait_until(ensurepip_running, 120), "venv never ran ensurepip")
        self.assertIsNone(p.poll(), "the environment was ready before it could be caught")
        os.kill(p.pid, signal.SIGKILL)
        p.wait(timeout=60)
        self.assert_all_gone_soon(list(found), "venv creation")

        pids_file = os.path.join(self.tmp, "setup.pids")
        self.write("slowpkg/setup.py", f"PIDS = {pids_file!r}\n" + SLOW_SETUP)
        folder = self.agent_folder("needy", EXCLAIM, requirements=os.path.join(self.tmp, "slowpkg") + "\n")
        p, _ = self.start("run", folder, "--in", "-", stdin=json.dumps({"text": "hi"}))
        self.assertTrue(wait_until(lambda: os.path.exists(pids_file) or p.poll() is not None, 300),
                        "pip never ran the package's setup")
        self.assertIsNone(p.poll(), "orvel ended before pip ran the package's setup")
        with open(pids_file) as f:
            pids = [int(x) for x in f.read().split()]
        tree = descendants(p.pid)
        self.assertTrue(any(" pip " in cmd for cmd in tree.values()), tree)
        os.kill(p.pid, signal.SIGKILL)
        p.wait(timeout=60)
        self.assert_all_gone_soon(sorted(set(pids) | set(tree)), "pip")

    def test_a_run_killed_outright_takes_its_agent_along(self):
        # SIGKILL runs no handler and no clean-up of orvel's: the agent still
        # ends within a second, for orvel run and for a console with a run
        # going; the run folders they leave go at a later run, once they
        # are older than a run takes to start.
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
        pidfile = os.path.join(self.tmp, "console.pid")
        console = self.console_run("ada/noter", pidfile)
        pid = agent_pid(pidfile, console.proc)
        console.proc.kill()
        console.proc.wait(timeout=60)
        assert_gone_soon(pid, "console")
        # The console's run left what orvel run left a moment before (an
        # older orvel's live run looks just the same); its own is left too.
        left = sorted(glob.glob(os.path.join(self.run_tmp, "qel-run-*")))
        self.assertEqual(len(left), 2)
        self.assertIn(first_left[0], left)

        quick = self.agent_folder("quick", EXCLAIM)

        def run_quick():
            rc, out, err = self.orvel("run", quick, "--skip-deps", "--in", "-", stdin=json.dumps({"text": "hi"}))
            self.assertEqual(rc, 0, err)

        # A minute later the next run still leaves them; eleven minutes
        # later, past the ten that any start takes, it removes them, and
        # then its own.
        for age, want in ((60, left), (11 * 60, [])):
            with self.subTest(age=age):
                then = time.time() - age
                for d in left:
                    os.utime(d, (then, then))
                run_quick()
                self.assertEqual(sorted(glob.glob(os.path.join(self.run_tmp, "*"))), want)


if __name__ == "__main__":
    unittest.main()
