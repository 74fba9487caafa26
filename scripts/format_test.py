#!/usr/bin/env python3
"""scripts/format.py on a small tree of its own: which files --check
names, what formatting changes, and a clang-format of another version."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = pathlib.Path(__file__).resolve().parent
FORMAT = SCRIPTS / "format.py"
STYLE = SCRIPTS.parent / ".clang-format"

FORMATTED = "int main() { return 0; }\n"
UNFORMATTED = "int  main( ){return 0;}\n"


class FormatCheck(unittest.TestCase):

    def setUp(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="format_test."))
        self.addCleanup(shutil.rmtree, self.root)
        shutil.copy(STYLE, self.root / ".clang-format")
        self.files = {
            "src/good.cc": FORMATTED,
            "src/pkg/bad.cc": UNFORMATTED,
            "bench/bad_bench.cc": UNFORMATTED,
            "tests/tool/bad.h": UNFORMATTED,
            "tests/node_modules/pkg/ignored.cc": UNFORMATTED,
            "src/notes.txt": UNFORMATTED,
        }
        for rel, text in self.files.items():
            path = self.root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)

    def run_format(self, *args, env=None):
        return subprocess.run([sys.executable, str(FORMAT), "--root", str(self.root), *args], capture_output=True,
                              text=True, env=env)

    def text(self, rel):
        return (self.root / rel).read_text()

    def test_check_names_each_unformatted_source_of_src_bench_and_tests(self):
        out = self.run_format("--check")
        self.assertEqual(out.returncode, 1, out.stderr)
        named = sorted(line.removeprefix("not formatted: ") for line in out.stdout.splitlines())
        self.assertEqual(named, ["bench/bad_bench.cc", "src/pkg/bad.cc", "tests/tool/bad.h"])
        for rel, text in self.files.items():
            self.assertEqual(self.text(rel), text, rel + " changed by --check")

    def test_formatting_leaves_nothing_for_the_check(self):
        self.assertEqual(self.run_format().returncode, 0)
        self.assertEqual(self.text("src/pkg/bad.cc"), FORMATTED)
        self.assertEqual(self.text("tests/tool/bad.h"), FORMATTED)
        self.assertEqual(self.text("tests/node_modules/pkg/ignored.cc"), UNFORMATTED)
        out = self.run_format("--check")
        self.assertEqual((out.returncode, out.stdout), (0, ""), out.stderr)

    def test_another_version_of_clang_format_is_refused(self):
        fake = self.root / "fakebin"
        fake.mkdir()
        for name in ("clang-format-14", "clang-format"):
            tool = fake / name
            # Would format every file to nothing, were it ever used to format.
            tool.write_text("#!/bin/sh\n"
                            "if [ \"$1\" = --version ]; then echo 'Debian clang-format version 15.0.6'; exit 0; fi\n"
                            "for f; do [ -f \"$f\" ] && : > \"$f\"; done\n")
            tool.chmod(0o755)
        env = dict(os.environ, PATH=f"{fake}:{os.environ['PATH']}")
        for args in ((), ("--check",)):
            with self.subTest(args=args):
                out = self.run_format(*args, env=env)
                self.assertEqual(out.returncode, 2)
                self.assertIn("is not clang-format 14: Debian clang-format version 15.0.6", out.stderr)
                self.assertEqual(self.text("src/pkg/bad.cc"), UNFORMATTED)
                self.assertEqual(self.text("src/good.cc"), FORMATTED)


if __name__ == "__main__":
    unittest.main()
