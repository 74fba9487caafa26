"""orvel uninstall: the per-user installation goes, the home folder stays."""

import json
import os
import shutil
import subprocess
import unittest

from harness import ORVEL, OrvelTest, snapshot

UNINSTALL_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\orvel-store"


class UninstallTest(OrvelTest):

    def setUp(self):
        super().setUp()
        # HOME is the temporary folder: the user's data, settings and desktop
        # folders are its .local/share, .config and Desktop.
        self.folder = os.path.join(self.tmp, ".local", "share", "orvel-store")
        self.installed = os.path.join(self.folder, "orvel-store")
        self.menu = os.path.join(self.tmp, ".local", "share", "applications", "orvel-store.desktop")
        self.desktop = os.path.join(self.tmp, "Desktop", "orvel-store.desktop")
        self.registry = os.path.join(self.tmp, ".config", "orvel-store", "registry.json")
        os.makedirs(self.home)
        self.write("home/config.json", '{"api_base_url": "http://127.0.0.1:1", "token": "t"}\n')
        os.makedirs(os.path.join(self.home, "agents", "ada", "upper"))

    def install_by_hand(self):
        """The installation as the first start leaves it."""
        os.makedirs(self.folder)
        shutil.copy2(ORVEL, self.installed)
        self.write(self.installed + ".old", "the previous build")
        for path in (self.menu, self.desktop):
            self.write(path, "[Desktop Entry]\nType=Application\nName=orvel-store\nExec=orvel-store\n")
        self.write(self.registry, json.dumps({UNINSTALL_KEY: {"DisplayName": "orvel-store",
                                                              "DisplayVersion": "0.6.4"},
                                              "Other\\Key": {"Kept": "yes"}}))

    def test_the_installed_copy_removes_itself_and_keeps_the_home(self):
        self.install_by_hand()
        home_before = snapshot(self.home)
        # The uninstall entry's command: the installed executable, run from
        # inside its own folder.
        p = subprocess.run([self.installed, "uninstall"], capture_output=True, text=True, env=self.env,
                           cwd=self.folder, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, f"orvel-store removed. Your agents and login under {self.home} were kept; "
                                   "delete that folder to purge them too.\n")
        self.assertEqual(p.stderr, "")
        for path in (self.folder, self.menu, self.desktop):
            self.assertFalse(os.path.lexists(path), path)
        with open(self.registry) as f:
            self.assertEqual(json.load(f), {"Other\\Key": {"Kept": "yes"}})
        self.assertEqual(snapshot(self.home), home_before)

    def test_nothing_installed_is_no_failure(self):
        before = snapshot(self.tmp)
        rc, out, err = self.orvel("uninstall")
        self.assertEqual(rc, 0, err)
        # It says what happened: nothing, because nothing was there.
        self.assertEqual(out, f"orvel-store is not installed for this user, so nothing was removed. Your agents "
                              f"and login under {self.home} are as they were.\n")
        self.assertEqual(err, "")
        self.assertEqual(snapshot(self.tmp), before)

    def test_flags_are_refused(self):
        rc, out, err = self.orvel("uninstall", "--force")
        self.assertEqual(rc, 1)
        self.assertTrue(err.endswith("Error: flag provided but not defined: -force\n"), err)
        self.install_by_hand()
        rc, out, err = self.orvel("uninstall", "--force")
        self.assertEqual(rc, 1)
        self.assertTrue(os.path.exists(self.installed))


if __name__ == "__main__":
    unittest.main()
