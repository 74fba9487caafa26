#!/usr/bin/env python3
"""Formats the tree's C++ sources with clang-format and the root .clang-format.

  python3 scripts/format.py           rewrite every source in place
  python3 scripts/format.py --check   change nothing; exit 1 and name the
                                      files that are not formatted

With --check the sources are those under src/ (what the build compiles);
without it, src/, bench/ and tests/ alike.
"""
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXTENSIONS = (".cc", ".h")


def sources(top_dirs):
    found = []
    for top in top_dirs:
        for folder, dirs, files in os.walk(os.path.join(ROOT, top)):
            dirs[:] = sorted(d for d in dirs if d != "node_modules" and not d.startswith("."))
            found.extend(os.path.join(folder, f) for f in sorted(files) if f.endswith(EXTENSIONS))
    return found


def main(argv):
    check = "--check" in argv[1:]
    tool = shutil.which("clang-format")
    if tool is None:
        print("clang-format is not installed (scripts/setup.sh installs it)", file=sys.stderr)
        return 2
    files = sources(["src"] if check else ["src", "bench", "tests"])
    if not check:
        subprocess.run([tool, "-i", "--style=file", *files], check=True, cwd=ROOT)
        return 0
    bad = []
    # One process per batch keeps the check to a few seconds.
    for i in range(0, len(files), 64):
        batch = files[i:i + 64]
        out = subprocess.run([tool, "--dry-run", "--style=file", *batch], cwd=ROOT,
                             capture_output=True, text=True)
        if out.returncode != 0:
            print(out.stderr, file=sys.stderr)
            return 2
        for line in out.stderr.splitlines():
            # "<file>:<line>:<col>: warning: code should be clang-formatted"
            if "warning:" in line:
                path = line.split(":", 1)[0]
                if path not in bad:
                    bad.append(path)
    for path in bad:
        print("not formatted: " + os.path.relpath(path, ROOT))
    if bad:
        print(f"{len(bad)} file(s) differ from clang-format; run: python3 scripts/format.py", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
