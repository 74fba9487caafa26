#!/usr/bin/env python3
"""Checks rendered pages with Python's HTML parser (html.parser follows the
HTML tokenizer: script and style content is raw text, character references
are decoded).

  check_html.py MANIFEST.json

The manifest is a list of documents: {"file": path, "fragment": bool,
"texts": [...], "json": {id: value}, "attrs": [[name, value], ...],
"scripts": [src, ...]}. For each document it prints the problems found, one
per line, as "file: problem"; no output means every check passed.

What is checked: the bytes are valid UTF-8; every element is closed in
order (void elements aside); no attribute is an event handler, style or
srcdoc; every address attribute is relative or http, https or mailto, also
as a browser reads it (tabs and line breaks removed); every script either
has a src from "scripts" and no content, or is type application/json whose
content parses as the expected value for its id; each "texts" entry is
shown as text; each "attrs" pair is the value of some attribute.
"""

import json
import re
import sys
from html.parser import HTMLParser

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}
URL_ATTRS = {"href", "src", "action", "formaction", "hx-get", "hx-post", "sse-connect", "poster"}
SCHEME = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*):")


def url_ok(value):
    seen = "".join(c for c in value.strip("".join(chr(i) for i in range(0x21))) if c not in "\t\n\r")
    m = SCHEME.match(seen)
    if not m:
        return ":" not in seen.split("/")[0].split("?")[0].split("#")[0]
    return m.group(1).lower() in ("http", "https", "mailto")


class Checker(HTMLParser):
    def __init__(self, doc):
        super().__init__(convert_charrefs=True)
        self.doc = doc
        self.problems = []
        self.stack = []
        self.text = []
        self.attr_values = set()
        self.json = {}
        self.script = None  # the attributes of the open script element
        self.script_data = []
        self.scripts = []

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            value = value or ""
            self.attr_values.add((name, value))
            if name.startswith("on") or name in ("style", "srcdoc"):
                self.problems.append(f"<{tag}> has attribute {name}={value!r}")
            if name in URL_ATTRS and not url_ok(value):
                self.problems.append(f"<{tag}> {name}={value!r} is not a safe address")
            if tag == "meta" and name == "content" and "url=" in value.lower():
                target = value[value.lower().index("url=") + 4:]
                if not url_ok(target):
                    self.problems.append(f"refresh to {target!r} is not a safe address")
        if tag == "script":
            self.script = dict(attrs)
            self.script_data = []
        if tag not in VOID:
            self.stack.append(tag)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID and self.stack and self.stack[-1] == tag:
            self.stack.pop()

    def handle_endtag(self, tag):
        if not self.stack or self.stack[-1] != tag:
            self.problems.append(f"</{tag}> closes {self.stack[-1] if self.stack else 'nothing'}")
            if tag in self.stack:
                while self.stack and self.stack.pop() != tag:
                    pass
            return
        self.stack.pop()
        if tag == "script":
            self.end_script()

    def end_script(self):
        attrs, content = self.script or {}, "".join(self.script_data)
        self.script = None
        if "src" in attrs:
            self.scripts.append(attrs["src"])
            if attrs["src"] not in self.doc.get("scripts", []):
                self.problems.append(f"unexpected script src {attrs['src']!r}")
            if content.strip():
                self.problems.append("a script with src has content")
            return
        if attrs.get("type") != "application/json":
            self.problems.append(f"inline script {content[:60]!r}")
            return
        try:
            self.json[attrs.get("id", "")] = json.loads(content)
        except ValueError as e:
            self.problems.append(f"script JSON does not parse: {e}")

    def handle_data(self, data):
        if self.script is not None:
            self.script_data.append(data)
        else:
            self.text.append(data)

    def handle_comment(self, data):
        self.text.append("")  # comments show nothing


def check(doc):
    with open(doc["file"], "rb") as f:
        raw = f.read()
    try:
        source = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        return [f"not valid UTF-8: {e}"]
    c = Checker(doc)
    c.feed(source)
    c.close()
    problems = c.problems
    if c.stack:
        problems.append(f"left open: {c.stack}")
    shown = "".join(c.text)
    for t in doc.get("texts", []):
        if t not in shown:
            problems.append(f"text {t!r} is not shown")
    for name, value in doc.get("attrs", []):
        if (name, value) not in c.attr_values:
            problems.append(f"no attribute {name}={value!r}")
    for key, want in doc.get("json", {}).items():
        if key not in c.json:
            problems.append(f"no JSON script {key!r}")
        elif c.json[key] != want:
            problems.append(f"JSON script {key!r} is {c.json[key]!r}, want {want!r}")
    return problems


def main():
    with open(sys.argv[1]) as f:
        docs = json.load(f)
    for doc in docs:
        for p in check(doc):
            print(f"{doc['file']}: {p}")


if __name__ == "__main__":
    main()
