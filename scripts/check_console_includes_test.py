#!/usr/bin/env python3
"""scripts/check_console_includes.py on a small console of its own: one
include planted at a time, each either allowed or named with its file,
line and rule."""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parent / "check_console_includes.py"

# The fixture console: the umbrella with its test library and a test of
# its own, core, and two groups of which vault declares core only and chat
# declares core and vault.
TREE = {
    "qelconsole/console.h": "",
    "qelconsole/console_testing.h": '#include "qelconsole/core/runtime.h"\n',
    "qelconsole/console_testing.cc": '#include "qelconsole/console.h"\n#include "qelconsole/console_testing.h"\n',
    "qelconsole/deps_internal.h": "",
    "qelconsole/deps_test.cc": '#include "qelconsole/console.h"\n',
    "qelconsole/routes.cc": '#include "qelconsole/deps_internal.h"\n#include "qelconsole/vault/vault.h"\n',
    "qelconsole/core/runtime.h": "",
    "qelconsole/core/run_deps.h": "",
    "qelconsole/core/guard_internal.h": "",
    "qelconsole/core/CMakeLists.txt": "orvel_package(qelconsole_core DEPS base)\n",
    "qelconsole/vault/CMakeLists.txt": "orvel_package(qelconsole_vault DEPS qelconsole_core qel)\n",
    "qelconsole/vault/vault.h": "",
    "qelconsole/vault/vault_deps.h": "",
    "qelconsole/vault/vault_view.h": "",
    "qelconsole/vault/vault.cc": '#include "qelconsole/core/runtime.h"\n',
    "qelconsole/vault/vault_test.cc": '#include "qelconsole/console_testing.h"\n',
    "qelconsole/vault/vault_testing.h": '#include "qelconsole/vault/vault_deps.h"\n',
    "qelconsole/chat/CMakeLists.txt": ("orvel_package(qelconsole_chat DEPS qelconsole_core qelconsole_vault\n"
                                       "  TEST_DEPS testsupport)\n"),
    "qelconsole/chat/chat.h": "",
    "qelconsole/chat/chat_view.h": "",
    "qelconsole/chat/chat.cc": "",
    "cli/cli.cc": "",
}

# (file, include planted as its second line, what the check says of it or
# None when it is allowed)
CASES = [
    ("qelconsole/vault/vault.cc", "qelconsole/vault/vault_view.h", None),
    ("qelconsole/vault/vault.cc", "qelconsole/core/run_deps.h", None),
    ("qelconsole/vault/vault.cc", "qelconsole/chat/chat_view.h",
     "includes chat/chat_view.h, which belongs to the chat group"),
    ("qelconsole/vault/vault.cc", "qelconsole/core/guard_internal.h",
     "includes core/guard_internal.h, which belongs to the core group"),
    ("qelconsole/vault/vault.cc", "qelconsole/chat/chat.h",
     "includes chat/chat.h, but the vault group does not declare qelconsole_chat among its DEPS"),
    ("qelconsole/chat/chat.cc", "qelconsole/vault/vault.h", None),
    ("qelconsole/vault/vault.cc", "qelconsole/chat/chat_deps.h", None),
    ("qelconsole/vault/vault.cc", "qelconsole/console.h",
     "includes console.h, which belongs to the umbrella; include the topic headers"),
    ("qelconsole/vault/vault_test.cc", "qelconsole/console.h",
     "includes console.h, which only the umbrella's own files include; "
     "a group's test names the topics it sets (DepsOf in console_testing.h)"),
    ("qelconsole/vault/vault_testing.h", "qelconsole/console.h",
     "includes console.h, which only the umbrella's own files include; "
     "a group's test names the topics it sets (DepsOf in console_testing.h)"),
    ("qelconsole/vault/vault_test.cc", "qelconsole/core/run_deps.h", None),
    ("qelconsole/vault/vault_test.cc", "qelconsole/vault/vault_testing.h", None),
    ("qelconsole/deps_test.cc", "qelconsole/deps_internal.h", None),
    ("qelconsole/console_testing.h", "qelconsole/console.h",
     "includes console.h: the test library's header names no topic, "
     "so that a test is rebuilt only for the topics it includes"),
    ("qelconsole/console_testing.h", "qelconsole/deps_internal.h",
     "includes deps_internal.h: the test library's header names no topic, "
     "so that a test is rebuilt only for the topics it includes"),
    ("qelconsole/console_testing.h", "qelconsole/vault/vault_deps.h",
     "includes vault/vault_deps.h, a topic header: the test library's header names no topic, "
     "so that a test is rebuilt only for the topics it includes"),
    ("qelconsole/console_testing.h", "qelconsole/core/run_deps.h",
     "includes core/run_deps.h, a topic header: the test library's header names no topic, "
     "so that a test is rebuilt only for the topics it includes"),
    ("qelconsole/console_testing.h", "qelconsole/core/runtime.h", None),
    ("qelconsole/console_testing.cc", "qelconsole/deps_internal.h", None),
    ("qelconsole/vault/vault_test.cc", "qelconsole/chat/chat.h", None),
    ("qelconsole/vault/vault_test.cc", "qelconsole/chat/chat_view.h",
     "includes chat/chat_view.h, which belongs to the chat group"),
    ("qelconsole/vault/vault_test.cc", "qelconsole/deps_internal.h",
     "includes deps_internal.h, which belongs to the umbrella"),
    ("cli/cli.cc", "qelconsole/console.h", None),
    ("cli/cli.cc", "qelconsole/vault/vault_view.h", "includes vault/vault_view.h, which belongs to the vault group"),
    ("cli/cli.cc", "qelconsole/server.h", "includes server.h, which is not one of the umbrella's headers "
     "(console.h, console_testing.h, deps_internal.h)"),
]


class ConsoleIncludeCheck(unittest.TestCase):

    def check(self, planted=None):
        root = pathlib.Path(tempfile.mkdtemp(prefix="includes_test.")) / "src"
        self.addCleanup(shutil.rmtree, root.parent)
        for rel, text in TREE.items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        if planted:
            rel, header = planted
            path = root / rel
            path.write_text("// A source.\n" + f'#include "{header}"\n' + path.read_text())
        out = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)
        return out, root

    def test_the_fixture_console_passes(self):
        out, _ = self.check()
        self.assertEqual((out.returncode, out.stdout), (0, ""), out.stderr)

    def test_each_planted_include(self):
        for rel, header, fault in CASES:
            with self.subTest(file=rel, include=header):
                out, root = self.check((rel, header))
                if fault is None:
                    self.assertEqual((out.returncode, out.stdout), (0, ""))
                    continue
                self.assertEqual(out.returncode, 1)
                self.assertEqual(out.stdout.splitlines(), [f"{root / rel}:2: {fault}"])
                self.assertIn("1 include(s) the console's layout does not allow", out.stderr)

    def test_a_tree_without_a_console_is_an_error(self):
        out = subprocess.run([sys.executable, str(CHECK), tempfile.gettempdir() + "/no-such-tree"],
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 2)
        self.assertIn("no such folder", out.stderr)


if __name__ == "__main__":
    unittest.main()
