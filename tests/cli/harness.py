"""Helpers for end-to-end tests of the built orvel binary."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

ORVEL = os.environ.get("ORVEL_BIN", "orvel")
HERE = os.path.dirname(os.path.abspath(__file__))
TESTSTORE = os.path.join(HERE, "..", "teststore", "teststore.py")


class OrvelTest(unittest.TestCase):
    """Each test gets a home folder of its own and a clean environment."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="orvel-e2e-")
        self.home = os.path.join(self.tmp, "home")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "QEL_HOME": self.home,
            "HOME": self.tmp,
            "LANG": "C.UTF-8",
            "TMPDIR": self.tmp,
        }

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def orvel(self, *args, stdin=None, env=None, timeout=300):
        e = dict(self.env)
        if env:
            e.update(env)
        p = subprocess.run([ORVEL, *args], input=stdin, capture_output=True, env=e, timeout=timeout,
                           cwd=self.tmp, text=True)
        return p.returncode, p.stdout, p.stderr

    def write(self, rel, text):
        path = os.path.join(self.tmp, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def agent_folder(self, name, main_py, requirements=None, extra_yaml=""):
        self.write(f"{name}/agent.yaml",
                   f'name: "{name}"\ndescription: "A test agent"\nversion: "0.1.0"\n{extra_yaml}')
        self.write(f"{name}/main.py", main_py)
        if requirements is not None:
            self.write(f"{name}/requirements.txt", requirements)
        return os.path.join(self.tmp, name)


class TestStore:
    """The local store, started on a free loopback port."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, TESTSTORE], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().strip())
        self.url = f"http://127.0.0.1:{self.port}"

    def admin(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method="POST" if data is not None else "GET",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            raw = r.read()
        return json.loads(raw) if raw else None

    def close(self):
        try:
            self.admin("/_admin/shutdown", {})
        except Exception:
            pass
        self.proc.kill()
        self.proc.wait()
