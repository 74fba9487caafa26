"""orvel search, install, list, remove and shared against the local store."""

import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import unicodedata
import unittest
import urllib.parse

from harness import HERE, ORVEL, StoreTestCase, snapshot, traced_env

sys.path.insert(0, os.path.join(HERE, "..", "teststore"))
import teststore  # noqa: E402  (for the bundles' digests)

MAIN_PY = "def run(inputs):\n    return {'ok': True}\n"
PDF_FILES = {"main.py": MAIN_PY, "requirements.txt": "pypdf\n"}
LONG_DESCRIPTION = "Summarises PDF files\ninto short notes. " + "x" * 80


def display_width(text):
    """Terminal columns: wide and full-width characters two, marks none."""
    return sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1
               for c in text)


def cell_columns(rows):
    """The terminal column at which each cell of each row starts (cells
    hold no two blanks in a row)."""
    out = []
    for row in rows:
        starts, col = [], 0
        for i, cell in enumerate(re.split(r"(  +)", row)):
            if i % 2 == 0 and cell:
                starts.append(col)
            col += display_width(cell)
        out.append(starts)
    return out


def digest(files):
    return hashlib.sha256(teststore.pack_files(files)).hexdigest()


class StoreCommandsTest(StoreTestCase):
    def add_agents(self):
        self.store.admin("/_admin/agent", {
            "agent_id": "ag_pdf", "owner": "acme", "slug": "pdf-summarizer", "version": "1.2.0",
            "downloads": 12, "description": LONG_DESCRIPTION, "files": PDF_FILES,
        })
        self.store.admin("/_admin/agent", {
            "agent_id": "ag_echo", "owner": "bo", "slug": "echo", "version": "0.1.0",
            "description": "Echoes — its input", "files": {"main.py": MAIN_PY},
        })

    def search_queries(self):
        return [dict(urllib.parse.parse_qsl(r["query"])) for r in self.requests("/v1/store/agents")
                if r["path"] == "/v1/store/agents"]

    def test_search_table_with_installed_marks(self):
        self.add_agents()
        rc, out, err = self.orvel("search")
        self.assertEqual((rc, err), (0, ""))
        clamped = "Summarises PDF files into short notes. " + "x" * 30 + "…"
        self.assertEqual(len(clamped), 70)
        self.assertEqual(out,
                         "AGENT                VERSION  DOWNLOADS    DESCRIPTION\n"
                         f"acme/pdf-summarizer  1.2.0    12           {clamped}\n"
                         "bo/echo              0.1.0    0            Echoes — its input\n"
                         "\nInstall one with: orvel install <owner/name>\n")

        rc, out, err = self.orvel("install", "acme/pdf-summarizer")
        self.assertEqual(rc, 0, err)
        rc, out, err = self.orvel("search")
        self.assertEqual(out.splitlines()[:3], [
            "AGENT                VERSION  DOWNLOADS             DESCRIPTION",
            f"acme/pdf-summarizer  1.2.0    13         installed  {clamped}",
            "bo/echo              0.1.0    0                     Echoes — its input",
        ])
        # No words send no query; words mixed with flags are joined in order.
        rc, out, err = self.orvel("search", "pdf", "--sort", "popular", "summ", "-n", "5", "--category=docs")
        self.assertEqual((rc, out, err), (0, "No agents found.\n", ""))
        self.assertEqual(self.search_queries(), [
            {"sort": "new", "limit": "25"}, {"sort": "new", "limit": "25"},
            {"q": "pdf summ", "category": "docs", "sort": "popular", "limit": "5"}])

    def test_search_and_list_rows_align_by_display_width(self):
        # Ideographs take two columns of a terminal, a combining accent
        # (a plain e followed by U+0301) none.
        refs = ["acme/pdf", "cafe\u0301/x", "zo\u00eb/\u65e5\u672c\u8a9e-\u7ffb\u8a33"]
        for i, ref in enumerate(refs):
            owner, slug = ref.split("/")
            self.store.admin("/_admin/agent", {"agent_id": f"ag_{i}", "ref": ref, "owner": owner, "slug": slug,
                                               "description": "d", "files": {"main.py": MAIN_PY}})
        rc, out, err = self.orvel("search")
        self.assertEqual((rc, err), (0, ""))
        rows = out.splitlines()[:4]
        self.assertEqual([r.split("  ")[0] for r in rows], ["AGENT"] + refs)
        self.assertEqual(cell_columns(rows), [[0, 17, 26, 39]] * 4, out)
        for ref in refs:
            rc, _, err = self.orvel("install", ref)
            self.assertEqual(rc, 0, err)
        rc, out, err = self.orvel("list")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(cell_columns(out.splitlines()), [[0, 17, 26]] * 4, out)

    def test_installed_mark_ignores_letter_case(self):
        self.store.admin("/_admin/agent", {"agent_id": "ag_mixed", "ref": "Acme/Echo", "owner": "Acme",
                                           "slug": "Echo", "files": {"main.py": MAIN_PY}})
        rc, _, err = self.orvel("install", "acme/echo")
        self.assertEqual(rc, 0, err)
        self.store.admin("/_admin/agent", {"agent_id": "ag_mixed", "owner": "acme", "slug": "echo",
                                           "files": {"main.py": MAIN_PY}})
        rc, out, err = self.orvel("search")
        self.assertIn("\nacme/echo  1.0.0    0          installed  \n", out)

    def test_install_several_with_one_failing(self):
        self.add_agents()
        rc, out, err = self.orvel("install", "nobody/missing", "acme/pdf-summarizer", "bo/echo")
        self.assertEqual(rc, 1)
        self.assertEqual(out,
                         "Installed acme/pdf-summarizer 1.2.0\n"
                         f"  2 file(s), sha256 {digest(PDF_FILES)[:12]}…\n"
                         "  Python dependencies are installed into the agent's own environment on its first run.\n"
                         "  Run it:  orvel run acme/pdf-summarizer\n"
                         "Installed bo/echo 0.1.0\n"
                         f"  1 file(s), sha256 {digest({'main.py': MAIN_PY})[:12]}…\n"
                         "  Run it:  orvel run bo/echo\n")
        self.assertEqual(err,
                         '  ✗ nobody/missing: qel: no published agent "nobody/missing" in the store\n'
                         "Error: 1 of 3 install(s) failed\n")
        self.assertEqual(sorted(os.listdir(os.path.join(self.home, "agents"))), [".lock", "ag_echo", "ag_pdf"])

        # Installing again updates.
        rc, out, err = self.orvel("get", "bo/echo")
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.startswith("Updated bo/echo 0.1.0\n"), out)

    def test_list_sorted_by_reference_with_local_days(self):
        # Folder order (ag_a, ag_b, ag_c) is not reference order.
        for agent_id, owner in [("ag_a", "zed"), ("ag_b", "acme"), ("ag_c", "mid")]:
            self.store.admin("/_admin/agent", {"agent_id": agent_id, "owner": owner, "slug": "tool",
                                               "files": {"main.py": MAIN_PY}})
            rc, _, err = self.orvel("install", f"{owner}/tool")
            self.assertEqual(rc, 0, err)
        # 2024-01-01 12:00 UTC is already 2 January at UTC+14; 0 is no time.
        for agent_id, at in [("ag_a", 1704110400), ("ag_b", 0)]:
            path = os.path.join(self.home, "agents", agent_id, "install.json")
            with open(path) as f:
                rec = json.load(f)
            rec["installed_at"] = at
            with open(path, "w") as f:
                json.dump(rec, f)
        rc, out, err = self.orvel("ls", "ignored", env={"TZ": "XST-14"})
        self.assertEqual((rc, err), (0, ""))
        with open(os.path.join(self.home, "agents", "ag_c", "install.json")) as f:
            at = json.load(f)["installed_at"]
        today = datetime.datetime.fromtimestamp(at, datetime.timezone(datetime.timedelta(hours=14)))
        today = today.strftime("%Y-%m-%d")
        self.assertEqual(out,
                         "AGENT      VERSION  INSTALLED\n"
                         "acme/tool  1.0.0    \n"
                         f"mid/tool   1.0.0    {today}\n"
                         "zed/tool   1.0.0    2024-01-02\n")

    def test_list_and_remove(self):
        rc, out, err = self.orvel("list")
        self.assertEqual((rc, out, err), (0, "Nothing installed yet. Find an agent with: orvel search\n", ""))
        self.add_agents()
        rc, _, err = self.orvel("install", "acme/pdf-summarizer", "bo/echo")
        self.assertEqual(rc, 0, err)
        rc, out, err = self.orvel("rm", "ECHO", "nobody/none")
        self.assertEqual(rc, 1)
        self.assertEqual(out, "Removed bo/echo\n")
        self.assertEqual(err,
                         '  ✗ nobody/none: qel: no installed agent matches "nobody/none".\n'
                         "Installed:\n  acme/pdf-summarizer  1.2.0\n"
                         "Error: 1 of 2 removal(s) failed\n")
        self.assertFalse(os.path.exists(os.path.join(self.home, "agents", "ag_echo")))
        self.assertTrue(os.path.exists(os.path.join(self.home, "agents", "ag_pdf", "install.json")))

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_an_agent_folder_that_cannot_be_opened_for_a_moment_is_kept(self):
        # Every change to the library first clears what killed changes left,
        # folders without a record among them. A folder that cannot be
        # looked into just then (no descriptor left, no memory) is not one.
        self.add_agents()
        folder = os.path.join(self.home, "agents", "ag_pdf")
        for errno_name in ("EMFILE", "ENFILE", "ENOMEM"):
            for command in (["install", "bo/echo"], ["remove", "bo/echo"]):
                with self.subTest(errno=errno_name, command=command):
                    if command[0] == "remove":
                        rc, _, err = self.orvel("install", "bo/echo")
                        self.assertEqual(rc, 0, err)
                    rc, _, err = self.orvel("install", "acme/pdf-summarizer")
                    self.assertEqual(rc, 0, err)
                    os.makedirs(os.path.join(folder, "venv", "bin"), exist_ok=True)
                    before = snapshot(folder)
                    p = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-P", folder,
                                        "-e", f"inject=openat:error={errno_name}", ORVEL, *command],
                                       env=traced_env(self.env), cwd=self.tmp, capture_output=True, text=True, timeout=120)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertEqual(snapshot(folder), before)
                    rc, out, err = self.orvel("list")
                    self.assertEqual(rc, 0, err)
                    self.assertIn("acme/pdf-summarizer", out)

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_a_failed_upgrade_keeps_the_folder_whatever_a_look_at_it_answers(self):
        # The record cannot be replaced (a folder stands in its place), so
        # the upgrade fails; each look at the agent's folder in turn answers
        # "no memory". The folder, its environment and bundle stay.
        self.add_agents()
        rc, _, err = self.orvel("install", "bo/echo")
        self.assertEqual(rc, 0, err)
        folder = os.path.join(self.home, "agents", "ag_echo")
        os.makedirs(os.path.join(folder, "venv", "bin"))
        os.remove(os.path.join(folder, "install.json"))
        os.makedirs(os.path.join(folder, "install.json", "x"))
        self.store.admin("/_admin/agent", {"agent_id": "ag_echo", "owner": "bo", "slug": "echo", "version": "0.2.0",
                                           "files": {"main.py": MAIN_PY + "# 0.2.0\n"}})
        before = snapshot(folder)
        trace = os.path.join(self.tmp, "trace")
        points = 0
        for n in range(1, 40):
            p = subprocess.run(["strace", "-f", "-o", trace, "-P", folder, "-e", "trace=newfstatat",
                                "-e", f"inject=newfstatat:error=ENOMEM:when={n}", ORVEL, "install", "bo/echo"],
                               env=traced_env(self.env), cwd=self.tmp, capture_output=True, text=True, timeout=120)
            with open(trace) as f:
                if "(INJECTED)" not in f.read():
                    break
            points += 1
            with self.subTest(look=n):
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertEqual(snapshot(folder), before)
        self.assertGreater(points, 2)

    def test_hostile_home_files_neither_hang_nor_fill_memory(self):
        """A FIFO or a link to an endless device in place of install.json or
        config.json: the commands end at once and change nothing."""
        self.add_agents()
        rc, _, err = self.orvel("install", "acme/pdf-summarizer", "bo/echo")
        self.assertEqual(rc, 0, err)
        record = os.path.join(self.home, "agents", "ag_echo", "install.json")
        os.remove(record)
        os.mkfifo(record)
        before = snapshot(self.tmp)
        rc, out, err = self.orvel("list", timeout=60)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual([line.split()[0] for line in out.splitlines()], ["AGENT", "acme/pdf-summarizer"])

        for hostile in ("fifo", "link"):
            if os.path.lexists(self.config_path):
                os.remove(self.config_path)
            if hostile == "fifo":
                os.mkfifo(self.config_path)
            else:
                os.symlink("/dev/zero", self.config_path)
            before = snapshot(self.tmp)
            rc, out, err = self.orvel("search", timeout=60)
            self.assertEqual((rc, err), (0, ""), hostile)
            self.assertIn(" installed ", out.splitlines()[1], hostile)
            self.assertEqual(out.splitlines()[2].split()[0], "bo/echo", hostile)
            self.assertNotIn("installed", out.splitlines()[2], hostile)
            rc, out, err = self.orvel("whoami", timeout=60)
            self.assertEqual((rc, out), (1, ""), hostile)
            self.assertEqual(err, f"Error: qel: read config: {self.config_path} is not a regular file\n")
            self.assertEqual(snapshot(self.tmp), before, hostile)

    def test_usage_refusals_change_nothing(self):
        self.add_agents()
        self.orvel("install", "bo/echo")
        before = snapshot(self.tmp)
        for args, want in [
            (["install"], "Error: usage: orvel install <owner/name> [<owner/name> …]\n"),
            (["get", "--", ], "Error: usage: orvel install <owner/name> [<owner/name> …]\n"),
            (["remove"], "Error: usage: orvel remove <owner/name>\n"),
            (["rm"], "Error: usage: orvel remove <owner/name>\n"),
        ]:
            rc, out, err = self.orvel(*args)
            self.assertEqual((rc, out, err), (1, "", want), args)
        self.assertEqual(snapshot(self.tmp), before)


class SharedCommandsTest(StoreTestCase):
    HELPER = {"agent_id": "ag_helper", "owner": "ann", "slug": "helper", "version": "2.0.0", "visibility": "shared",
              "owner_email": "Ann@Example.com", "owner_login": "ann", "files": {"main.py": MAIN_PY}}

    def setUp(self):
        super().setUp()
        self.add_user("tok_me", user_id="u1", email="me@example.com", login="me")
        self.save_sign_in("tok_me", "me@example.com")

    def share(self, with_me=True, **extra):
        spec = dict(self.HELPER, shared_with=["me@example.com"] if with_me else [], **extra)
        self.store.admin("/_admin/agent", spec)

    def record(self):
        with open(os.path.join(self.home, "agents", "ag_helper", "install.json")) as f:
            return json.load(f)

    def test_list_install_and_check(self):
        rc, out, err = self.orvel("shared")
        self.assertEqual((rc, out, err), (0, "Nothing is shared with you right now.\n", ""))
        self.share()
        self.store.admin("/_admin/agent", {"agent_id": "ag_byemail", "owner": "cy", "slug": "notes",
                                           "visibility": "shared", "owner_login": "", "owner_email": "cy@example.com",
                                           "shared_with": ["me@example.com"]})
        table = ("AGENT       SHARED BY       VERSION  {}\n"
                 "ann/helper  ann             2.0.0    {}\n"
                 "cy/notes    cy@example.com  1.0.0    \n"
                 "\nInstall one with: orvel shared install <owner/name>\n")
        rc, out, err = self.orvel("shared", "list")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, table.format("", ""))

        rc, out, err = self.orvel("shared", "install", "ANN/Helper", "nobody/none")
        self.assertEqual(rc, 1)
        self.assertEqual(out,
                         "Installed ann/helper 2.0.0, shared by ann (ann@example.com)\n"
                         "  It has not been reviewed by orvel-store; you will be asked before its first run.\n"
                         "  Run it:  orvel run ann/helper\n")
        self.assertEqual(err, "  ✗ nobody/none: not shared with you\nError: 1 of 2 install(s) failed\n")
        rec = self.record()
        self.assertEqual((rec["source"], rec["shared_by"], rec["shared_by_login"]),
                         ("shared", "ann@example.com", "ann"))
        rc, out, err = self.orvel("shared")
        self.assertEqual(out, table.format("", "installed"))

        rc, out, err = self.orvel("shared", "check")
        self.assertEqual((rc, out, err), (0, "Everything shared with you is still shared.\n", ""))

        # The owner stops sharing: the install is switched off, its bundle gone.
        self.share(with_me=False)
        rc, out, err = self.orvel("shared", "check", "ignored")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "Access removed: ann/helper was switched off and its downloaded copy deleted. "
                              "Your own data was kept.\n")
        self.assertTrue(self.record()["access_removed"])
        self.assertFalse(os.path.exists(os.path.join(self.home, "agents", "ag_helper", "bundle.tar.gz")))

        # Shared again: reported, not changed; a switched-off install is not marked installed.
        self.share()
        rc, out, err = self.orvel("shared", "check")
        self.assertEqual(out, "Access restored: ann/helper is shared with you again; "
                              "run `orvel shared install ann/helper` to bring it back.\n")
        self.assertTrue(self.record()["access_removed"])
        rc, out, err = self.orvel("shared")
        self.assertEqual(out, table.format("", ""))
        rc, out, err = self.orvel("shared", "install", "ag_helper")
        self.assertEqual(rc, 0, err)
        self.assertNotIn("access_removed", self.record())

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_a_switch_off_killed_part_way_is_finished_by_the_next_check(self):
        folder = os.path.join(self.home, "agents", "ag_helper")
        bundle = os.path.join(folder, "bundle.tar.gz")
        removed = ("Access removed: ann/helper was switched off and its downloaded copy deleted. "
                   "Your own data was kept.\n")
        # The switch-off writes the record, then deletes the bundle: killed
        # at either step, the next check leaves it switched off, bundle gone.
        for syscall, path in [("rename", None), ("unlink", bundle)]:
            with self.subTest(killed_at=syscall):
                shutil.rmtree(os.path.join(self.home, "agents"), ignore_errors=True)
                self.share()
                rc, _, err = self.orvel("shared", "install", "ann/helper")
                self.assertEqual(rc, 0, err)
                self.share(with_me=False)
                trace = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"inject={syscall}:signal=KILL:when=1"]
                if path:
                    trace += ["-P", path]
                p = subprocess.run(trace + [ORVEL, "shared", "check"], env=self.env, cwd=self.tmp,
                                   capture_output=True, text=True, timeout=120)
                self.assertIn(p.returncode, (-9, 137), p.stderr)
                self.assertTrue(os.path.exists(bundle))

                rc, out, err = self.orvel("shared", "check")
                self.assertEqual((rc, out, err), (0, removed, ""))
                self.assertTrue(self.record()["access_removed"])
                self.assertEqual(sorted(n for n in os.listdir(folder) if "bundle" in n), [])
                rc, out, err = self.orvel("shared", "check")
                self.assertEqual((rc, out, err), (0, "Everything shared with you is still shared.\n", ""))

    def test_check_with_nothing_from_a_share(self):
        rc, out, err = self.orvel("shared", "check")
        self.assertEqual((rc, out, err), (0, "Nothing installed from a share.\n", ""))
        self.assertEqual(self.requests(), [])

    def test_refusals(self):
        self.share()
        before = snapshot(self.tmp)
        rc, out, err = self.orvel("shared", "bogus")
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, 'Error: unknown shared command "bogus" (try: orvel shared, '
                              "orvel shared install <ref>, orvel shared check)\n")
        rc, out, err = self.orvel("shared", "install")
        self.assertEqual((rc, out, err),
                         (1, "", "Error: usage: orvel shared install <owner/name> [<owner/name> …]\n"))
        self.assertEqual(snapshot(self.tmp), before)

        # Signed out: the sign-in is reported whatever the sub-command.
        os.remove(self.config_path)
        before = snapshot(self.tmp)
        for sub in (["bogus"], [], ["install", "ann/helper"], ["check"]):
            rc, out, err = self.orvel("shared", *sub)
            self.assertEqual((rc, out, err), (1, "", "Error: qel: not signed in (run `orvel login`)\n"), sub)
        self.assertEqual(snapshot(self.tmp), before)
        # A token saved for another store is not sent to this one.
        self.save_sign_in("tok_me", "me@example.com", url="http://127.0.0.1:9")
        before = snapshot(self.tmp)
        rc, out, err = self.orvel("shared", "install", "ann/helper")
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, f"Error: refusing to send the token saved for http://127.0.0.1:9 to {self.store.url} "
                              "— pass --token (or set QEL_TOKEN) for that store\n")
        self.assertEqual(snapshot(self.tmp), before)
        self.assertEqual(self.requests(), [])


if __name__ == "__main__":
    unittest.main()
