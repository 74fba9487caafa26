"""orvel new, push and releases: the scaffold, the plan, publishing and the release table."""

import base64
import hashlib
import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import unittest

from harness import ORVEL, StoreTestCase, snapshot

GUIDE = ("\n\nThe folder didn't validate. The full contract (inference.py + agent.yaml) is at\n"
         "https://store.orvel.dev/developers/guide\n")
NOT_SIGNED_IN = "Error: qel: not signed in (run `orvel login`)\n"
PLAN = re.compile(
    r"Agent:    (?P<name>\S+) \(v0\.1\.0\)\n"
    r"Entry:    inference\.py\n"
    r"Bundle:   2 file\(s\), (?P<size>\d+) bytes, sha256 (?P<digest>[0-9a-f]{12})…\n"
    r"            - inference\.py\n"
    r"            - requirements\.txt\n"
    r"Inputs the person running it supplies:\n"
    r"            - subject \(string, optional\)\n")


def created(name, folder, files=("agent.yaml", "inference.py", "requirements.txt", "README.md")):
    # The next steps name the folder as a shell reads it back.
    word = shlex.quote(folder)
    return (f"Created {name} ({folder})\n" + "".join(f"  + {f}\n" for f in files) +
            "\nIt validates and runs already. Next:\n"
            f"  orvel run {word}            # try it on this machine\n"
            f"  orvel push {word} --dry-run # check what would be published\n")


class NewTest(StoreTestCase):
    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def test_new_then_run_then_dry_run(self):
        folder = "My Cool Agent!"
        rc, out, err = self.orvel("new", folder)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, created("my-cool-agent", folder))
        self.assertEqual(stat.S_IMODE(os.stat(self.path(folder)).st_mode), 0o755)
        for name in ("agent.yaml", "inference.py", "requirements.txt", "README.md"):
            self.assertEqual(stat.S_IMODE(os.stat(self.path(folder, name)).st_mode), 0o644, name)
        with open(self.path(folder, "agent.yaml")) as f:
            self.assertTrue(f.read().startswith('name: "my-cool-agent"\n'))

        # It runs at once, in its own managed environment.
        rc, out, err = self.orvel("run", folder, "--quiet")
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out), {"saw_previous_step": False,
                                           "summary": "This agent was asked about nothing in particular."})

        # The plan, signed out; the digest is the same for every pack of the
        # same files, wherever they are and whatever their times and modes.
        digests = []
        shutil.copytree(self.path(folder), self.path("elsewhere", "copy"))
        os.utime(self.path("elsewhere", "copy", "inference.py"), (1, 1))
        os.chmod(self.path("elsewhere", "copy", "requirements.txt"), 0o600)
        for target, cwd in [(folder, None), (folder, None), ("copy", self.path("elsewhere")), ("", self.path(folder))]:
            args = ["push", "--dry-run"] + ([target] if target else [])
            rc, out, err = self.orvel(*args, cwd=cwd)
            self.assertEqual((rc, err), (0, ""), target)
            m = PLAN.match(out)
            self.assertIsNotNone(m, out)
            self.assertEqual(out[m.end():], "\nDry run — validated and packed, nothing uploaded.\n")
            digests.append((m["name"], m["size"], m["digest"]))
        self.assertEqual(len(set(digests)), 1, digests)
        self.assertEqual(self.requests(), [])
        self.assertIsNone(self.read_config())

    def test_names_adapter_and_options(self):
        cases = [
            (["2024 report"], "a2024-report"),
            (["!!!"], "my-agent"),
            (["deep/er/Folder", "--name", " pdf-tool "], "pdf-tool"),
        ]
        for args, name in cases:
            rc, out, err = self.orvel("new", *args)
            self.assertEqual((rc, err), (0, ""), args)
            self.assertEqual(out, created(name, args[0]))
        rc, out, err = self.orvel("new", "--adapter", "langchain", "chain-agent", "--description", "  Says things  ",
                                  "--runtime", "3.11")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, created("chain-agent", "chain-agent",
                                      ("agent.yaml", "chain.py", "requirements.txt", "README.md")))
        with open(self.path("chain-agent", "agent.yaml")) as f:
            yaml = f.read()
        self.assertIn('description: "Says things"\n', yaml)
        self.assertIn('runtime: "3.11"\n', yaml)
        self.assertIn("adapter: langchain\n", yaml)
        self.assertEqual(sorted(os.listdir(self.path("chain-agent"))),
                         ["README.md", "agent.yaml", "chain.py", "requirements.txt"])

    def test_the_next_steps_paste_into_a_shell(self):
        bin_dir = self.path("bin")
        os.makedirs(bin_dir)
        os.symlink(os.path.abspath(shutil.which(ORVEL)), os.path.join(bin_dir, "orvel"))
        env = dict(self.env, PATH=bin_dir + ":/usr/bin:/bin")
        for folder, shown in [("Bad Name", "'Bad Name'"), ("it's $HOME*", "'it'\\''s $HOME*'"),
                              ("plain-folder", "plain-folder")]:
            with self.subTest(folder=folder):
                rc, out, err = self.orvel("new", folder)
                self.assertEqual((rc, err), (0, ""))
                steps = [line.strip() for line in out.splitlines() if line.startswith("  orvel ")]
                self.assertEqual(steps, [f"orvel run {shown}            # try it on this machine",
                                         f"orvel push {shown} --dry-run # check what would be published"])
                # Each line, pasted into a shell, works on the folder made.
                run = subprocess.run(["bash", "-c", steps[0]], cwd=self.tmp, env=env, capture_output=True,
                                     text=True, timeout=300)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(json.loads(run.stdout)["saw_previous_step"], False)
                push = subprocess.run(["bash", "-c", steps[1]], cwd=self.tmp, env=env, capture_output=True,
                                      text=True, timeout=300)
                self.assertEqual(push.returncode, 0, push.stderr)
                slug = re.sub(r"[^a-z0-9-]+", "-", folder.lower()).strip("-")
                self.assertTrue(push.stdout.startswith(f"Agent:    {slug} (v0.1.0)\n"), push.stdout)

    def test_refusals_change_nothing(self):
        os.makedirs(self.path("existing"))
        rc, _, err = self.orvel("new", "existing")
        self.assertEqual(rc, 0, err)
        os.makedirs(self.path("partial"))
        with open(self.path("partial", "README.md"), "w") as f:
            f.write("my own notes\n")
        os.makedirs(self.path("linked"))
        os.symlink(self.path("nowhere", "inference.py"), self.path("linked", "inference.py"))
        cases = [
            ([], "Error: usage: orvel new <dir> [--name slug] [--adapter langchain]\n"),
            (["fresh", "--name", "Bad_Name"],
             'Error: agent name "Bad_Name" must be a lowercase slug like pdf-summarizer — pass --name\n'),
            (["fresh", "--name", "a" * 65],
             f'Error: agent name "{"a" * 65}" must be a lowercase slug like pdf-summarizer — pass --name\n'),
            (["fresh", "--adapter", "LangChain"], 'Error: unknown adapter "LangChain" (supported: langchain)\n'),
            (["existing"], "Error: existing/agent.yaml already exists — pass --force to overwrite\n"),
            # Every conflict is found before anything is written.
            (["partial"], "Error: partial/README.md already exists — pass --force to overwrite\n"),
            (["linked"], "Error: linked/inference.py already exists — pass --force to overwrite\n"),
        ]
        before = snapshot(self.tmp)
        for args, want in cases:
            rc, out, err = self.orvel("new", *args)
            self.assertEqual((rc, out, err), (1, "", want), args)
            self.assertEqual(snapshot(self.tmp), before, args)
        self.assertFalse(os.path.exists(self.path("fresh")))

    def test_force_rewrites_every_file(self):
        rc, _, err = self.orvel("new", "agent")
        self.assertEqual(rc, 0, err)
        scaffold = snapshot(self.path("agent"))
        for name in ("agent.yaml", "README.md"):
            with open(self.path("agent", name), "w") as f:
                f.write("changed\n")
            os.chmod(self.path("agent", name), 0o600)
        with open(self.path("agent", "helper.py"), "w") as f:
            f.write("X = 1\n")
        # A link in the folder is replaced; the file it points to is not written.
        outside = self.write("outside.py", "KEEP = True\n")
        os.remove(self.path("agent", "inference.py"))
        os.symlink(outside, self.path("agent", "inference.py"))
        rc, out, err = self.orvel("new", "agent", "--force")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, created("agent", "agent"))
        with open(outside) as f:
            self.assertEqual(f.read(), "KEEP = True\n")
        after = snapshot(self.path("agent"))
        self.assertEqual(after.pop("helper.py")[1], b"X = 1\n")
        self.assertEqual(after, scaffold)


class PushTest(StoreTestCase):
    def setUp(self):
        super().setUp()
        self.add_user("tok_dev", email="dev@example.com", login="dev", developer=True)

    def new_agent(self, folder="agent1"):
        rc, _, err = self.orvel("new", folder)
        self.assertEqual(rc, 0, err)
        return os.path.join(self.tmp, folder)

    def push_bodies(self):
        return [json.loads(r["body"]) for r in self.requests("/v1/agents/push")]

    def test_refusals(self):
        folder = self.new_agent()
        os.makedirs(os.path.join(self.tmp, "empty"))
        self.write("broken/agent.yaml", 'name: "broken"\nversion: "1"\n')
        self.write("broken/inference.py", "print('no contract')\n")
        before = snapshot(self.tmp)
        cases = [
            (["push", "empty"], "",
             "Error: agentspec: agent.yaml not found in empty — every pushable agent needs one" + GUIDE),
            (["push", "broken", "--dry-run"], "",
             "Error: agentspec: inference.py must define a top-level `def run(inputs):` — that is the agent contract"
             + GUIDE),
        ]
        for args, want_out, want_err in cases:
            rc, out, err = self.orvel(*args)
            self.assertEqual((rc, out, err), (1, want_out, want_err), args)

        # Signed out: the plan, then the refusal; nothing is sent.
        rc, out, err = self.orvel("push", "agent1")
        self.assertEqual((rc, err), (1, NOT_SIGNED_IN))
        self.assertIsNotNone(PLAN.match(out), out)
        self.assertNotIn("Pushed", out)
        self.assertEqual(snapshot(self.tmp), before)

        # A token saved for another store is not sent to this one.
        self.save_sign_in("tok_dev", "dev@example.com", url="http://127.0.0.1:9")
        before = snapshot(self.tmp)
        for args in (["push", folder], ["releases", "dev/agent1"]):
            rc, out, err = self.orvel(*args)
            self.assertEqual(rc, 1)
            self.assertTrue(err.endswith(
                f"Error: refusing to send the token saved for http://127.0.0.1:9 to {self.store.url} "
                "— pass --token (or set QEL_TOKEN) for that store\n"), err)
        self.assertEqual(snapshot(self.tmp), before)
        self.assertEqual(self.requests(), [])

    def test_push_lines_for_each_visibility(self):
        folder = self.new_agent()
        self.save_sign_in("tok_dev", "dev@example.com")
        rc, out, err = self.orvel("push", folder, "--wait")
        self.assertEqual((rc, err), (0, ""))
        plan = PLAN.match(out)
        self.assertIsNotNone(plan, out)
        self.assertEqual(out[plan.end():],
                         "\nPushed dev/agent1 0.1.0 (release 1).\n"
                         "  It is live: anyone who installs it now gets this release.\n"
                         f"  {self.store.url}/a/dev/agent1\n")
        body = self.push_bodies()[0]
        bundle = base64.b64decode(body["bundle_b64"])
        self.assertEqual(hashlib.sha256(bundle).hexdigest(), body["bundle_sha256"])
        self.assertEqual((body["bundle_sha256"][:12], str(len(bundle))), (plan["digest"], plan["size"]))
        self.assertEqual((body["name"], body["version"], body["entry"]), ("agent1", "0.1.0", "inference.py"))

        reply = {"agent_id": "ag_1", "ref": "dev/agent1", "name": "agent1", "seq": 2, "version": "0.1.0",
                 "status": "published"}
        cases = [
            (dict(reply, visibility="shared", live=True, url="https://x.example/a/dev/agent1"),
             "  It is private: only you can use it until you share it with people by email (the app's Studio).\n"
             "  Listing it in the public store needs a linked GitHub account with more than 100 stars.\n"
             "  https://x.example/a/dev/agent1\n"),
            (dict(reply, visibility="public", live=False, url=""),
             "  It is a draft — nobody can see it yet. Open the page below and press Publish to list it in the "
             "store.\n"),
        ]
        for fixture, lines in cases:
            self.store.admin("/_admin/fixture", {"method": "POST", "path": "/v1/agents/push", "body": fixture,
                                                 "times": 1})
            rc, out, err = self.orvel("push", cwd=folder)
            self.assertEqual((rc, err), (0, ""))
            self.assertTrue(out.endswith("\nPushed dev/agent1 0.1.0 (release 2).\n" + lines), out)

    def test_releases_table(self):
        folder = self.new_agent()
        self.save_sign_in("tok_dev", "dev@example.com")
        self.assertEqual(self.orvel("push", folder)[0], 0)
        yaml_path = os.path.join(folder, "agent.yaml")
        with open(yaml_path) as f:
            text = f.read()
        with open(yaml_path, "w") as f:
            f.write(text.replace('version: "0.1.0"', 'version: "0.10.0"'))
        self.assertEqual(self.orvel("push", folder)[0], 0)
        agent = next(a for a in self.store.admin("/_admin/agents") if a["ref"] == "dev/agent1")
        r1, r2 = agent["releases"]
        table = ("dev/agent1 — published\n"
                 "  RELEASE  VERSION  SIZE   PUSHED                \n"
                 f"  1        0.1.0    {r1['bundle_size']} B  {r1['created_at']}  \n"
                 f"  2        0.10.0   {r2['bundle_size']} B  {r2['created_at']}  live\n")
        self.assertEqual(len(str(r1["bundle_size"])), 3)  # the layout above assumes three digits
        # A bare name is completed with the account's login; inside an agent
        # folder no argument names that folder's agent.
        for args, cwd in [(["releases", "agent1"], None), (["builds", "dev/agent1"], None), (["releases"], folder)]:
            rc, out, err = self.orvel(*args, cwd=cwd)
            self.assertEqual((rc, out, err), (0, table, ""), args)
        self.assertEqual(len(self.requests("/v1/me")), 2)  # the two bare names
        self.assertEqual(self.requests("/v1/agents/dev%2Fagent1/releases")[0]["method"], "GET")

        rc, out, err = self.orvel("releases", "agent1", "-n", "1")
        self.assertEqual(out, "\n".join(table.split("\n")[:3]) + "\n")
        rc, out, err = self.orvel("releases", "-n", "0", "agent1")
        self.assertEqual(out, "dev/agent1 — published\n  RELEASE  VERSION  SIZE  PUSHED  \n")

        self.store.admin("/_admin/fixture", {"path": "/v1/agents/dev%2Fdraft/releases",
                                             "body": {"ref": "dev/draft", "status": "draft", "releases": []}})
        rc, out, err = self.orvel("releases", "dev/draft")
        self.assertEqual((rc, out, err), (0, "dev/draft — draft\n  no releases yet\n", ""))

    def test_releases_refusals(self):
        rc, out, err = self.orvel("releases", cwd=self.new_agent())
        self.assertEqual((rc, out, err), (1, "", NOT_SIGNED_IN))
        self.save_sign_in("tok_dev", "dev@example.com")
        rc, out, err = self.orvel("releases")
        self.assertEqual((rc, out, err), (1, "", "Error: usage: orvel releases <owner/name>\n"))
        rc, out, err = self.orvel("releases", "dev/unknown")
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, "Error: qel: not found\n")


if __name__ == "__main__":
    unittest.main()
