"""What the orvel executable loads: libcurl and libarchive only once a
command makes a request or unpacks a bundle, never at start."""

import glob
import os
import re
import subprocess
import unittest

from harness import ORVEL, StoreTestCase

MAIN_PY = "def run(inputs):\n    return {'ok': True}\n"
LAZY = ("libcurl.so.4", "libarchive.so.13")


class StartupTest(StoreTestCase):

    def loaded(self, *args):
        """Runs orvel with the dynamic loader reporting every library it
        maps; returns (status, stdout, the library file names)."""
        prefix = os.path.join(self.tmp, "ld-trace")
        env = dict(self.env, LD_DEBUG="files", LD_DEBUG_OUTPUT=prefix)
        p = subprocess.Popen([ORVEL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                             cwd=self.tmp, text=True)
        out, err = p.communicate(timeout=300)
        names = set()
        with open(f"{prefix}.{p.pid}") as f:
            for line in f:
                m = re.search(r"\bfile=(\S+) \[", line)
                if m:
                    names.add(os.path.basename(m.group(1)))
        for path in glob.glob(prefix + ".*"):
            os.unlink(path)
        self.assertTrue(names, "the loader reported nothing")
        return p.returncode, out, err, names

    def test_version_help_and_local_commands_load_neither(self):
        for args in (["version"], ["help"], ["list"]):
            rc, out, err, names = self.loaded(*args)
            self.assertEqual(rc, 0, err)
            for lib in LAZY:
                self.assertNotIn(lib, names, args)
        rc, out, _, _ = self.loaded("version")
        self.assertEqual(out, "orvel 0.6.4\n")

    def test_a_request_loads_libcurl_and_an_unpack_libarchive(self):
        self.store.admin("/_admin/agent", {"owner": "ada", "slug": "calm", "description": "calm",
                                           "files": {"main.py": MAIN_PY}})
        # Install downloads the bundle and checks that it unpacks.
        rc, _, err, names = self.loaded("install", "ada/calm")
        self.assertEqual(rc, 0, err)
        for lib in LAZY:
            self.assertIn(lib, names)
        # A run unpacks the installed bundle and makes no request.
        rc, out, err, names = self.loaded("run", "ada/calm", "--skip-deps")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, '{\n  "ok": true\n}\n')
        self.assertIn("libarchive.so.13", names)
        self.assertNotIn("libcurl.so.4", names)
        # A folder run needs neither.
        folder = self.agent_folder("calm", MAIN_PY)
        rc, out, err, names = self.loaded("run", folder, "--skip-deps")
        self.assertEqual(rc, 0, err)
        for lib in LAZY:
            self.assertNotIn(lib, names)


if __name__ == "__main__":
    unittest.main()
