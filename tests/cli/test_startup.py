"""What the orvel executable loads: libcurl only once a command makes a
request, libarchive only once it unpacks a bundle that is not as bundle
writers write them, the HTTP server library (with TLS and brotli), SQLite
and libcrypto only once a command serves, keeps history or seals a secret;
never at start; libyaml and zlib once it reads an agent.yaml or unpacks a
bundle, unless the executable carries them inside itself (as a Release
build does, and utf8proc too), which then loads nothing for them."""

import glob
import gzip
import hashlib
import io
import json
import os
import re
import shutil
import signal
import subprocess
import tarfile
import unittest
import urllib.error
import urllib.request

from harness import ORVEL, StoreTestCase, traced_env

MAIN_PY = "def run(inputs):\n    return {'ok': True}\n"
LAZY = ("libcurl.so.4", "libarchive.so.13")
# Loaded by the console (and what it brings); never by the command line's
# own commands.
SERVING = ("libcpp-httplib.so.0.11", "libssl.so.3", "libcrypto.so.3", "libsqlite3.so.0", "libbrotlicommon.so.1",
           "libbrotlidec.so.1", "libbrotlienc.so.1")
# Opened by the commands that read an agent.yaml or unpack a bundle.
READING = ("libyaml-0.so.2", "libz.so.1")
# What the executable carries inside itself, as its build says: never loaded
# as libraries of their own (libcurl and libarchive bring a zlib of theirs).
CARRIED = tuple(n for n in os.environ.get("ORVEL_CARRIED", "").split(":") if n)


class StartupTest(StoreTestCase):

    def trace_names(self, prefix, pid):
        names = set()
        with open(f"{prefix}.{pid}") as f:
            for line in f:
                m = re.search(r"\bfile=(\S+) \[", line)
                if m:
                    names.add(os.path.basename(m.group(1)))
        for path in glob.glob(prefix + ".*"):
            os.unlink(path)
        return names

    def loaded(self, *args):
        """Runs orvel with the dynamic loader reporting every library it
        maps; returns (status, stdout, the library file names)."""
        prefix = os.path.join(self.tmp, "ld-trace")
        env = dict(self.env, LD_DEBUG="files", LD_DEBUG_OUTPUT=prefix)
        p = subprocess.Popen([ORVEL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                             cwd=self.tmp, text=True)
        out, err = p.communicate(timeout=300)
        names = self.trace_names(prefix, p.pid)
        self.assertTrue(names, "the loader reported nothing")
        return p.returncode, out, err, names

    def assert_read_with(self, lib, names):
        """`lib`, which the command needed, was opened unless the executable
        carries it."""
        if lib in CARRIED:
            self.assertNotIn(lib, names)
        else:
            self.assertIn(lib, names)

    def test_version_help_and_local_commands_load_neither(self):
        for args in (["version"], ["help"], ["list"]):
            rc, out, err, names = self.loaded(*args)
            self.assertEqual(rc, 0, err)
            for lib in LAZY + SERVING + READING + CARRIED:
                self.assertNotIn(lib, names, args)
        rc, out, _, _ = self.loaded("version")
        self.assertEqual(out, "orvel 0.6.4\n")

    def test_a_request_loads_libcurl_and_an_unusual_bundle_libarchive(self):
        self.store.admin("/_admin/agent", {"owner": "ada", "slug": "calm", "description": "calm",
                                           "files": {"main.py": MAIN_PY}})
        # Install downloads the bundle and checks that it unpacks; a bundle
        # as bundles are written needs zlib, not libarchive.
        rc, _, err, names = self.loaded("install", "ada/calm")
        self.assertEqual(rc, 0, err)
        self.assertIn("libcurl.so.4", names)
        # libcurl's own zlib, whether or not the executable carries one.
        self.assertIn("libz.so.1", names)
        for lib in ("libarchive.so.13",) + tuple(n for n in CARRIED if n != "libz.so.1"):
            self.assertNotIn(lib, names)
        # A run unpacks the installed bundle and makes no request; its
        # digest check hashes a bundle this small without libcrypto.
        rc, out, err, names = self.loaded("run", "ada/calm", "--skip-deps")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, '{\n  "ok": true\n}\n')
        self.assert_read_with("libz.so.1", names)
        for lib in LAZY + ("libcrypto.so.3",):
            self.assertNotIn(lib, names)
        # A bundle of another kind (pax headers) goes to libarchive.
        agent = os.path.join(self.home, "agents")
        [folder] = [d for d in os.listdir(agent) if not d.startswith(".")]
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as t:
            data = MAIN_PY.encode()
            ti = tarfile.TarInfo("main.py")
            ti.size, ti.mode, ti.pax_headers = len(data), 0o600, {"comment": "pax"}
            t.addfile(ti, io.BytesIO(data))
        bundle = gzip.compress(buf.getvalue(), mtime=0)
        with open(os.path.join(agent, folder, "bundle.tar.gz"), "wb") as f:
            f.write(bundle)
        # The record names the bundle a run may unpack.
        record = os.path.join(agent, folder, "install.json")
        with open(record) as f:
            rec = json.load(f)
        rec["bundle_sha256"] = hashlib.sha256(bundle).hexdigest()
        with open(record, "w") as f:
            f.write(json.dumps(rec, indent=2) + "\n")
        rc, out, err, names = self.loaded("run", "ada/calm", "--skip-deps")
        self.assertEqual(rc, 0, err)
        self.assertIn("libarchive.so.13", names)
        # A folder run reads its agent.yaml and unpacks nothing.
        folder = self.agent_folder("calm", MAIN_PY)
        rc, out, err, names = self.loaded("run", folder, "--skip-deps")
        self.assertEqual(rc, 0, err)
        for lib in LAZY + SERVING + ("libz.so.1",):
            self.assertNotIn(lib, names)
        self.assert_read_with("libyaml-0.so.2", names)

    @unittest.skipUnless(shutil.which("strace"), "needs strace (scripts/setup.sh installs it)")
    def test_version_help_and_a_folder_run_start_no_thread(self):
        # Ctrl-C reaches a run through its own waits; only a command that
        # waits elsewhere too has a watcher thread, started before it runs.
        folder = self.agent_folder("calm", MAIN_PY)
        inputs = self.write("in.json", "{}")
        trace = os.path.join(self.tmp, "clone-trace")
        for args, threads in ((["version"], 0), (["help"], 0),
                              (["run", folder, "--skip-deps", "--in", inputs], 0),
                              (["run", folder, "--skip-deps", "--in", "-"], 1), (["list"], 1)):
            with self.subTest(args=args):
                p = subprocess.run(["strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o", trace, ORVEL, *args],
                                   input="{}", capture_output=True, text=True, env=traced_env(self.env),
                                   cwd=self.tmp, timeout=300)
                self.assertEqual(p.returncode, 0, p.stderr)
                with open(trace) as f:
                    started = [line for line in f if "CLONE_THREAD" in line and "resumed" not in line]
                self.assertEqual(len(started), threads, "".join(started))

    @unittest.skipUnless(shutil.which("valgrind") and shutil.which("callgrind_annotate"),
                         "needs valgrind (scripts/setup.sh installs it)")
    def test_the_start_builds_no_standard_streams(self):
        # Nothing of the program writes to std::cout or std::cerr: building
        # them and their locale (std::ios_base::Init, some 49,000
        # instructions) would cost every start of every command; a source
        # or library that includes <iostream> brings it back
        # (src/convo/sqlitestore/CMakeLists.txt).
        with open(ORVEL, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("valgrind cannot run a sanitizer build")
        out = os.path.join(self.tmp, "callgrind.out")
        p = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", ORVEL, "version"],
                           capture_output=True, text=True, env=self.env, cwd=self.tmp, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        calls = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                               capture_output=True, text=True, check=True).stdout
        self.assertIn("main", calls)  # the executable's own functions are named
        self.assertNotIn("ios_base::Init::Init", calls)

    def test_the_console_opens_the_server_library_when_it_serves(self):
        prefix = os.path.join(self.tmp, "ld-trace")
        env = dict(self.env, LD_DEBUG="files", LD_DEBUG_OUTPUT=prefix)
        p = subprocess.Popen([ORVEL, "console", "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env, cwd=self.tmp, text=True)
        try:
            line = p.stdout.readline()
            m = re.search(r"http://(127\.0\.0\.1:\d+)", line)
            self.assertTrue(m, line)
            with urllib.request.urlopen(f"http://{m.group(1)}/", timeout=60) as r:
                pass
        except urllib.error.HTTPError as e:
            # Any answer at all was served by the library.
            self.assertGreater(e.code, 0)
        finally:
            p.send_signal(signal.SIGINT)
            p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0)
        names = self.trace_names(prefix, p.pid)
        for lib in ("libcpp-httplib.so.0.11", "libssl.so.3"):
            self.assertIn(lib, names)


if __name__ == "__main__":
    unittest.main()
