#!/usr/bin/env python3
"""Fails when a source reads or writes addresses outside their owner.

Reading an IP address, telling a loopback host, splitting "host:port" and
the reason phrases of HTTP have one owner, src/base/net.{h,cc}; every other
package calls it and keeps only its policy. The C library's address
parsers and resolvers (inet_pton, inet_ntop, inet_aton, getaddrinfo and
their kin, the IN6_IS_ADDR_* tests) may therefore appear only there and in
the platform layer (src/platform), where a socket interface hands over raw
addresses. Comments are not read.

Usage: scripts/check_net_rules.py [source root]   (default: src)
"""
import pathlib
import re
import sys

FORBIDDEN = re.compile(
    r"\b(inet_pton|inet_ntop|inet_aton|inet_addr|inet_ntoa|inet_network|inet_makeaddr|"
    r"getaddrinfo|getnameinfo|freeaddrinfo|gethostbyname2?|gethostbyaddr|gethostbyname_r|"
    r"IN6_IS_ADDR_\w+)\b"
)
OWNER = ("base/net.cc", "base/net.h")
PLATFORM = "platform"
COMMENT = re.compile(r"//.*?$|/\*.*?\*/", re.S | re.M)
STRING = re.compile(r'"(?:\\.|[^"\\\n])*"')


def allowed(rel: pathlib.PurePosixPath) -> bool:
    return rel.as_posix() in OWNER or rel.parts[0] == PLATFORM


def code_of(text: str) -> str:
    """The text with comments and string literals blanked, lines kept."""
    text = STRING.sub(lambda m: '"' + " " * (len(m.group(0)) - 2) + '"', text)
    return COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    if not root.is_dir():
        print(f"check_net_rules: {root} is not a folder", file=sys.stderr)
        return 2
    faults = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".cc", ".h") or not path.is_file():
            continue
        rel = pathlib.PurePosixPath(path.relative_to(root).as_posix())
        if allowed(rel):
            continue
        code = code_of(path.read_text(encoding="utf-8", errors="replace"))
        for n, line in enumerate(code.splitlines(), 1):
            for m in FORBIDDEN.finditer(line):
                faults.append(f"{root / rel}:{n}: {m.group(1)} outside base/net: use base::ParseIP, "
                              "base::SplitHostPort, base::IsLoopbackHost or base::SocketIPText")
    for f in faults:
        print(f, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
