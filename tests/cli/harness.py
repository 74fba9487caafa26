"""Helpers for end-to-end tests of the built orvel binary."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.request

ORVEL = os.environ.get("ORVEL_BIN", "orvel")
HERE = os.path.dirname(os.path.abspath(__file__))
TESTSTORE = os.path.join(HERE, "..", "teststore", "teststore.py")
# Where a store call goes when nothing names a store (in place of the
# public store): a loopback port that nothing listens on (port 1 is never
# served here), so that a call the test forgot to give a store fails at
# once with a refused connection.
NO_STORE_URL = "http://127.0.0.1:1"


def free_port():
    """A loopback port that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ping(port):
    """The status of the console's heartbeat on `port`; 0 when nothing answers."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/ping", timeout=5) as r:
            return r.status
    except Exception:
        return 0


def traced_env(env):
    """`env` for an orvel that strace traces to its end: a sanitizer build's
    leak check at exit stops the threads with ptrace, which strace already
    holds, so it is turned off there."""
    opts = env.get("ASAN_OPTIONS", "")
    return dict(env, ASAN_OPTIONS=(opts + ":" if opts else "") + "detect_leaks=0")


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
            "QEL_TEST_FALLBACK_STORE_URL": NO_STORE_URL,
        }

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def orvel(self, *args, stdin=None, env=None, timeout=300, cwd=None):
        e = dict(self.env)
        if env:
            e.update(env)
        p = subprocess.run([ORVEL, *args], input=stdin, capture_output=True, env=e, timeout=timeout,
                           cwd=cwd or self.tmp, text=True)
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


class StoreTestCase(OrvelTest):
    """OrvelTest against one local store per class, emptied before each
    test. QEL_API_URL points the command line at it."""

    @classmethod
    def setUpClass(cls):
        cls.store = TestStore()

    @classmethod
    def tearDownClass(cls):
        cls.store.close()

    def setUp(self):
        super().setUp()
        self.store.admin("/_admin/reset", {})
        self.env["QEL_API_URL"] = self.store.url

    @property
    def config_path(self):
        return os.path.join(self.home, "config.json")

    def add_user(self, token, **me):
        """A store account reachable with `token`."""
        self.store.admin("/_admin/user", {"token": token, "user": me})

    def save_sign_in(self, token, email="", url=None):
        """config.json as a sign-in leaves it."""
        cfg = {"api_base_url": self.store.url if url is None else url, "token": token}
        if email:
            cfg["email"] = email
        os.makedirs(self.home, mode=0o700, exist_ok=True)
        with open(self.config_path, "w") as f:
            f.write(json.dumps(cfg, indent=2) + "\n")

    def read_config(self):
        """The saved sign-in, or None when there is no config.json."""
        try:
            with open(self.config_path) as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def requests(self, path_prefix=""):
        """The store API requests received so far (admin calls aside)."""
        return [r for r in self.store.admin("/_admin/requests") if r["path"].startswith(path_prefix)]


def snapshot(root):
    """Every entry under `root` with its mode and, for files, its bytes; to
    show that a refused command changed nothing."""
    out = {}
    if not os.path.lexists(root):
        return out
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            data = None
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    data = f.read()
            out[os.path.relpath(path, root)] = (st.st_mode, data)
    return out


FAKEMODEL = os.path.join(HERE, "..", "fakemodel", "fakemodel.py")


class FakeModel:
    """The local model server (fakemodel/fakemodel.py) on a free loopback
    port; `base_url` is what the endpoint variables name."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, FAKEMODEL], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().strip())
        self.url = f"http://127.0.0.1:{self.port}"
        self.base_url = self.url + "/v1"

    def _call(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method="POST" if data is not None else "GET",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def script(self, path, *replies):
        """Queues replies for POSTs to `path` below the base ("/chat/completions")."""
        self._call("/_admin/script", {"path": "/v1" + path, "replies": list(replies)})

    def chat(self, text="", calls=()):
        """Queues one streamed chat answer: `text` in two pieces and the
        tool calls (id, name, arguments), each arriving in two deltas."""
        events = []
        if text:
            half = len(text) // 2
            events += [{"choices": [{"delta": {"content": piece}}]} for piece in (text[:half], text[half:]) if piece]
        for i, (cid, name, args) in enumerate(calls):
            events.append({"choices": [{"delta": {"tool_calls": [
                {"index": i, "id": cid, "type": "function", "function": {"name": name, "arguments": args[:3]}}]}}]})
            events.append({"choices": [{"delta": {"tool_calls": [
                {"index": i, "function": {"arguments": args[3:]}}]}}]})
        self.script("/chat/completions", {"events": events})

    def reset(self):
        self._call("/_admin/reset", {})

    def requests(self, path=""):
        return [r for r in self._call("/_admin/requests") if r["path"].startswith("/v1" + path)]

    def close(self):
        try:
            self._call("/_admin/shutdown", {})
        except Exception:
            pass
        self.proc.kill()
        self.proc.wait()


def write_vault(home, entries):
    """vault.key and vault.json in `home` as the vault writes them; each
    entry is a dict of the stored fields plus "secret", which is sealed with
    AES-256-GCM under the key."""
    import base64 as b64
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    os.makedirs(home, mode=0o700, exist_ok=True)
    key = os.urandom(32)
    with open(os.path.join(home, "vault.key"), "w") as f:
        f.write(b64.b64encode(key).decode())
    os.chmod(os.path.join(home, "vault.key"), 0o600)
    stored = []
    for e in entries:
        e = dict(e)
        secret = e.pop("secret")
        nonce = os.urandom(12)
        sealed = AESGCM(key).encrypt(nonce, secret.encode(), None)
        e.setdefault("note", "")
        e["nonce"] = b64.b64encode(nonce).decode()
        e["ciphertext"] = b64.b64encode(sealed).decode()
        e.setdefault("created_at", "2026-01-02T03:04:05Z")
        stored.append(e)
    with open(os.path.join(home, "vault.json"), "w") as f:
        f.write(json.dumps({"entries": stored}, indent=2))
    os.chmod(os.path.join(home, "vault.json"), 0o600)
