#!/usr/bin/env python3
"""Writes the fields of the console's dependency topics as a C++ header.

Each topic of the console's dependencies is a struct deriving from
depsNames in a header named *_deps.h under src/qelconsole. This script
reads those headers and writes, for the test of New's defaults, three
lists in the X-macro form:

  ORVEL_DEPS_TOPICS(X)     X(Topic) for every topic struct
  ORVEL_DEPS_FUNCTIONS(X)  X(Topic, Field) for every std::function field
  ORVEL_DEPS_VALUES(X)     X(Topic, Field) for every other field

The build runs it whenever a topic header changes, so a field added to a
topic is in the lists without anyone writing its name. The test holds the
lists to the structs themselves (the sizes of the listed fields add up to
each topic's size), so a declaration this reader does not understand
fails the build instead of being left out.

Usage: scripts/list_deps_fields.py OUTPUT HEADER...
"""
import pathlib
import re
import sys

TOPIC = re.compile(r"\bstruct\s+(\w+)\s*:\s*depsNames\s*\{")
NAME = re.compile(r"(\w+)\s*$")


def strip_comments(text: str) -> str:
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def body(text: str, start: int) -> str:
    """The text between the brace at `start` and the brace that closes it."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return text[start + 1:i]
    raise ValueError("unbalanced braces")


def statements(text: str):
    """The member declarations of a struct body: split at the semicolons
    and function bodies outside any bracket."""
    depth = 0
    current = []
    for ch in text:
        if ch in "<({[":
            depth += 1
        elif ch in ">)}]":
            depth -= 1
        if depth == 0 and ch in ";}":
            if ch == "}":
                current.append(ch)
            yield "".join(current).strip()
            current = []
            continue
        current.append(ch)
    if "".join(current).strip():
        raise ValueError(f"declaration without an end: {''.join(current).strip()}")


def fields(decls):
    """(name, is_function) of each data member among `decls`."""
    for decl in decls:
        if not decl or decl.startswith(("using ", "template", "static ", "friend ")):
            continue
        if decl.endswith("}") and re.search(r"\)[\s\w]*\{", decl):
            continue  # a member function with its body
        decl = re.split(r"\s*=\s*|\s*\{", decl, maxsplit=1)[0]  # an initializer
        m = NAME.search(decl)
        if m is None or decl[:m.start()].strip() == "":
            raise ValueError(f"not a field: {decl}")
        yield m.group(1), decl.startswith(("std::function<", "::std::function<"))


def main(argv) -> int:
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    out = pathlib.Path(argv[1])
    topics, functions, values = [], [], []
    for header in sorted(argv[2:]):
        text = strip_comments(pathlib.Path(header).read_text(encoding="utf-8"))
        for m in TOPIC.finditer(text):
            topic = m.group(1)
            try:
                found = list(fields(statements(body(text, m.end() - 1))))
            except ValueError as e:
                print(f"{header}: {topic}: {e}", file=sys.stderr)
                return 1
            topics.append(topic)
            for name, is_function in found:
                (functions if is_function else values).append((topic, name))
    if not topics:
        print("no topic struct found", file=sys.stderr)
        return 1

    def macro(name, entries):
        lines = [f"#define {name}(X)"] + [f"  X({', '.join(e)})" for e in entries]
        return " \\\n".join(lines) + "\n"

    text = ("// Written by scripts/list_deps_fields.py from the console's *_deps.h\n"
            "// headers at build time; not to be edited.\n"
            "#pragma once\n\n" + macro("ORVEL_DEPS_TOPICS", [(t,) for t in topics]) + "\n" +
            macro("ORVEL_DEPS_FUNCTIONS", functions) + "\n" + macro("ORVEL_DEPS_VALUES", values))
    # Rewritten only when it changes, so that what includes it is not rebuilt
    # for a topic header's comment.
    if not out.exists() or out.read_text(encoding="utf-8") != text:
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
