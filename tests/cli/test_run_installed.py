"""orvel run and run-flow with agents installed from the local store."""

import gzip
import io
import json
import os
import shutil
import stat
import subprocess
import tarfile
import threading
import time
import unittest

from harness import ORVEL, StoreTestCase, traced_env
from test_console import Console

UPPER = '''import qel_stream
def run(inputs):
    text = inputs["previous_output"].get("text", "")
    qel_stream.token(text.upper())
    return {"text": text.upper()}
'''

EXCLAIM = '''import qel_stream
def run(inputs):
    qel_stream.progress("shouting", 100)
    return {"text": inputs["previous_output"].get("text", "") + "!"}
'''

RAISER = '''def run(inputs):
    raise ValueError("no thanks")
'''

STOPPER = '''def run(inputs):
    return {"text": "calm", "control": {"terminate": True, "reason": "nothing left to do"}}
'''

TEXT_IO = {"inputs_schema": json.dumps({"type": "object", "properties": {"text": {"type": "string"}},
                                        "media": {"modality": "text"}}),
           "outputs_schema": json.dumps({"type": "object", "properties": {"text": {"type": "string"}},
                                         "media": {"modality": "text"}})}


def gnu_bundle(files):
    """A bundle as GNU tar writes one."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, text in sorted(files.items()):
            data = text.encode()
            ti = tarfile.TarInfo(name)
            ti.size, ti.mode = len(data), 0o600
            t.addfile(ti, io.BytesIO(data))
    return gzip.compress(buf.getvalue(), mtime=0)


class InstalledRunTest(StoreTestCase):

    def publish(self, owner, slug, code, **extra):
        spec = {"owner": owner, "slug": slug, "description": slug, "files": {"main.py": code}}
        spec.update(TEXT_IO)
        spec.update(extra)
        return self.store.admin("/_admin/agent", spec)

    def install(self, *refs):
        rc, out, err = self.orvel("install", *refs)
        self.assertEqual(rc, 0, err)

    def test_by_reference_and_by_name(self):
        self.publish("ada", "upper", UPPER)
        self.install("ada/upper")
        for ref in ["ada/upper", "ADA/Upper", "upper"]:
            rc, out, err = self.orvel("run", ref, "--skip-deps", "--in", "-", stdin='{"text": "hi"}')
            self.assertEqual(rc, 0, err)
            self.assertEqual(json.loads(out), {"text": "HI"})
            self.assertEqual(err, "HI\n")
        rc, out, err = self.orvel("run", "nobody/none", "--skip-deps")
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("Error: "), err)

    def test_each_run_sees_what_other_processes_changed(self):
        # Every command is a process of its own; each sees the library and
        # the bundles as the commands before it left them.
        def run(ref):
            return self.orvel("run", ref, "--skip-deps", "--in", "-", stdin='{"text": "hi"}')

        self.publish("ada", "upper", UPPER, agent_id="ag_upper", version="1.0.0")
        self.install("ada/upper")
        rc, out, err = run("ada/upper")
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out), {"text": "HI"})

        # An upgrade to other code runs the new code.
        self.publish("ada", "upper", EXCLAIM, agent_id="ag_upper", version="2.0.0")
        self.install("ada/upper")
        rc, out, err = run("upper")
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out), {"text": "hi!"})

        # The bundle replaced on disk, the record left as it was: the run
        # refuses code that is not what the record names, and says how to
        # mend it; a reinstall does.
        bundle = os.path.join(self.home, "agents", "ag_upper", "bundle.tar.gz")
        with open(bundle, "wb") as f:
            f.write(gnu_bundle({"main.py": "def run(inputs):\n    return {'text': 'swapped'}\n"}))
        rc, out, err = run("ADA/upper")
        self.assertEqual(rc, 1)
        self.assertEqual(out, "")
        self.assertEqual(err, "Error: qel: the installed bundle of ada/upper is not the one its install record "
                              "names; reinstall it with: orvel install ada/upper\n")
        self.install("ada/upper")
        rc, out, err = run("ADA/upper")
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out), {"text": "hi!"})

        # Another agent installed, then the first removed.
        self.publish("bo", "exclaim", EXCLAIM)
        self.install("bo/exclaim")
        rc, out, err = run("exclaim")
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out), {"text": "hi!"})
        rc, out, err = self.orvel("remove", "ada/upper")
        self.assertEqual(rc, 0, err)
        rc, out, err = run("ada/upper")
        self.assertEqual(rc, 1)
        self.assertIn('no installed agent matches "ada/upper"', err)
        rc, out, err = self.orvel("list")
        self.assertEqual(rc, 0, err)
        self.assertIn("bo/exclaim", out)
        self.assertNotIn("ada/upper", out)

    def test_a_flow_of_installed_agents(self):
        self.publish("ada", "upper", UPPER)
        self.publish("bo", "exclaim", EXCLAIM)
        self.install("ada/upper", "bo/exclaim")
        rc, out, err = self.orvel("run-flow", "ada/upper", "bo/exclaim", "--skip-deps", "--in", "-",
                                  stdin='{"text": "hey"}')
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out), {"text": "HEY!"})
        self.assertEqual(err, "Running flow: ada/upper → bo/exclaim\n"
                              "  → [1/2] ada/upper\n"
                              "[ada/upper] HEY\n"
                              "  → [2/2] bo/exclaim\n"
                              "[bo/exclaim] · shouting (100%)\n"
                              "Flow completed (2 agents).\n")

    def test_a_member_that_raises_stops_the_flow(self):
        self.publish("ada", "upper", UPPER)
        self.publish("bo", "raiser", RAISER)
        self.install("ada/upper", "bo/raiser")
        rc, out, err = self.orvel("run-flow", "ada/upper", "bo/raiser", "ada/upper", "--skip-deps", "--in", "-",
                                  stdin='{"text": "hey"}')
        self.assertEqual(rc, 1, err)
        self.assertEqual(out, "")
        head = ("Running flow: ada/upper → bo/raiser → ada/upper\n"
                "  → [1/3] ada/upper\n"
                "[ada/upper] HEY\n"
                "  → [2/3] bo/raiser\n"
                "Error: flow stopped at member 2 (bo/raiser):\n"
                "ValueError: no thanks\n"
                "Traceback")
        self.assertTrue(err.startswith(head), err)
        self.assertNotIn("[3/3]", err)
        self.assertNotIn("Flow completed", err)

    def test_a_member_can_end_the_flow(self):
        self.publish("bo", "stopper", STOPPER)
        self.publish("ada", "upper", UPPER)
        self.publish("bo", "exclaim", EXCLAIM)
        self.install("bo/stopper", "ada/upper", "bo/exclaim")
        rc, out, err = self.orvel("run-flow", "bo/stopper", "ada/upper", "bo/exclaim", "--skip-deps")
        self.assertEqual(rc, 0, err)
        # The later members do not run; the output loses its control block.
        self.assertEqual(json.loads(out), {"text": "calm"})
        self.assertEqual(err, "Running flow: bo/stopper → ada/upper → bo/exclaim\n"
                              "  → [1/3] bo/stopper\n"
                              "Flow completed (3 agents).\n")

    def test_a_result_that_cannot_be_written_fails(self):
        self.publish("ada", "upper", UPPER)
        self.publish("bo", "exclaim", EXCLAIM)
        self.install("ada/upper", "bo/exclaim")
        folder = self.agent_folder("folder", UPPER)
        for args in (["run", "ada/upper"], ["run", folder], ["run-flow", "ada/upper", "bo/exclaim"]):
            with self.subTest(args=args), open("/dev/full", "w") as full:
                p = subprocess.run([ORVEL, *args, "--skip-deps", "--in", "-"], input='{"text": "hi"}',
                                   stdout=full, stderr=subprocess.PIPE, env=self.env, cwd=self.tmp, text=True,
                                   timeout=300)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertTrue(p.stderr.endswith("Error: encode result: write /dev/stdout: "
                                                  "no space left on device\n"), p.stderr)
                self.assertNotIn("Flow completed", p.stderr)

    def test_a_flow_needs_two_agents(self):
        rc, out, err = self.orvel("run-flow", "ada/upper")
        self.assertEqual(rc, 1)
        self.assertEqual(err, "Error: usage: orvel run-flow <agent> <agent> [<agent> …] [--in input.json] [--var K=V]\n"
                              "  a flow needs at least two installed agents (for one agent use `orvel run`)\n")

    def shared_setup(self):
        self.store.admin("/_admin/user", {"token": "tok-ada", "user": {"user_id": "u1", "email": "ada@example.com",
                                                                      "login": "ada"}})
        self.publish("bo", "secret", UPPER, visibility="shared", owner_email="bo@example.com",
                     owner_login="bo", shared_with=["ada@example.com"])
        self.env["QEL_TOKEN"] = "tok-ada"
        rc, out, err = self.orvel("shared", "install", "bo/secret")
        self.assertEqual(rc, 0, err)

    def test_a_shared_agent_asks_once(self):
        self.shared_setup()
        rc, out, err = self.orvel("run", "bo/secret", "--skip-deps", stdin="no\n")
        self.assertEqual(rc, 1)
        self.assertIn("bo/secret was shared with you by", err)
        self.assertIn("orvel-store has not reviewed it.", err)
        self.assertTrue(err.endswith("Run it anyway? You will only be asked once. [y/N] "
                                     "Error: not run: pass --accept-shared (or answer y) once you trust the person "
                                     "who shared it\n"), err)
        rc, out, err = self.orvel("run", "bo/secret", "--skip-deps", "--in", self.write("i.json", '{"text":"x"}'),
                                  stdin="YES\n")
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out), {"text": "X"})
        rc, out, err = self.orvel("run", "bo/secret", "--skip-deps", stdin="")
        self.assertEqual(rc, 0, err)
        self.assertNotIn("Run it anyway?", err)

    def test_accept_shared_prints_the_notice_without_asking(self):
        self.shared_setup()
        rc, out, err = self.orvel("run", "bo/secret", "--skip-deps", "--accept-shared", stdin="")
        self.assertEqual(rc, 0, err)
        self.assertIn("orvel-store has not reviewed it.", err)
        self.assertNotIn("Run it anyway?", err)


class RemovalRaceTest(StoreTestCase):
    """Runs of an installed agent, in the console and on the command line,
    while another terminal removes and installs it again and again."""

    def test_a_run_that_meets_a_removal_says_so(self):
        # Every removal deletes the agent's environment, so every install is
        # followed by a new one: a base interpreter that makes it without
        # pip keeps each round short.
        fastpy = self.write("bin/fastpy", '#!/bin/sh\n'
                            'if [ "$1" = -m ] && [ "$2" = venv ]; then shift 2; '
                            'exec /usr/bin/python3 -m venv --without-pip "$@"; fi\n'
                            'exec /usr/bin/python3 "$@"\n')
        os.chmod(fastpy, stat.S_IRWXU)
        self.env["QEL_PYTHON"] = fastpy
        self.store.admin("/_admin/agent", {"owner": "ada", "slug": "racer", "description": "racer",
                                           "files": {"main.py": EXCLAIM}, **TEXT_IO})
        rc, _, err = self.orvel("install", "ada/racer")
        self.assertEqual(rc, 0, err)
        self.save_sign_in("tok-alice", "alice@example.com")
        console = Console(self, "console", "--listen", "127.0.0.1:0")
        self.addCleanup(console.stop)

        plain = "ada/racer was removed while it was starting"
        done = threading.Event()
        results = {"console": [], "cli": []}  # (succeeded, message)

        def console_runs():
            body = json.dumps({"model": "ada/racer", "messages": [{"role": "user", "content": "hi"}]})
            while not done.is_set():
                status, _, text = console.request("POST", "/v1/compat/openai/chat/completions",
                                                  headers={"Content-Type": "application/json"}, body=body)
                if status == 200:
                    results["console"].append((True, ""))
                    continue
                error = json.loads(text)["error"]
                # Asked for while the agent was not installed. A run by the
                # id the console had found that meets the removal is no
                # such refusal: it says the plain line too.
                if error.get("code") == "model_not_found":
                    results["console"].append((False, "not installed"))
                    continue
                results["console"].append((False, error["message"]))

        def cli_runs():
            while not done.is_set():
                rc, out, err = self.orvel("run", "ada/racer", "--in", "-", stdin='{"text": "hi"}')
                # Progress lines come first (the environment being made).
                last = err.rstrip("\n").rsplit("\n", 1)[-1]
                if rc == 0:
                    results["cli"].append((True, ""))
                elif 'Error: qel: no installed agent matches "ada/racer"' in err:
                    results["cli"].append((False, "not installed"))
                else:
                    results["cli"].append((False, last if last == f"Error: qel: {plain}" else err))

        runners = [threading.Thread(target=f) for f in (console_runs, cli_runs)]
        for t in runners:
            t.start()
        try:
            deadline = time.monotonic() + 120
            for _ in range(40):
                if time.monotonic() > deadline:
                    break
                for args in (("remove", "ada/racer"), ("install", "ada/racer")):
                    rc, _, err = self.orvel(*args)
                    self.assertEqual(rc, 0, err)
        finally:
            done.set()
            for t in runners:
                t.join(timeout=120)

        # Every failure of a run that began while the agent was installed
        # is the one plain line, in the console as on the command line.
        allowed = {"console": {"qel: " + plain, "not installed"},
                   "cli": {f"Error: qel: {plain}", "not installed"}}
        for face, got in results.items():
            with self.subTest(face):
                self.assertTrue(any(ok for ok, _ in got), f"no run of the {face} succeeded")
                odd = [m for ok, m in got if not ok and m not in allowed[face]]
                self.assertEqual(odd, [], f"{len(got)} runs")
                print(f"{face}: {len(got)} runs, {sum(1 for ok, _ in got if ok)} succeeded, "
                      f"{sum(1 for ok, m in got if not ok and m != 'not installed')} met the removal")
        # What the runs left of the agent is the last install, whole.
        rc, out, err = self.orvel("run", "ada/racer", "--in", "-", stdin='{"text": "hi"}')
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out), {"text": "hi!"})

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_a_bundle_missing_at_its_first_read_is_read_again(self):
        # A removal and a new install with an equal record (within the same
        # second) between the run's lookup and its read of the bundle: the
        # read finds no bundle, the record is found again, and the bundle
        # is read anew from it. strace answers the reads of the bundle with
        # ENOENT as that window would: the first only, or every one (a
        # bundle really missing while the agent stays installed, which is
        # no removal).
        self.store.admin("/_admin/agent", {"owner": "ada", "slug": "racer", "description": "racer",
                                           "files": {"main.py": EXCLAIM}, **TEXT_IO})
        rc, _, err = self.orvel("install", "ada/racer")
        self.assertEqual(rc, 0, err)
        agents = os.path.join(self.home, "agents")
        folder, = [n for n in os.listdir(agents) if not n.startswith(".")]
        bundle = os.path.join(agents, folder, "bundle.tar.gz")
        self.assertTrue(os.path.isfile(bundle))
        for when, want_rc in (("1", 0), ("1+", 1)):
            with self.subTest(when=when):
                p = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-P", bundle, "-e", "trace=openat",
                                    "-e", f"inject=openat:error=ENOENT:when={when}",
                                    ORVEL, "run", "ada/racer", "--in", "-"], input='{"text": "hi"}',
                                   env=traced_env(self.env), cwd=self.tmp, capture_output=True, text=True, timeout=300)
                self.assertEqual(p.returncode, want_rc, p.stderr)
                if want_rc == 0:
                    self.assertEqual(json.loads(p.stdout), {"text": "hi!"})
                else:
                    last = p.stderr.rstrip("\n").rsplit("\n", 1)[-1]
                    self.assertTrue(last.startswith("Error: qel: read installed bundle: open "), p.stderr)
                    self.assertTrue(last.endswith("bundle.tar.gz: no such file or directory"), p.stderr)


if __name__ == "__main__":
    unittest.main()
