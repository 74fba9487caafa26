#!/usr/bin/env python3
"""Formats the tree's C++ sources with clang-format and the root .clang-format.

  python3 scripts/format.py           rewrite every source in place
  python3 scripts/format.py --check   change nothing; exit 1 and name the
                                      files that are not formatted

The sources are the C++ files under src/, bench/ and tests/. Another
version of clang-format lays out the same source differently, so only
the one the tree is formatted with is used: clang-format 14, Debian 12's
(clang-format-14, else a clang-format that says it is version 14); with
any other the script changes nothing and exits 2.

--root DIR treats DIR as the tree (its .clang-format and its folders),
for the script's own test.
"""
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXTENSIONS = (".cc", ".h")
FOLDERS = ["src", "bench", "tests"]
VERSION = 14


def formatter():
    """The clang-format to use, or None after saying why there is none."""
    for name in (f"clang-format-{VERSION}", "clang-format"):
        tool = shutil.which(name)
        if tool is None:
            continue
        out = subprocess.run([tool, "--version"], capture_output=True, text=True)
        m = re.search(r"clang-format version (\d+)\.", out.stdout)
        if m and int(m.group(1)) == VERSION:
            return tool
        print(f"{tool} is not clang-format {VERSION}: {out.stdout.strip() or out.stderr.strip()}", file=sys.stderr)
        return None
    print(f"clang-format {VERSION} is not installed (scripts/setup.sh installs it)", file=sys.stderr)
    return None


def sources(root, top_dirs):
    found = []
    for top in top_dirs:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d != "node_modules" and not d.startswith("."))
            found.extend(os.path.join(folder, f) for f in sorted(files) if f.endswith(EXTENSIONS))
    return found


def main(argv):
    args = argv[1:]
    check = "--check" in args
    root = ROOT
    if "--root" in args:
        root = os.path.abspath(args[args.index("--root") + 1])
    tool = formatter()
    if tool is None:
        return 2
    files = sources(root, FOLDERS)
    if not files:
        print(f"no C++ sources under {root}", file=sys.stderr)
        return 2
    if not check:
        subprocess.run([tool, "-i", "--style=file", *files], check=True, cwd=root)
        return 0
    bad = []
    # One process per batch keeps the check to a few seconds.
    for i in range(0, len(files), 64):
        batch = files[i:i + 64]
        out = subprocess.run([tool, "--dry-run", "--style=file", *batch], cwd=root,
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
        print("not formatted: " + os.path.relpath(path, root))
    if bad:
        print(f"{len(bad)} file(s) differ from clang-format; run: python3 scripts/format.py", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
