#!/usr/bin/env python3
"""scripts/check_includes.py on a small tree of its own: one include planted
at a time, each either allowed or named with its file, line and rule."""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parent / "check_includes.py"

# The fixture tree: base; vault over base; sync over vault; models over base
# only; the test helpers over base; a client library that uses vault
# privately and a tool over it; a module that builds base's text.cc in and
# is built against vault's headers; and a console of core (with one
# sub-library, view) and two groups, of which vault declares core only and
# chat declares core and vault.
TREE = {
    "base/CMakeLists.txt": "orvel_package(base DEPS fmt::fmt)\n",
    "base/text.h": "",
    "base/text.cc": "",
    "vault/CMakeLists.txt": "orvel_package(vault DEPS base TEST_DEPS testsupport)\n",
    "vault/vault.h": "",
    "vault/vault.cc": "",
    "vault/sealing_internal.h": "",
    "vault/vault_testing.h": "",
    "vault/vault_test.cc": "",
    "sync/CMakeLists.txt": "orvel_package(sync\n  DEPS vault  # the sealed form\n  TEST_DEPS testsupport)\n",
    "sync/sync.h": "",
    "sync/sync.cc": "",
    "sync/sync_test.cc": "",
    # A comment and a bracket argument that name libraries declare none.
    "models/CMakeLists.txt": ("# orvel_package(models DEPS vault) would be wrong here.\n"
                              "orvel_package(models DEPS base)\n"
                              "file(CONFIGURE OUTPUT x.h CONTENT [=[#include \"vault/vault.h\" )]=])\n"),
    "models/models.cc": "",
    "testsupport/CMakeLists.txt": "testsupport_library(testsupport SOURCES files_testing.cc DEPS base)\n",
    "testsupport/files_testing.h": "",
    "testsupport/files_testing.cc": "",
    "client/CMakeLists.txt": ("add_library(client STATIC ${CMAKE_CURRENT_SOURCE_DIR}/client.cc)\n"
                              "target_link_libraries(client PUBLIC base PRIVATE vault)\n"),
    "client/client.h": "",
    "client/client.cc": "",
    "tool/CMakeLists.txt": "orvel_package(tool DEPS client)\n",
    "tool/tool.cc": "",
    "engine/CMakeLists.txt": ("orvel_package(engine DEPS base)\n"
                              "add_library(engine_module MODULE ${CMAKE_CURRENT_SOURCE_DIR}/module/loop.cc\n"
                              "  ${CMAKE_SOURCE_DIR}/src/base/text.cc)\n"
                              "target_link_libraries(engine_module PRIVATE orvel_flags)\n"
                              "set_property(TARGET engine_module PROPERTY ORVEL_HEADERS_FROM vault)\n"),
    "engine/engine.h": "",
    "engine/module/loop.h": "",
    "engine/module/loop.cc": "",
    "qelconsole/CMakeLists.txt": ("orvel_package(qelconsole DEPS qelconsole_chat qelconsole_vault\n"
                                  "  EXCLUDE console_testing.cc)\n"
                                  "add_library(qelconsole_testing STATIC console_testing.cc)\n"
                                  "target_link_libraries(qelconsole_testing PUBLIC qelconsole)\n"),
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
    "qelconsole/core/view/CMakeLists.txt": "orvel_package(qelconsole_view DEPS qelconsole_core)\n",
    "qelconsole/core/view/render.h": "",
    "qelconsole/core/view/layout_internal.h": "",
    "qelconsole/core/view/render.cc": "",
    "qelconsole/vault/CMakeLists.txt": "orvel_package(qelconsole_vault DEPS qelconsole_core vault)\n",
    "qelconsole/vault/vault.h": "",
    "qelconsole/vault/vault_deps.h": "",
    "qelconsole/vault/vault_view.h": "",
    "qelconsole/vault/vault.cc": '#include "qelconsole/core/runtime.h"\n',
    "qelconsole/vault/vault_test.cc": "",
    "qelconsole/vault/vault_testing.h": '#include "qelconsole/vault/vault_deps.h"\n',
    "qelconsole/chat/CMakeLists.txt": ("orvel_package(qelconsole_chat\n"
                                       "  DEPS qelconsole_core qelconsole_view qelconsole_vault\n"
                                       "  TEST_DEPS qelconsole_testing testsupport)\n"),
    "qelconsole/chat/chat.h": "",
    "qelconsole/chat/chat_view.h": "",
    "qelconsole/chat/chat.cc": "",
    "qelconsole/chat/chat_test.cc": '#include "qelconsole/console_testing.h"\n',
    "cli/CMakeLists.txt": "orvel_package(cli DEPS qelconsole)\n",
    "cli/cli.cc": "",
}

INTERNAL = "which is internal to"
# (file, include planted as its second line, what the check says of it or
# None when it is allowed)
CASES = [
    # Declared dependencies, directly or through what they declare.
    ("sync/sync.cc", "vault/vault.h", None),
    ("sync/sync.cc", "base/text.h", None),
    ("sync/sync.h", "vault/vault.h", None),
    ("models/models.cc", "vault/vault.h",
     "includes vault/vault.h, but models does not declare vault among its dependencies"),
    ("vault/vault.cc", "sync/sync.h", "includes sync/sync.h, but vault does not declare sync among its dependencies"),
    ("vault/vault.h", "sync/sync.h", "includes sync/sync.h, but vault does not declare sync among its dependencies"),
    ("models/models.cc", "embedded/Generated.h", None),
    # What a library links privately stays its own.
    ("client/client.cc", "vault/vault.h", None),
    ("tool/tool.cc", "client/client.h", None),
    ("tool/tool.cc", "base/text.h", None),
    ("tool/tool.cc", "vault/vault.h", "includes vault/vault.h, but tool does not declare vault among its dependencies"),
    # Tests and test helpers: held to TEST_DEPS.
    ("vault/vault_test.cc", "testsupport/files_testing.h", None),
    ("vault/vault_testing.h", "testsupport/files_testing.h", None),
    ("vault/vault.cc", "testsupport/files_testing.h",
     "includes testsupport/files_testing.h, but vault does not declare testsupport among its dependencies"),
    ("testsupport/files_testing.h", "vault/vault.h",
     "includes vault/vault.h, but testsupport does not declare vault among its dependencies"),
    ("testsupport/files_testing.cc", "base/text.h", None),
    # An _internal.h stays in its library, its tests and its _testing.h.
    ("vault/vault.cc", "vault/sealing_internal.h", None),
    ("vault/vault_test.cc", "vault/sealing_internal.h", None),
    ("vault/vault_testing.h", "vault/sealing_internal.h", None),
    ("sync/sync.cc", "vault/sealing_internal.h", f"includes vault/sealing_internal.h, {INTERNAL} vault"),
    ("sync/sync_test.cc", "vault/sealing_internal.h", f"includes vault/sealing_internal.h, {INTERNAL} vault"),
    ("sync/sync_test.cc", "vault/vault_testing.h", None),
    # A module that compiles base's text.cc itself, and is built against
    # vault's headers alone.
    ("engine/module/loop.cc", "engine/module/loop.h", None),
    ("engine/module/loop.cc", "base/text.h", None),
    ("engine/module/loop.cc", "vault/vault.h", None),
    ("engine/module/loop.cc", "engine/engine.h",
     "includes engine/engine.h, but engine_module does not declare engine among its dependencies"),
    # The console's group rules.
    ("qelconsole/vault/vault.cc", "qelconsole/vault/vault_view.h", None),
    ("qelconsole/vault/vault.cc", "qelconsole/core/run_deps.h", None),
    ("qelconsole/vault/vault.cc", "qelconsole/chat/chat_view.h",
     "includes chat/chat_view.h, which belongs to the chat group"),
    ("qelconsole/vault/vault.cc", "qelconsole/core/guard_internal.h",
     f"includes qelconsole/core/guard_internal.h, {INTERNAL} qelconsole_core"),
    ("qelconsole/chat/chat.cc", "qelconsole/core/view/render.h", None),
    ("qelconsole/vault/vault.cc", "qelconsole/core/view/render.h",
     "includes qelconsole/core/view/render.h, but qelconsole_vault does not declare qelconsole_view among its "
     "dependencies"),
    ("qelconsole/core/view/render.cc", "qelconsole/core/view/layout_internal.h", None),
    ("qelconsole/chat/chat.cc", "qelconsole/core/view/layout_internal.h",
     f"includes qelconsole/core/view/layout_internal.h, {INTERNAL} qelconsole_view"),
    ("qelconsole/vault/vault.cc", "qelconsole/chat/chat.h",
     "includes qelconsole/chat/chat.h, but qelconsole_vault does not declare qelconsole_chat among its dependencies"),
    ("qelconsole/chat/chat.cc", "qelconsole/vault/vault.h", None),
    ("qelconsole/vault/vault.cc", "qelconsole/chat/chat_deps.h", None),
    ("qelconsole/vault/vault.cc", "qelconsole/console.h",
     "includes console.h, which belongs to the umbrella; include the topic headers"),
    # console.h is the umbrella's own; a group's tests and helpers name
    # their topics, and the test library's header names none.
    ("qelconsole/chat/chat_test.cc", "qelconsole/console.h",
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
    ("qelconsole/console_testing.cc", "qelconsole/deps_internal.h",
     f"includes qelconsole/deps_internal.h, {INTERNAL} qelconsole"),
    ("qelconsole/chat/chat_test.cc", "qelconsole/chat/chat.h", None),
    ("qelconsole/vault/vault_test.cc", "qelconsole/chat/chat.h",
     "includes qelconsole/chat/chat.h, but qelconsole_vault_test does not declare qelconsole_chat among its "
     "dependencies"),
    ("qelconsole/vault/vault_test.cc", "qelconsole/chat/chat_view.h",
     "includes chat/chat_view.h, which belongs to the chat group"),
    ("qelconsole/vault/vault_test.cc", "qelconsole/deps_internal.h",
     "includes deps_internal.h, which belongs to the umbrella"),
    ("cli/cli.cc", "qelconsole/console.h", None),
    ("cli/cli.cc", "qelconsole/vault/vault_view.h", "includes vault/vault_view.h, which belongs to the vault group"),
    ("cli/cli.cc", "qelconsole/server.h", "includes server.h, which is not one of the umbrella's headers "
     "(console.h, console_testing.h, deps_internal.h)"),
]


class IncludeCheck(unittest.TestCase):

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

    def test_the_fixture_tree_passes(self):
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
                self.assertIn("1 include(s) the tree's layout does not allow", out.stderr)

    def test_a_tree_without_targets_is_an_error(self):
        for where in (tempfile.gettempdir() + "/no-such-tree", tempfile.mkdtemp(prefix="includes_empty.")):
            with self.subTest(root=where):
                out = subprocess.run([sys.executable, str(CHECK), where], capture_output=True, text=True)
                self.assertEqual(out.returncode, 2)
                self.assertIn("no source tree with CMakeLists.txt targets", out.stderr)


if __name__ == "__main__":
    unittest.main()
