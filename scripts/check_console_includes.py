#!/usr/bin/env python3
"""Fails when a console source includes a header it may not.

The console (src/qelconsole) is page groups in sub-folders. A group's
public headers are <group>/<group>.h, <group>/<group>_deps.h (its topic of
the console's dependencies) and <group>/<group>_testing.h (for tests);
every other header of a group folder is the group's own and may be
included only from that folder. The core folder is the shared base: all of
its headers are public except those named *_internal.h.

The files at the top of src/qelconsole are the umbrella: the route table,
New, the Server and the defaults of the dependencies, the console's test
library (console_testing.cc) and the tests of the console as a whole (New's
defaults over every topic). Its headers (console.h, console_testing.h,
deps_internal.h) are included only by the umbrella itself, by tests and from
outside the console (the shell, the benchmarks); a group's sources reach the
dependencies through the topic headers instead, so that a change to one
topic rebuilds only what uses it. The same holds for a group's tests and
test helpers: console.h, which brings every topic, is the umbrella's alone;
a group's test builds its console from the topics it sets (DepsOf in
console_testing.h) and includes their headers. console_testing.h itself
includes neither console.h nor any topic header, and deps_internal.h stays
inside the umbrella.

A group's source that includes another group's <group>.h needs that group
among the DEPS its CMakeLists.txt declares (orvel_package). A topic header
(<group>_deps.h) declares a record of functions and needs nothing of its
group's library, so any group may include it. Tests link the whole console
and are held to the first two rules only.

Usage: scripts/check_console_includes.py [source root]   (default: src)
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
console = root / "qelconsole"
include = re.compile(r'^\s*#\s*include\s+"qelconsole/([^"]+)"', re.M)
package = re.compile(r"orvel_package\(\s*qelconsole_(\w+)\s+DEPS\s+([^)]*?)(?:\s+TEST_DEPS[^)]*)?\)", re.S)
umbrella_headers = ("console.h", "console_testing.h", "deps_internal.h")
listed = ", ".join(umbrella_headers)
library_header_rule = ("the test library's header names no topic, so that a test is rebuilt only for the "
                       "topics it includes")


def public(group: str, name: str) -> bool:
    if group == "core":
        return not name.endswith("_internal.h")
    return name in (f"{group}.h", f"{group}_deps.h", f"{group}_testing.h")


def is_test(path: pathlib.Path) -> bool:
    return path.name.endswith("_test.cc") or path.name.endswith("_testing.h")


def declared_deps() -> dict:
    """The console groups each group's CMakeLists.txt names in DEPS."""
    deps = {}
    for cm in sorted(console.glob("*/CMakeLists.txt")):
        for m in package.finditer(cm.read_text(encoding="utf-8")):
            names = m.group(2).split()
            deps[m.group(1)] = {n[len("qelconsole_"):] for n in names if n.startswith("qelconsole_")}
    return deps


def main() -> int:
    if not console.is_dir():
        print(f"{console}: no such folder", file=sys.stderr)
        return 2
    deps = declared_deps()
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
            line = text.count("\n", 0, m.start()) + 1
            parts = m.group(1).split("/")
            if len(parts) == 1:
                name = parts[0]
                if name not in umbrella_headers:
                    bad.append(f"{src}:{line}: includes {m.group(1)}, which is not one of the umbrella's headers ({listed})")
                elif mine and not is_test(src):
                    bad.append(f"{src}:{line}: includes {name}, which belongs to the umbrella; include the topic headers")
                elif mine == "" and src.name == "console_testing.h" and name != "console_testing.h":
                    bad.append(f"{src}:{line}: includes {name}: {library_header_rule}")
                elif name == "console.h" and mine:
                    bad.append(f"{src}:{line}: includes console.h, which only the umbrella's own files include; "
                               "a group's test names the topics it sets (DepsOf in console_testing.h)")
                elif name == "deps_internal.h" and mine != "":
                    bad.append(f"{src}:{line}: includes deps_internal.h, which belongs to the umbrella")
                continue
            if mine == "" and src.name == "console_testing.h" and parts[-1].endswith("_deps.h"):
                bad.append(f"{src}:{line}: includes {m.group(1)}, a topic header: {library_header_rule}")
                continue
            group, name = parts[0], parts[-1]
            if group == mine:
                continue
            if not public(group, name):
                bad.append(f"{src}:{line}: includes {m.group(1)}, which belongs to the {group} group")
                continue
            if mine and not is_test(src) and name == f"{group}.h" and group not in deps.get(mine, set()):
                bad.append(f"{src}:{line}: includes {m.group(1)}, but the {mine} group does not declare "
                           f"qelconsole_{group} among its DEPS")
    for b in bad:
        print(b)
    if bad:
        print(f"{len(bad)} include(s) the console's layout does not allow", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
