"""orvel update against a release list of ours, served on 127.0.0.1.

Every test updates a copy of the built binary, never the binary itself."""

import hashlib
import glob
import http.server
import json
import os
import shutil
import subprocess
import threading
import time
import unittest

from harness import ORVEL, OrvelTest, traced_env

NEW_BUILD = b'#!/bin/sh\necho "new build $*"\n'


class ReleaseServer:
    """The store's release list and builds; records the paths asked for."""

    def __init__(self):
        self.files = {}
        self.requests = []
        # path -> threading.Event: the body's first half is sent, then the
        # rest once the test sets the event (a download that a test can
        # watch half-way, for as long as it needs).
        self.gates = {}
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                body = server.files.get(self.path)
                if body is None:
                    self.send_response(404)
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                gate = server.gates.get(self.path)
                try:
                    if gate is not None:
                        half = len(body) // 2
                        self.wfile.write(body[:half])
                        self.wfile.flush()
                        gate.wait(300)
                        body = body[half:]
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def publish(self, releases, build=NEW_BUILD):
        """releases: (version, channel) pairs, newest first; each carries
        `build` for every architecture a test machine may have."""
        digest = hashlib.sha256(build).hexdigest()
        manifest = {"schema": 1, "generated_at": "2025-05-01T00:00:00Z", "releases": []}
        for version, channel in releases:
            path = f"builds/{version}/orvel"
            self.files["/download/" + path] = build
            manifest["releases"].append({
                "version": version, "channel": channel, "published_at": f"2025-05-01T00:00:00Z",
                "assets": [{"os": "linux", "arch": arch, "file": "orvel", "path": path, "sha256": digest}
                           for arch in ("amd64", "arm64")]})
        self.files["/download/manifest.json"] = json.dumps(manifest).encode()

    def downloads(self):
        return [p for p in self.requests if p.startswith("/download/builds/")]

    def close(self):
        for gate in self.gates.values():
            gate.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class UpdateTest(OrvelTest):

    def setUp(self):
        super().setUp()
        self.server = ReleaseServer()
        self.addCleanup(self.server.close)
        self.env["QEL_API_URL"] = self.server.url
        os.makedirs(os.path.join(self.tmp, "bin"))
        self.exe = os.path.join(self.tmp, "bin", "orvel")
        shutil.copy2(ORVEL, self.exe)
        with open(self.exe, "rb") as f:
            self.original = f.read()
        rc, out, _ = self.run_exe("version")
        self.assertEqual(rc, 0)
        self.version = out.strip().split(" ")[1]

    def run_exe(self, *args, stdin=None):
        p = subprocess.run([self.exe, *args], input=stdin, capture_output=True, env=self.env, timeout=120,
                           cwd=self.tmp, text=True)
        return p.returncode, p.stdout, p.stderr

    def listing(self, rows):
        out = f"Releases (this build: {self.version}):\n"
        for version, channel in rows:
            marker = "* " if version == self.version else "  "
            out += f"{marker}{version:<10} {channel:<7} published 2025-05-01T00:00:00Z\n"
        return out

    def assert_unchanged(self):
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), self.original)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.exe))), ["orvel"])
        self.assertEqual(self.server.downloads(), [])

    def assert_updated(self):
        rc, out, err = self.run_exe("anything")
        self.assertEqual((rc, out, err), (0, "new build anything\n", ""))
        with open(self.exe + ".old", "rb") as f:
            self.assertEqual(f.read(), self.original)

    def test_already_up_to_date(self):
        rows = [(self.version, "stable"), ("0.0.1", "stable")]
        self.server.publish(rows)
        rc, out, err = self.run_exe("update")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, self.listing(rows) + f"\nAlready up to date ({self.version}). "
                                                  "Pass a version to switch to a specific release.\n")
        self.assertEqual(err, "")
        self.assert_unchanged()

    def test_an_explicit_version_with_yes_replaces_the_binary(self):
        # An older release named on purpose is installed all the same.
        rows = [("99.0.0", "beta"), (self.version, "stable"), ("0.0.1", "stable")]
        self.server.publish(rows)
        rc, out, err = self.run_exe("update", "0.0.1", "--yes")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, self.listing(rows) +
                         "✓ updated to 0.0.1 — the next orvel invocation runs the new version\n")
        self.assertEqual(self.server.downloads(), ["/download/builds/0.0.1/orvel"])
        self.assert_updated()

    def test_the_newest_after_a_yes(self):
        rows = [("99.0.0", "beta"), (self.version, "stable")]
        self.server.publish(rows)
        rc, out, err = self.run_exe("update", stdin=" YES \n")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, self.listing(rows) +
                         "\nUpdate this app to Beta release 99.0.0? The binary is replaced in place after a "
                         "checksum check. [y/N] ✓ updated to 99.0.0 — the next orvel invocation runs the new "
                         "version\n")
        self.assert_updated()

    def test_a_version_outside_the_window(self):
        self.server.publish([(self.version, "stable")])
        rc, out, err = self.run_exe("update", "9.9.9", "--yes")
        self.assertEqual(rc, 1)
        self.assertEqual(out, self.listing([(self.version, "stable")]))
        self.assertEqual(err, 'Error: version "9.9.9" is not in the current release window\n')
        self.assert_unchanged()

    def test_no_releases(self):
        self.server.publish([])
        rc, out, err = self.run_exe("update")
        self.assertEqual((rc, out, err), (1, "", "Error: no releases published yet\n"))

    def test_a_release_list_over_a_mebibyte_gives_a_short_error(self):
        # Cut at 1 MiB, the list ends inside one long text: the error
        # quotes only the start of it.
        listing = {"schema": 1, "releases": [{"version": "99.0.0", "channel": "beta",
                                              "published_at": "x" * (2 << 20), "assets": []}]}
        self.server.files["/download/manifest.json"] = json.dumps(listing).encode()
        rc, out, err = self.run_exe("update", "--yes")
        self.assertEqual(rc, 1)
        self.assertEqual(out, "")
        self.assertTrue(err.startswith("Error: qel: decode release manifest: "), err[:300])
        self.assertLess(len(err), 1024, err[:300])
        self.assertEqual(err.count("\n"), 1)
        self.assert_unchanged()

    def test_anything_but_yes_aborts_and_changes_nothing(self):
        rows = [("99.0.0", "stable"), (self.version, "stable")]
        self.server.publish(rows)
        question = ("\nUpdate this app to stable release 99.0.0? The binary is replaced in place after a checksum "
                    "check. [y/N] ")
        for answer in ["", "\n", "n\n", "yess\n", "no\nyes\n"]:
            with self.subTest(answer=answer):
                rc, out, err = self.run_exe("update", stdin=answer)
                self.assertEqual(rc, 0, err)
                self.assertEqual(out, self.listing(rows) + question + "aborted — nothing was changed\n")
                self.assertEqual(err, "")
                self.assert_unchanged()

    @unittest.skipUnless(shutil.which("strace"), "needs strace (scripts/setup.sh installs it)")
    def test_a_kill_at_any_write_or_rename_leaves_a_whole_program(self):
        # The build comes in several pieces, so that kills land in the middle
        # of its download too; the shell never reads past its exit.
        build = NEW_BUILD + b"exit 0\n" + b"#" * (200 << 10) + b"\n"
        self.server.publish([("0.0.1", "stable")], build=build)
        folder = os.path.dirname(self.exe)

        def staged():
            return glob.glob(os.path.join(folder, ".qel-update-*"))

        seen = {"old": 0, "new": 0, "staged left": 0}
        for call in ("openat", "write", "fchmod", "fsync", "unlink", "link", "rename"):
            n = 0
            while True:
                n += 1
                with self.subTest(call=call, n=n):
                    for name in os.listdir(folder):
                        os.unlink(os.path.join(folder, name))
                    with open(self.exe, "wb") as f:
                        f.write(self.original)
                    os.chmod(self.exe, 0o755)
                    p = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                        f"inject={call}:signal=KILL:when={n}", self.exe, "update", "0.0.1", "--yes"],
                                       capture_output=True, env=traced_env(self.env), cwd=self.tmp, timeout=120)
                    finished = p.returncode == 0
                    self.assertTrue(finished or p.returncode in (-9, 137), (p.returncode, p.stderr))
                    if staged():
                        seen["staged left"] += 1
                    # The next start: whichever build the path names, it runs.
                    rc, out, err = self.run_exe("version")
                    self.assertEqual(rc, 0, (out, err))
                    with open(self.exe, "rb") as f:
                        now = f.read()
                    if now == self.original:
                        seen["old"] += 1
                        self.assertEqual(out, f"orvel {self.version}\n")
                        # The old build's start removed what the update left.
                        self.assertEqual(sorted(os.listdir(folder)), ["orvel"])
                    else:
                        seen["new"] += 1
                        self.assertEqual(now, build)
                        self.assertEqual(out, "new build version\n")
                        self.assertEqual(staged(), [])
                if finished:
                    break
        # The sweep met every stage: old and new builds alike, and staged
        # downloads that only the next start removed.
        self.assertGreater(seen["old"], 0, seen)
        self.assertGreater(seen["new"], 1, seen)
        self.assertGreater(seen["staged left"], 0, seen)

    @unittest.skipUnless(shutil.which("strace"), "needs strace (scripts/setup.sh installs it)")
    def test_a_start_looks_in_the_programs_folder_only_after_an_update(self):
        folder = os.path.dirname(self.exe)
        note = os.path.join(self.home, ".update-staged")
        agent = self.agent_folder("quick", "def run(inputs):\n    return {'ok': True}\n")

        def listings(*args):
            """The calls of one start that opened or read the program's
            folder as a folder."""
            trace = os.path.join(self.tmp, "trace.txt")
            p = subprocess.run(["strace", "-f", "-qq", "-y", "-e", "trace=openat,getdents64", "-o", trace, self.exe,
                                *args], capture_output=True, env=traced_env(self.env), cwd=self.tmp, timeout=120)
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(trace) as f:
                calls = f.read().splitlines()
            return [c for c in calls if f"<{folder}>" in c and "getdents64(" in c or
                    f'"{folder}"' in c and "O_DIRECTORY" in c]

        def staged():
            return glob.glob(os.path.join(folder, ".qel-update-*"))

        for args in (["version"], ["help"], ["list"], ["run", "--skip-deps", agent]):
            with self.subTest(args=args):
                self.assertEqual(listings(*args), [])

        # An update killed while its download is staged beside the program.
        build = NEW_BUILD + b"#" * (64 << 10) + b"\n"
        self.server.publish([("0.0.1", "stable")], build=build)
        self.server.gates["/download/builds/0.0.1/orvel"] = threading.Event()
        p = subprocess.Popen([self.exe, "update", "0.0.1", "--yes"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=self.env, cwd=self.tmp)
        deadline = time.monotonic() + 60
        while not staged() and p.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        p.kill()
        p.wait(timeout=60)
        self.assertEqual(len(staged()), 1)
        self.assertTrue(os.path.exists(note))
        # The next start looks, removes the leftover and the note; the one
        # after that no longer looks.
        self.assertNotEqual(listings("version"), [])
        self.assertEqual(staged(), [])
        self.assertFalse(os.path.exists(note))
        self.assertEqual(listings("version"), [])
        self.assertEqual(sorted(os.listdir(folder)), ["orvel"])

    def test_the_command_line_never_loads_the_window_toolkit(self):
        rc, out, _ = self.orvel("version")
        self.assertEqual(rc, 0)
        linked = subprocess.run(["ldd", ORVEL], capture_output=True, text=True, timeout=60).stdout
        for lib in ("libgtk", "libwebkit", "libgdk"):
            self.assertNotIn(lib, linked)

        # A command waiting at its question has mapped everything it uses.
        self.server.publish([("99.0.0", "stable"), (self.version, "stable")])
        p = subprocess.Popen([self.exe, "update"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=self.env, cwd=self.tmp)
        try:
            seen = b""
            deadline = time.monotonic() + 60
            while not seen.endswith(b"[y/N] ") and time.monotonic() < deadline:
                chunk = os.read(p.stdout.fileno(), 4096)
                if not chunk:
                    break
                seen += chunk
            self.assertTrue(seen.endswith(b"[y/N] "), seen)
            with open(f"/proc/{p.pid}/maps") as f:
                maps = f.read()
            self.assertIn("libcurl", maps)
            for lib in ("libgtk", "libwebkit", "libgdk"):
                self.assertNotIn(lib, maps)
        finally:
            p.stdin.close()
            p.wait(timeout=60)
            p.stdout.close()
            p.stderr.close()
        self.assertEqual(p.returncode, 0)
        self.assert_unchanged()


if __name__ == "__main__":
    unittest.main()
