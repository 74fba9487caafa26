#!/usr/bin/env python3
"""Fails when a console source includes another page group's own header.

The console (src/qelconsole) is page groups in sub-folders. A group's
public headers are <group>/<group>.h, <group>/<group>_deps.h (its topic of
the console's dependencies) and <group>/<group>_testing.h (for tests);
every other header of a group folder is the group's own and may be
included only from that folder. The core folder is the shared base: all of
its headers are public except those named *_internal.h. The files at the top
of src/qelconsole (the route table, New, the Server) see public headers
only, like everyone else.

Usage: scripts/check_console_includes.py [source root]   (default: src)
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
console = root / "qelconsole"
include = re.compile(r'^\s*#\s*include\s+"qelconsole/([^"]+)"', re.M)


def public(group: str, name: str) -> bool:
    if group == "core":
        return not name.endswith("_internal.h")
    return name in (f"{group}.h", f"{group}_deps.h", f"{group}_testing.h")


def main() -> int:
    if not console.is_dir():
        print(f"{console}: no such folder", file=sys.stderr)
        return 2
    bad = []
    sources = [p for p in root.rglob("*") if p.suffix in (".cc", ".h") and p.is_file()]
    bench = root.parent / "bench"
    if bench.is_dir():
        sources += [p for p in bench.rglob("*") if p.suffix in (".cc", ".h")]
    for src in sorted(sources):
        try:
            rel = src.relative_to(console)
            mine = rel.parts[0] if len(rel.parts) > 1 else ""
        except ValueError:
            mine = None  # outside the console
        text = src.read_text(encoding="utf-8", errors="replace")
        for m in include.finditer(text):
            parts = m.group(1).split("/")
            if len(parts) == 1:
                continue  # console.h, console_testing.h, core_records.h, deps_internal.h
            group, name = parts[0], parts[-1]
            if group == mine or public(group, name):
                continue
            line = text.count("\n", 0, m.start()) + 1
            bad.append(f"{src}:{line}: includes {m.group(1)}, which belongs to the {group} group")
    # The package's own internal headers at the top stay in the umbrella.
    for src in sorted(sources):
        try:
            rel = src.relative_to(console)
        except ValueError:
            rel = None
        if rel is not None and len(rel.parts) == 1:
            continue
        text = src.read_text(encoding="utf-8", errors="replace")
        for m in include.finditer(text):
            if m.group(1) == "deps_internal.h":
                line = text.count("\n", 0, m.start()) + 1
                bad.append(f"{src}:{line}: includes deps_internal.h, which belongs to the umbrella")
    for b in bad:
        print(b)
    if bad:
        print(f"{len(bad)} include(s) of another group's own header", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
