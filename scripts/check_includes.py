#!/usr/bin/env python3
"""Fails when a source under src/ includes a header it may not.

One rule for the whole tree, read from the CMakeLists.txt files so that the
build states each dependency once:

- Every library is a target that a CMakeLists.txt declares: a package
  folder's orvel_package(NAME DEPS ... TEST_DEPS ... EXCLUDE ...), the test
  helpers' testsupport_library(NAME SOURCES ... DEPS ...), or add_library /
  add_executable with its sources and target_link_libraries. A package
  folder's headers belong to its library; a *_test.cc and a *_testing.h
  belong to the library's tests (NAME_test: NAME and its TEST_DEPS).
- A file may include a header of its own library, or of a library its
  target declares, directly or through the declared libraries' own
  (public) dependencies. Anything else is an undeclared dependency, which
  links today only by luck. A target that compiles a source itself (the
  HTTP engine module builds base's net.cc in) may include that source's
  header; one that is built against another library's headers without
  linking it names that library in its ORVEL_HEADERS_FROM property
  (set_property(TARGET name PROPERTY ORVEL_HEADERS_FROM lib ...)).
- A header named *_internal.h stays inside its library: only that
  library's own files, its tests and its *_testing.h include it. What a
  caller elsewhere may use goes into a public header.

The console (src/qelconsole) adds its group rules. Its page groups are
sub-folders; a group's public headers are <group>/<group>.h,
<group>/<group>_deps.h (its topic of the console's dependencies) and
<group>/<group>_testing.h (for tests); every other header of a group
folder is the group's own and may be included only from that folder. The
core folder and its sub-libraries are the shared base: their headers are
public but for *_internal.h. A topic header declares a record of functions
and needs nothing of its group's library, so any group may include it.
The files at the top of src/qelconsole are the umbrella: its headers
(console.h, console_testing.h, deps_internal.h) are included only by the
umbrella itself, by tests and from outside the console (the shell, the
benchmarks); a group's sources reach the dependencies through the topic
headers instead, so that a change to one topic rebuilds only what uses it.
The same holds for a group's tests and test helpers: console.h, which
brings every topic, is the umbrella's alone (its sources, the test library
console_testing.cc and the umbrella's own tests); a group's test builds its
console from the topics it sets (DepsOf in console_testing.h) and includes
their headers. console_testing.h itself includes neither console.h nor
deps_internal.h nor any topic header.

Usage: scripts/check_includes.py [source root]   (default: src)
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
COMMAND = re.compile(r"\b(orvel_package|orvel_library|orvel_test|testsupport_library|add_library|add_executable|"
                     r"target_link_libraries|set_property)\s*\(")
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "STATIC", "SHARED", "MODULE", "OBJECT"}
UMBRELLA_HEADERS = ("console.h", "console_testing.h", "deps_internal.h")


def without_comments(text: str) -> str:
    """CMake text with its comments blanked; quoted and bracket arguments
    (which may hold a '#') are kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif c == "[" and (m := re.match(r"\[(=*)\[", text[i:])):
            end = text.find("]" + m.group(1) + "]", i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append(text[i:end])
            i = end
        elif c == "#":
            j = text.find("\n", i)
            i = n if j < 0 else j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def commands(text: str):
    """(command, [arguments]) of the commands the check reads."""
    text = without_comments(text)
    for m in COMMAND.finditer(text):
        depth, j = 1, m.end()
        while j < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[j], 0)
            j += 1
        yield m.group(1), text[m.end():j - 1].split()


class Target:

    def __init__(self, name: str, library: bool):
        self.name, self.library = name, library
        self.deps = []  # declared, and passed on to its users when it is a library
        self.private = []  # declared PRIVATE: its own alone
        self.headers_from = []  # libraries whose headers alone it is built against
        self.compiles = set()  # (folder, stem) of the sources it names itself


class Tree:
    """The targets of a source tree and which file belongs to which."""

    def __init__(self, root: pathlib.Path):
        self.root = root.resolve()
        self.top = self.root.parent
        self.targets = {}  # name -> Target
        self.packages = {}  # folder -> the package library's name
        self.owners = {}  # a source named by a target -> the target's name
        self.stems = {}  # folder -> {stem: target} for testsupport_library folders
        self.first = {}  # folder -> the first target declared in it
        self.pending = []  # (target, libraries) of ORVEL_HEADERS_FROM
        for cm in sorted(self.root.rglob("CMakeLists.txt")):
            self.read(cm)
        for name, libs in self.pending:
            if name in self.targets:
                self.targets[name].headers_from += libs

    def target(self, name, folder, library=True):
        t = self.targets.get(name)
        if t is None:
            t = self.targets[name] = Target(name, library)
            self.first.setdefault(folder, name)
        return t

    def path_of(self, arg: str, folder: pathlib.Path):
        arg = arg.replace("${CMAKE_SOURCE_DIR}", str(self.top)).replace("${CMAKE_CURRENT_SOURCE_DIR}", str(folder))
        if "$" in arg or not arg.endswith((".cc", ".h")):
            return None
        p = pathlib.Path(arg)
        return (p if p.is_absolute() else folder / p).resolve()

    def read(self, cm: pathlib.Path):
        folder = cm.parent.resolve()
        for cmd, args in commands(cm.read_text(encoding="utf-8")):
            if cmd == "set_property":
                rest = [a for a in args[2:] if a != "APPEND"]
                if args[:1] == ["TARGET"] and rest[:2] == ["PROPERTY", "ORVEL_HEADERS_FROM"]:
                    self.pending.append((args[1], rest[2:]))
                continue
            if not args or "$" in args[0]:
                continue  # inside a function definition
            name, rest = args[0], args[1:]
            if cmd == "orvel_package":
                groups, key = {"DEPS": [], "TEST_DEPS": [], "EXCLUDE": [], "TEST_PROPERTIES": []}, None
                for a in rest:
                    if a in groups:
                        key = a
                    elif key:
                        groups[key].append(a)
                self.target(name, folder).deps += groups["DEPS"]
                test = self.target(name + "_test", folder, library=False)
                test.deps += [name] + groups["TEST_DEPS"]
                self.packages[folder] = name
                for f in groups["EXCLUDE"]:
                    self.owners.setdefault((folder / f).resolve(), None)
            elif cmd in ("testsupport_library", "orvel_library", "orvel_test"):
                t, key = self.target(name, folder, library=cmd != "orvel_test"), None
                for a in rest:
                    if a in ("SOURCES", "DEPS", "PROPERTIES"):
                        key = a
                    elif key == "DEPS":
                        t.deps.append(a)
                    elif key == "SOURCES" and (p := self.path_of(a, folder)):
                        self.owners[p] = name
                        self.stems.setdefault(folder, {})[p.stem] = name
                        t.compiles.add((p.parent, p.stem))
            elif cmd in ("add_library", "add_executable"):
                # A module is opened at run time: nothing links it.
                t = self.target(name, folder, library=cmd == "add_library" and "MODULE" not in rest)
                for a in rest:
                    if p := self.path_of(a, folder):
                        self.owners[p] = name
                        t.compiles.add((p.parent, p.stem))
            elif cmd == "target_link_libraries" and name in self.targets:
                t, private = self.targets[name], False
                for a in rest:
                    if a in KEYWORDS:
                        private = a == "PRIVATE"
                    else:
                        (t.private if private or not t.library else t.deps).append(a)

    def owner(self, path: pathlib.Path):
        """The target a file is compiled or checked as part of; None for a
        file no target names (a benchmark built by hand)."""
        path = path.resolve()
        if path in self.owners:
            return self.owners[path]
        folder = path.parent
        if path.suffix == ".h" and folder in self.stems:
            stem = path.stem
            return self.stems[folder].get(stem, self.first.get(folder))
        while folder != self.root.parent:
            if folder in self.packages:
                lib = self.packages[folder]
                if path.parent == folder and path.name.endswith(("_test.cc", "_testing.h")):
                    return lib + "_test"
                return lib
            if path.suffix == ".cc" and folder == path.parent and folder in self.first:
                return None  # a source its folder's targets do not name
            folder = folder.parent
        return None

    def library_of(self, header: pathlib.Path):
        """The library a header belongs to (a *_testing.h: the library it
        helps test)."""
        t = self.owner(header)
        if t and t.endswith("_test") and t[:-len("_test")] in self.targets:
            return t[:-len("_test")]
        return t

    def closure(self, name: str) -> set:
        """The targets a target may use: itself, what it declares, and what
        those pass on to their users."""
        t = self.targets.get(name)
        seen, todo = {name}, (t.deps + t.private + t.headers_from) if t else []
        while todo:
            d = todo.pop()
            if d in seen or d not in self.targets:
                continue
            seen.add(d)
            todo += self.targets[d].deps
        return seen

    def test_of(self, target: str):
        """The library whose tests `target` is; None for another target."""
        if target and target.endswith("_test"):
            return target[:-len("_test")]
        return None


# The test library's header (console_testing.h) names no topic: a test
# includes the topic headers it sets, and is rebuilt only for those.
LIBRARY_HEADER_RULE = ("the test library's header names no topic, so that a test is rebuilt only for the "
                       "topics it includes")


def console_rule(root, src, inc):
    """The console's group rules for one include; a fault's text or None."""
    console = root / "qelconsole"
    if not inc.startswith("qelconsole/"):
        return None, False
    try:
        rel = src.relative_to(console)
        mine = rel.parts[0] if len(rel.parts) > 1 else ""
    except ValueError:
        mine = None  # outside the console
    is_test = src.name.endswith(("_test.cc", "_testing.h"))
    parts = inc[len("qelconsole/"):].split("/")
    if len(parts) == 1:
        name = parts[0]
        if name not in UMBRELLA_HEADERS:
            return (f"includes {parts[0]}, which is not one of the umbrella's headers "
                    f"({', '.join(UMBRELLA_HEADERS)})"), True
        if mine and not is_test:
            return f"includes {name}, which belongs to the umbrella; include the topic headers", True
        if mine == "" and src.name == "console_testing.h" and name != "console_testing.h":
            return f"includes {name}: {LIBRARY_HEADER_RULE}", True
        if name == "console.h" and mine:
            return ("includes console.h, which only the umbrella's own files include; "
                    "a group's test names the topics it sets (DepsOf in console_testing.h)"), True
        if name == "deps_internal.h" and mine != "":
            return "includes deps_internal.h, which belongs to the umbrella", True
        return None, False
    if mine == "" and src.name == "console_testing.h" and parts[-1].endswith("_deps.h"):
        return f"includes {'/'.join(parts)}, a topic header: {LIBRARY_HEADER_RULE}", True
    group, name = parts[0], parts[-1]
    if group == mine or group == "core":
        return None, False
    if name not in (f"{group}.h", f"{group}_deps.h", f"{group}_testing.h"):
        return f"includes {'/'.join(parts)}, which belongs to the {group} group", True
    # A topic header needs nothing of its group's library.
    return None, name == f"{group}_deps.h"


def check(root: pathlib.Path):
    tree = Tree(root)
    if not tree.targets:
        return None
    sources = [p for p in root.rglob("*") if p.suffix in (".cc", ".h") and p.is_file()]
    bench = root.parent / "bench"
    if bench.is_dir():
        sources += [p for p in bench.rglob("*") if p.suffix in (".cc", ".h")]
    closures = {}
    bad = []
    for src in sorted(sources):
        mine = tree.owner(src)
        text = src.read_text(encoding="utf-8", errors="replace")
        for m in INCLUDE.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            inc = m.group(1)
            fault, settled = console_rule(root, src, inc)
            if fault:
                bad.append(f"{src}:{line}: {fault}")
                continue
            header = root / inc
            if not header.is_file():
                continue  # generated, or not ours
            lib = tree.library_of(header)
            if lib is None or mine is None or lib == mine:
                continue
            if (header.parent.resolve(), header.stem) in tree.targets[mine].compiles:
                continue  # the header of a source the target compiles itself
            if header.name.endswith("_internal.h") and tree.test_of(mine) != lib:
                bad.append(f"{src}:{line}: includes {inc}, which is internal to {lib}")
                continue
            if settled:
                continue
            if mine not in closures:
                closures[mine] = tree.closure(mine)
            if lib not in closures[mine]:
                bad.append(f"{src}:{line}: includes {inc}, but {mine} does not declare {lib} among its dependencies")
    return bad


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    bad = check(root) if root.is_dir() else None
    if bad is None:
        print(f"{root}: no source tree with CMakeLists.txt targets", file=sys.stderr)
        return 2
    for b in bad:
        print(b)
    if bad:
        print(f"{len(bad)} include(s) the tree's layout does not allow", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
