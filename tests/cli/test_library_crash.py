"""orvel install, upgrade and remove killed at chosen system calls (strace's
fault injection): after each kill the next command works, and the list, the
agent's page and a run agree on one version whose code runs in its
environment; the next change leaves no temporary file, staged release or
folder without a record behind."""

import fcntl
import json
import os
import re
import shutil
import subprocess
import time
import unittest
import urllib.request
import zipfile

from harness import ORVEL, StoreTestCase, traced_env
from test_console import Console

STRACE = shutil.which("strace")

CODE = '''import envyhelp
def run(inputs):
    return {{"v": "{version}", "helper": envyhelp.VALUE}}
'''


def schema(*fields):
    return {"type": "object", "properties": {f: {"type": "string"} for f in fields}}


# Two releases that differ in code, description and declared input; both
# need the same local wheel, so an upgrade keeps the environment.
RELEASES = {
    "1.0.0": {"description": "first of envy", "field": "question"},
    "2.0.0": {"description": "second of envy", "field": "prompt"},
}


def make_wheel(folder):
    """A wheel of one module, installable offline."""
    name = "envyhelp-1.0-py3-none-any.whl"
    path = os.path.join(folder, name)
    files = {"envyhelp.py": "VALUE = 'from the wheel'\n",
             "envyhelp-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: envyhelp\nVersion: 1.0\n",
             "envyhelp-1.0.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\n"
                                             "Tag: py3-none-any\n"}
    record = [f"{n},," for n in files] + ["envyhelp-1.0.dist-info/RECORD,,"]
    with zipfile.ZipFile(path, "w") as z:
        for n, t in files.items():
            z.writestr(n, t)
        z.writestr("envyhelp-1.0.dist-info/RECORD", "\n".join(record) + "\n")
    return path


@unittest.skipUnless(STRACE, "strace is not installed")
class LibraryCrashTest(StoreTestCase):

    def setUp(self):
        super().setUp()
        self.wheel = make_wheel(self.tmp)
        self.agents = os.path.join(self.home, "agents")
        self.save_sign_in("tok-alice", "alice@example.com")
        self.console = Console(self, "console", "--listen", "127.0.0.1:0")
        self.addCleanup(self.console.stop)

    def publish(self, version):
        r = RELEASES[version]
        self.store.admin("/_admin/agent", {
            "agent_id": "ag_envy", "owner": "ada", "slug": "envy", "version": version,
            "description": r["description"], "inputs_schema": schema(r["field"], "notes"),
            "outputs_schema": schema("v"),
            "files": {"main.py": CODE.format(version=version), "requirements.txt": self.wheel + "\n"},
        })

    def killed_at(self, syscall, n, *args):
        """`orvel args` killed on entering its n-th `syscall`; False when it
        made fewer such calls and finished."""
        p = subprocess.run([STRACE, "-f", "-qq", "-o", "/dev/null",
                            "-e", f"inject={syscall}:signal=KILL:when={n}", ORVEL, *args],
                           env=traced_env(self.env), cwd=self.tmp, capture_output=True, text=True, timeout=300)
        if p.returncode == 0:
            return False
        self.assertIn(p.returncode, (-9, 137), p.stderr)
        return True

    def installed(self):
        """The version that the list, the agent's page and a run agree on,
        or None when all three say the agent is not installed."""
        rc, out, err = self.orvel("list")
        self.assertEqual(rc, 0, err)
        listed = re.findall(r"^ada/envy\s+(\S+)", out, re.M)
        status, _, page = self.console.request("GET", "/agents/ag_envy")
        rc, out, err = self.orvel("run", "ada/envy", "--in", "-", stdin="{}")
        if not listed:
            self.assertEqual(status, 404, page)
            self.assertEqual(rc, 1)
            self.assertIn('no installed agent matches "ada/envy"', err)
            return None
        version = listed[0]
        self.assertEqual(status, 200, page)
        want = RELEASES[version]
        self.assertIn(want["description"], page)
        self.assertIn(want["field"], page)
        other = [r for v, r in RELEASES.items() if v != version][0]
        self.assertNotIn(other["description"], page)
        self.assertNotIn(other["field"], page)
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out), {"v": version, "helper": "from the wheel"})
        return version

    def assert_at_rest(self):
        """No temporary file, staged release, folder set aside or folder
        without a record anywhere in the library."""
        for entry in os.listdir(self.agents):
            path = os.path.join(self.agents, entry)
            if entry in (".lock", ".index"):
                continue
            self.assertFalse(entry.startswith("."), entry)
            self.assertTrue(os.path.isfile(os.path.join(path, "install.json")), entry)
            for name in os.listdir(path):
                self.assertNotIn(".tmp-", name, entry)
                self.assertFalse(re.match(r"(bundle|agent_manifest)-[0-9a-f]{64}", name), name)
        for name in os.listdir(os.path.join(self.agents, ".index")) if os.path.isdir(
                os.path.join(self.agents, ".index")) else []:
            self.assertNotIn(".tmp-", name)

    def install(self):
        rc, _, err = self.orvel("install", "ada/envy")
        self.assertEqual(rc, 0, err)

    def sweep(self, syscall, args, before, after, prepare):
        """Kills `orvel args` at its 1st, 2nd, ... `syscall` until it runs
        through; after each kill the state is `before` or `after`, and the
        install that comes next works and leaves the library at rest."""
        points = 0
        for n in range(1, 200):
            prepare()
            if not self.killed_at(syscall, n, *args):
                break
            points += 1
            with self.subTest(syscall=syscall, n=n, args=args):
                self.assertIn(self.installed(), (before, after))
                self.install()
                self.assert_at_rest()
                self.assertEqual(self.installed(), after)
        self.assertEqual(self.installed(), after)
        self.assertGreater(points, 0)

    def test_install_upgrade_and_remove_killed_at_each_step(self):
        def fresh():
            rc, out, _ = self.orvel("list")
            if "ada/envy" in out:
                rc, _, err = self.orvel("remove", "ada/envy")
                self.assertEqual(rc, 0, err)
            self.assert_at_rest() if os.path.isdir(self.agents) else None
            self.publish("1.0.0")

        def at(version, then):
            # `version` installed and at rest, `then` published.
            self.publish(version)
            self.install()
            self.assert_at_rest()
            self.assertEqual(self.installed(), version)
            self.publish(then)

        # A first install.
        for syscall in ("rename", "write"):
            self.sweep(syscall, ("install", "ada/envy"), None, "1.0.0", fresh)
        # An upgrade and a downgrade over an environment that stays.
        for syscall in ("rename", "write", "unlink"):
            self.sweep(syscall, ("install", "ada/envy"), "1.0.0", "2.0.0", lambda: at("1.0.0", "2.0.0"))
            self.sweep(syscall, ("install", "ada/envy"), "2.0.0", "1.0.0", lambda: at("2.0.0", "1.0.0"))
        self.install()
        self.assert_at_rest()

        # A removal, killed at its rename and at a few of the deletions
        # after it (the environment holds many files).
        venv = os.path.join(self.agents, "ag_envy", "venv")
        for syscall, n in [("rename", 1), ("unlinkat", 1), ("unlinkat", 40), ("unlinkat", 400)]:
            with self.subTest(remove_at=(syscall, n)):
                at("1.0.0", "1.0.0")
                self.assertTrue(os.path.isdir(venv))
                self.assertTrue(self.killed_at(syscall, n, "remove", "ada/envy"))
                self.assertIn(self.installed(), ("1.0.0", None))
                self.install()
                self.assert_at_rest()
                self.assertEqual(self.installed(), "1.0.0")

    def test_a_bundle_swapped_under_its_record_is_refused(self):
        self.publish("1.0.0")
        self.install()
        self.assertEqual(self.installed(), "1.0.0")
        bundle = os.path.join(self.agents, "ag_envy", "bundle.tar.gz")
        self.publish("2.0.0")
        # The other release's bytes, as the store serves them.
        with urllib.request.urlopen(self.store.url + "/v1/store/agents/ag_envy/bundle", timeout=10) as r:
            data = r.read()
        with open(bundle, "wb") as f:
            f.write(data)
        rc, out, err = self.orvel("run", "ada/envy", "--in", "-", stdin="{}")
        self.assertEqual(rc, 1)
        self.assertEqual(out, "")
        self.assertEqual(err, "Error: qel: the installed bundle of ada/envy is not the one its install record "
                              "names; reinstall it with: orvel install ada/envy\n")

    def waits_on(self, proc, path):
        """Until `proc` waits for the flock on `path`, which this test holds
        (bounded): blocked on it, or, for a waiter that looks again from
        time to time, holding the file open."""
        st = os.stat(path)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                self.fail(f"ended before it waited: {proc.communicate()}")
            with open("/proc/locks") as f:
                for line in f:
                    fields = line.split()
                    if "->" in fields and fields[fields.index("->") + 4] == str(proc.pid) and \
                            fields[fields.index("->") + 5].endswith(f":{st.st_ino}"):
                        return
            fd_dir = f"/proc/{proc.pid}/fd"
            try:
                for fd in os.listdir(fd_dir):
                    try:
                        got = os.stat(os.path.join(fd_dir, fd))
                    except OSError:
                        continue
                    if (got.st_dev, got.st_ino) == (st.st_dev, st.st_ino):
                        return
            except OSError:
                pass
            time.sleep(0.02)
        self.fail("never waited for the lock")

    def test_a_removal_waits_for_a_run_preparing_the_environment(self):
        self.publish("1.0.0")
        self.install()
        folder = os.path.join(self.agents, "ag_envy")
        lock_path = os.path.join(folder, ".qel-provision.lock")

        # A removal while a run prepares the environment (this test holds
        # the run's lock) waits for it.
        with open(lock_path, "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            remove = subprocess.Popen([ORVEL, "remove", "ada/envy"], env=self.env, cwd=self.tmp,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.waits_on(remove, lock_path)
            self.assertTrue(os.path.isdir(folder))
        out, err = remove.communicate(timeout=60)
        self.assertEqual(remove.returncode, 0, err)
        self.assertFalse(os.path.exists(folder))
        self.assertIsNone(self.installed())

        # A run that waited for the lock while the removal held it says so
        # in one line, and leaves nothing in the library.
        self.install()
        with open(lock_path, "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            inputs = os.path.join(self.tmp, "inputs.json")
            with open(inputs, "w") as f:
                f.write("{}")
            run = subprocess.Popen([ORVEL, "run", "ada/envy", "--in", inputs], env=self.env, cwd=self.tmp,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.waits_on(run, lock_path)
            # What the removal does under the lock: the folder renamed away.
            os.rename(folder, os.path.join(self.agents, ".removed-ag_envy-test"))
        out, err = run.communicate(timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(err, "Error: qel: ada/envy was removed while it was starting\n")
        self.assertFalse(os.path.exists(folder))
        rc, out, err = self.orvel("list")
        self.assertNotIn("ada/envy", out)
        self.install()
        self.assert_at_rest()


if __name__ == "__main__":
    unittest.main()
