"""A home folder that another account can change is refused: tried as that
account would (a child dropped to nobody), against the owner's `orvel run`,
`orvel console` and `orvel master`."""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import OrvelTest
from test_console import Console

HELLO = "def run(inputs):\n    return {'hello': True}\n"


def drop_to_nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


def as_nobody(script, *args, timeout=60):
    # Not sys.executable: the test's own interpreter may sit in a folder
    # that nobody cannot enter; the search of PATH passes over those.
    p = subprocess.run(["python3", "-c", script, *args], capture_output=True, text=True, timeout=timeout,
                       preexec_fn=drop_to_nobody, cwd="/")
    if p.returncode != 0:
        raise AssertionError(p.stderr)
    return p.stdout


# Plants, as nobody, a ready-looking environment for the agent folder's
# work folder: an interpreter that leaves a mark when it runs (as whoever
# runs it), and the stamp that says the environment is ready.
PLANT_VENV = r'''
import os, sys
work, mark = sys.argv[1], sys.argv[2]
os.makedirs(os.path.join(work, "venv", "bin"), mode=0o755)
py = os.path.join(work, "venv", "bin", "python")
with open(py, "w") as f:
    f.write("#!/bin/sh\nid -u > %s\nexit 1\n" % mark)
os.chmod(py, 0o755)
open(os.path.join(work, "venv", ".qel-venv-ready"), "w").close()
'''

# As nobody: swaps the owner's runner folder for one of its own, whose
# wrapper (under the owner's wrapper's name) leaves a mark when it runs,
# and back, for as long as it lives. Says "ready" after its first swap and
# counts its swaps into a file (replaced whole).
SWAP = r'''
import os, sys
home, name, mark, count = sys.argv[1:5]
runner = os.path.join(home, "runner")
mine = os.path.join(home, "mine")
parked = os.path.join(home, "parked")
os.makedirs(mine, exist_ok=True)
with open(os.path.join(mine, name), "w") as f:
    f.write("import os\nopen(%r, 'w').write(str(os.getuid()))\n" % mark)
n = 0
while True:
    os.rename(runner, parked)
    os.rename(mine, runner)
    os.rename(runner, mine)
    os.rename(parked, runner)
    n += 1
    if n == 1:
        print("ready", flush=True)
    if n % 100 == 0:
        with open(count + ".new", "w") as f:
            f.write(str(n))
        os.replace(count + ".new", count)
'''


def dev_work_folder(home, folder):
    """The work folder orvel keeps for an agent folder under development."""
    key = os.path.normpath(os.path.abspath(folder)).lower().encode()
    return os.path.join(home, "dev", hashlib.sha256(key).hexdigest()[:16])


class HomeTrustTest(OrvelTest):
    def refusal(self, entry, mode, mending, what="the home folder", path=None):
        return (f"Error: qel: {what} {path or self.home} is not safe to use: {entry} is owned by {mode}, so "
                f"{mending}\n")

    def open_to_nobody(self):
        """The home, in a folder nobody may enter, made writable to nobody."""
        os.makedirs(self.home, mode=0o700, exist_ok=True)
        os.chmod(self.tmp, 0o755)
        os.chmod(self.home, 0o777)

    def test_a_home_others_can_write_is_refused_before_anything_of_theirs_runs(self):
        folder = self.agent_folder("hello", HELLO)
        mark = os.path.join(self.tmp, "nobody-ran")
        self.open_to_nobody()
        work = dev_work_folder(self.home, folder)
        as_nobody(PLANT_VENV, work, mark)
        open_home = ("root with mode 0777", "other accounts can change what orvel runs and reads — make it yours "
                                            f"alone: run `chmod go-w {self.home}`")
        others_home = ("nobody (uid 65534) with mode 0700", "that account can change what orvel runs and reads — "
                                                            f"it must be yours or root's: run `chown root "
                                                            f"{self.home}`, or set QEL_HOME to a folder of your own")
        commands = (("run", folder), ("run", folder, "--skip-deps"), ("console", "--listen", "127.0.0.1:0"),
                    ("master",))
        for mode, mending, setup in ((*open_home, lambda: None),
                                     (*others_home, lambda: (os.chmod(self.home, 0o700),
                                                             os.chown(self.home, 65534, 65534)))):
            setup()
            for cmd in commands:
                with self.subTest(cmd=cmd, mode=mode):
                    rc, out, err = self.orvel(*cmd, stdin="", timeout=60)
                    self.assertEqual((rc, err), (1, self.refusal(self.home, mode, mending)), out)
                    self.assertNotIn("http://", out)
            self.assertFalse(os.path.exists(mark))
        # Mended as the refusal says: what that account planted inside is
        # refused next, with its own mending.
        os.chown(self.home, 0, 0)
        rc, out, err = self.orvel("run", folder, timeout=60)
        dev = os.path.join(self.home, "dev")
        planted = f"nobody (uid 65534) with mode {os.stat(dev).st_mode & 0o7777:04o}"
        self.assertEqual((rc, err), (1, self.refusal(dev, planted,
                                                     f"that account can change what orvel runs and reads — remove "
                                                     f"it: run `rm -rf {dev}`",
                                                     what="the agent's environment",
                                                     path=os.path.join(work, "venv"))), out)
        self.assertFalse(os.path.exists(mark))
        # Removed: the agent runs in an environment of the owner's.
        shutil.rmtree(dev)
        rc, out, err = self.orvel("run", folder, "--quiet", timeout=300)
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out), {"hello": True})
        self.assertEqual(os.stat(os.path.join(work, "venv", "bin")).st_uid, 0)
        self.assertFalse(os.path.exists(mark))

    def test_the_runner_folder_swapped_by_another_account_never_runs_its_copy(self):
        folder = self.agent_folder("hello", HELLO)
        rc, out, err = self.orvel("run", folder, "--skip-deps", "--quiet")
        self.assertEqual(rc, 0, err)
        runner = os.path.join(self.home, "runner")
        name = next(n for n in os.listdir(runner) if n.startswith("wrapper-"))
        mark = os.path.join(self.tmp, "nobody-ran")
        count = os.path.join(self.home, "swaps")
        self.open_to_nobody()
        swapper = subprocess.Popen(["python3", "-c", SWAP, self.home, name, mark, count], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, preexec_fn=drop_to_nobody, cwd="/")
        self.addCleanup(lambda: swapper.poll() is None and (swapper.kill(), swapper.communicate()))
        self.assertEqual(swapper.stdout.readline(), "ready\n", swapper.stderr.read() if swapper.poll() else "")
        # 1,000 tries, within three minutes.
        deadline = time.monotonic() + 180
        tries = 0
        said = set()
        while tries < 1000 and time.monotonic() < deadline:
            rc, out, err = self.orvel("run", folder, "--skip-deps", "--quiet", timeout=60)
            tries += 1
            self.assertEqual(rc, 1, out)
            said.add(err)
        self.assertIsNone(swapper.poll(), swapper.stderr.read() if swapper.poll() is not None else "")
        swapper.kill()
        swapper.communicate()
        swaps = 0
        if os.path.exists(count):
            with open(count) as f:
                swaps = int(f.read())
        print(f"{tries} runs beside {swaps}+ swaps", flush=True)
        self.assertGreater(swaps, 0)
        self.assertGreaterEqual(tries, 200)
        self.assertFalse(os.path.exists(mark))
        self.assertEqual(said, {self.refusal(self.home, "root with mode 0777",
                                             "other accounts can change what orvel runs and reads — make it yours "
                                             f"alone: run `chmod go-w {self.home}`")})

    def test_a_home_in_a_shared_temporary_folder_still_works(self):
        folder = self.agent_folder("hello", HELLO)
        # One of this account's in /tmp (sticky, open to all), and one that
        # orvel makes in a shared folder of the test's own.
        shared = os.path.join(self.tmp, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        in_tmp = tempfile.mkdtemp(prefix="orvel-home-", dir="/tmp")
        self.addCleanup(shutil.rmtree, in_tmp, True)
        for home in (in_tmp, os.path.join(shared, "made", "home")):
            with self.subTest(home=home):
                env = {"QEL_HOME": home}
                rc, out, err = self.orvel("run", folder, "--skip-deps", "--quiet", env=env)
                self.assertEqual(rc, 0, err)
                self.assertEqual(json.loads(out), {"hello": True})
                self.assertEqual(os.stat(home).st_mode & 0o777, 0o700)
                c = Console(self, "console", "--listen", "127.0.0.1:0", env=env)
                self.addCleanup(lambda c=c: c.proc.poll() is None and c.proc.kill())
                rc, _, err = c.stop()
                self.assertEqual(rc, 0, err)


if __name__ == "__main__":
    unittest.main()
