#!/usr/bin/env python3
"""The network-rule check on small trees: what it lets through and what it
stops, with the file and line it names."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parent / "check_net_rules.py"


class CheckNetRules(unittest.TestCase):
    def tree(self, files: dict) -> pathlib.Path:
        root = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory())) / "src"
        base = {
            "base/net.cc": "#include <arpa/inet.h>\nint f(const char* s, void* a) { return inet_pton(2, s, a); }\n",
            "platform/peer.cc": "bool m(const in6_addr* a) { return IN6_IS_ADDR_V4MAPPED(a); }\n",
            "httpserver/server.cc": (
                "// The old code called inet_pton( here; the owner does now.\n"
                '/* getaddrinfo( would resolve */ const char* kText = "inet_ntop(";\n'
                "auto ip = base::ParseIP(host);\n"
            ),
        }
        base.update(files)
        for name, text in base.items():
            p = root / name
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_text(text, encoding="utf-8")
        return root

    def run_check(self, root: pathlib.Path) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True, timeout=60)

    def test_owner_platform_comments_and_strings_pass(self):
        r = self.run_check(self.tree({}))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")

    def test_planted_uses_fail_with_their_place(self):
        cases = {
            "qelconsole/core/guard.cc": ("x;\nif (inet_pton(AF_INET, t, &a) == 1) {}\n", 2, "inet_pton"),
            "security/egress/ip.cc": ("inet_aton(s.c_str(), &a);\n", 1, "inet_aton"),
            "httpclient/dns.h": ("int r = ::getaddrinfo(h, nullptr, &hints, &res);\n", 1, "getaddrinfo"),
            "httpserver/module/engine_module.cc": ("\n\ninet_ntop (AF_INET6, a, t, n);\n", 3, "inet_ntop"),
            "platform_copy/x.cc": ("bool l = IN6_IS_ADDR_LOOPBACK(&v6);\n", 1, "IN6_IS_ADDR_LOOPBACK"),
            "base/net_helpers.cc": ("inet_addr(s);\n", 1, "inet_addr"),
        }
        for name, (text, line, word) in cases.items():
            with self.subTest(name):
                root = self.tree({name: text})
                r = self.run_check(root)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(f"{root / name}:{line}: {word} outside base/net", r.stderr)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)

    def test_missing_root_is_an_error_not_a_pass(self):
        r = self.run_check(pathlib.Path(tempfile.gettempdir()) / "no-such-source-root-for-check")
        self.assertEqual(r.returncode, 2)


if __name__ == "__main__":
    unittest.main()
