"""orvel login, logout and whoami against the local store."""

import json
import os
import socket
import stat
import unittest
import urllib.request

from harness import StoreTestCase, snapshot

HINT = "To build and share agents, link your GitHub account at {}/account.\nEverything else works without it.\n"
REFUSED = "qel: the server refused this (sign in again with `orvel login` if your session has ended)"


class LoginTest(StoreTestCase):
    def code_mail(self, email):
        return (f"If {email} can receive mail, a 6-digit code is on its way. "
                "It works once and expires in 10 minutes.\n")

    def auth_bodies(self):
        return [(r["path"], json.loads(r["body"])) for r in self.requests("/v1/auth/")]

    def arm_code(self, email):
        """Asks the store for a code, as an earlier login would have."""
        req = urllib.request.Request(self.store.url + "/v1/auth/email/start", method="POST",
                                     data=json.dumps({"email": email}).encode(),
                                     headers={"Content-Type": "application/json"})
        urllib.request.urlopen(req, timeout=10).read()

    def test_code_sign_in_through_both_prompts(self):
        self.store.admin("/_admin/email_code", {"code": "123456"})
        rc, out, err = self.orvel("login", stdin="Me@Example.com\n 123 456 \n")
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "Email: " + self.code_mail("Me@Example.com") + "Code: ")
        self.assertEqual(out, f"Signed in to {self.store.url} as me@example.com.\n" + HINT.format(self.store.url))
        cfg = self.read_config()
        self.assertEqual(set(cfg), {"api_base_url", "token", "email"})
        self.assertEqual((cfg["api_base_url"], cfg["email"]), (self.store.url, "me@example.com"))
        self.assertTrue(cfg["token"].startswith("tok_"))
        self.assertEqual(stat.S_IMODE(os.stat(self.config_path).st_mode), 0o600)
        self.assertEqual(self.auth_bodies(), [
            ("/v1/auth/email/start", {"email": "Me@Example.com"}),
            ("/v1/auth/email/verify", {"email": "Me@Example.com", "code": "123456",
                                       "device_name": socket.gethostname().strip() + " (cli)"}),
        ])
        # The saved sign-in is what whoami uses.
        rc, out, err = self.orvel("whoami")
        self.assertEqual(rc, 0, err)
        self.assertIn("Email:      me@example.com\nGitHub:     me\n", out)

    def test_code_sign_in_with_flags_and_variables(self):
        # --email and --code: nothing is asked and no new code is requested.
        self.arm_code("me@example.com")
        rc, out, err = self.orvel("login", "--email", "me@example.com", "--code", "424 242", stdin="")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, f"Signed in to {self.store.url} as me@example.com.\n" + HINT.format(self.store.url))
        self.assertEqual([p for p, _ in self.auth_bodies()], ["/v1/auth/email/start", "/v1/auth/email/verify"])

        # --email alone (here QEL_EMAIL) requests a code and asks for it.
        rc, out, err = self.orvel("login", stdin="424242\n", env={"QEL_EMAIL": " you@example.com "})
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, self.code_mail("you@example.com") + "Code: ")
        self.assertEqual(self.read_config()["email"], "you@example.com")

        # The account's e-mail as the store returned it is shown, lower-cased
        # when saved; a developer gets no GitHub hint.
        self.store.admin("/_admin/fixture", {"method": "POST", "path": "/v1/auth/email/verify",
                                             "body": {"token": "tok_fx", "user": {"email": " Dev@Example.COM",
                                                                                  "developer": True}}})
        rc, out, err = self.orvel("login", "--url", self.store.url + "//", "--email=dev@example.com", "--code=1",
                                  env={"QEL_API_URL": "http://127.0.0.1:9"})
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, f"Signed in to {self.store.url} as  Dev@Example.COM.\n")
        self.assertEqual(self.read_config(),
                         {"api_base_url": self.store.url, "token": "tok_fx", "email": "dev@example.com"})

    def test_token_sign_in(self):
        self.add_user("tok_dev", email="Dev@Example.com", login="dev", developer=True)
        self.add_user("tok_gh", login="dev2", github_login="octo")
        self.add_user("tok_login", login="plain")
        cases = [
            (["login", "--token", " tok_dev "], {}, "tok_dev", "dev@example.com",
             "Logged in to {} as Dev@Example.com.\n"),
            (["login"], {"QEL_TOKEN": "tok_gh"}, "tok_gh", None, "Logged in to {} as octo.\n" + HINT),
            (["--token", "tok_login", "login"], {}, "tok_login", None, "Logged in to {} as plain.\n" + HINT),
        ]
        for args, env, token, email, want in cases:
            rc, out, err = self.orvel(*args, stdin="", env=env)
            self.assertEqual((rc, err), (0, ""), args)
            self.assertEqual(out, want.format(self.store.url, self.store.url), args)
            cfg = self.read_config()
            self.assertEqual((cfg["api_base_url"], cfg["token"], cfg.get("email")), (self.store.url, token, email))
        self.assertEqual(self.requests("/v1/auth/"), [])

    def test_failed_sign_ins_leave_the_saved_one(self):
        self.add_user("tok_old", email="old@example.com")
        self.save_sign_in("tok_old", "old@example.com")
        before = snapshot(self.tmp)
        url = self.store.url
        cases = [
            ([], "", "Email: Error: no email provided\n"),
            ([], "  \n", "Email: Error: no email provided\n"),
            ([], "me@example.com\n", "Email: " + self.code_mail("me@example.com") + "Code: Error: no code provided\n"),
            ([], "me@example.com\n000000\n",
             "Email: " + self.code_mail("me@example.com") + "Code: Error: invalid or expired code\n"),
            (["--email", "new@example.com", "--code", "424242"], "", "Error: invalid or expired code\n"),
            (["--token", "nope"], "", f"Error: {REFUSED}: unauthorized\n"),
        ]
        for args, stdin, want in cases:
            rc, out, err = self.orvel("login", *args, stdin=stdin)
            self.assertEqual((rc, out, err), (1, "", want), (args, stdin))
            self.assertEqual(snapshot(self.tmp), before, (args, stdin))

        # The store refuses to send a code: its words, or the error itself.
        self.store.admin("/_admin/fixture", {"method": "POST", "path": "/v1/auth/email/start", "status": 429,
                                             "body": {"error": "too many codes; wait a minute"}, "times": 1})
        self.store.admin("/_admin/fixture", {"method": "POST", "path": "/v1/auth/email/start", "status": 502,
                                             "body": "bad gateway", "times": 1})
        for want in ["Error: too many codes; wait a minute\n",
                     "Error: qel: /v1/auth/email/start returned 502: bad gateway\n"]:
            rc, out, err = self.orvel("login", "--email", "me@example.com", stdin="")
            self.assertEqual((rc, out, err), (1, "", want))
        self.assertEqual(snapshot(self.tmp), before)
        self.assertEqual(url, self.read_config()["api_base_url"])


    def test_a_sign_in_keeps_a_damaged_config(self):
        # Each sign-in over a damaged config.json keeps it, byte for byte,
        # beside the new one: by token and by e-mail code.
        self.add_user("tok_new", email="new@example.com")
        self.store.admin("/_admin/email_code", {"code": "123456"})
        damaged = '{\n  "api_base_url": "https://my-own-store.example",\n  "token": "tok_typed_by_ha'
        for args, stdin in [(["--url", self.store.url, "--token", "tok_new"], ""),
                            (["--url", self.store.url, "--email", "new@example.com"], "123456\n")]:
            for name in os.listdir(self.home) if os.path.isdir(self.home) else []:
                os.remove(os.path.join(self.home, name))
            os.makedirs(self.home, mode=0o700, exist_ok=True)
            with open(self.config_path, "w") as f:
                f.write(damaged)
            rc, out, err = self.orvel("login", *args, stdin=stdin)
            self.assertEqual(rc, 0, (args, err))
            cfg = self.read_config()
            self.assertEqual((cfg["api_base_url"], cfg["email"]), (self.store.url, "new@example.com"), args)
            kept = [n for n in os.listdir(self.home) if n.startswith("config.json.damaged-")]
            self.assertEqual(len(kept), 1, (args, os.listdir(self.home)))
            self.assertRegex(kept[0], r"^config\.json\.damaged-\d{8}T\d{6}Z$")
            with open(os.path.join(self.home, kept[0])) as f:
                self.assertEqual(f.read(), damaged, args)


class WhoamiLogoutTest(StoreTestCase):
    def test_whoami_golden(self):
        self.add_user("qel_pat_0123456789wxyz", email="dev@example.com", login="dev", github_login="devgh",
                      developer=False, is_developer=True, can_list_publicly=True)
        self.save_sign_in("qel_pat_0123456789wxyz", "dev@example.com")
        rc, out, err = self.orvel("whoami")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out,
                         f"Store:      {self.store.url}\n"
                         "Token:      qel_pat_…wxyz\n"
                         "Email:      dev@example.com\n"
                         "GitHub:     devgh\n"
                         "Developer:  yes — you can publish agents\n"
                         "Public:     yes — you can list agents in the public store\n")

        # Neither developer nor public, no e-mail, no login; a short token.
        self.add_user("short", user_id="u9")
        rc, out, err = self.orvel("whoami", env={"QEL_TOKEN": "short"})
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out,
                         f"Store:      {self.store.url}\n"
                         "Token:      ****\n"
                         f"GitHub:     not linked — link it at {self.store.url}/account to build and share agents\n"
                         "Developer:  no — link GitHub to build and share agents\n")

    def test_whoami_refusals(self):
        rc, out, err = self.orvel("whoami")
        self.assertEqual((rc, out, err), (1, "", "Error: qel: not signed in (run `orvel login`)\n"))
        self.add_user("tok_a", email="a@example.com")
        self.save_sign_in("tok_a", "a@example.com", url="http://127.0.0.1:9/")
        before = snapshot(self.tmp)
        rc, out, err = self.orvel("whoami")
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, f"Error: refusing to send the token saved for http://127.0.0.1:9 to {self.store.url} "
                              "— pass --token (or set QEL_TOKEN) for that store\n")
        self.assertEqual(self.requests(), [])
        # The same token given explicitly is still the saved one; another passes.
        rc, out, err = self.orvel("--token", "tok_a", "whoami")
        self.assertEqual(rc, 1)
        self.assertIn("refusing to send the token saved for", err)
        self.add_user("tok_b", email="b@example.com")
        rc, out, err = self.orvel("whoami", env={"QEL_TOKEN": "tok_b"})
        self.assertEqual(rc, 0, err)
        self.assertIn("Email:      b@example.com\n", out)
        self.assertEqual(snapshot(self.tmp), before)

    def test_logout(self):
        # Not signed in: nothing to do, still the line, no file made.
        rc, out, err = self.orvel("logout")
        self.assertEqual((rc, out, err), (0, "Signed out.\n", ""))
        self.assertIsNone(self.read_config())
        # Signed in: the store address stays, token and e-mail go.
        self.save_sign_in("tok_a", "a@example.com")
        rc, out, err = self.orvel("logout")
        self.assertEqual((rc, out, err), (0, "Signed out.\n", ""))
        self.assertEqual(self.read_config(), {"api_base_url": self.store.url, "token": ""})
        rc, out, err = self.orvel("whoami")
        self.assertEqual((rc, err), (1, "Error: qel: not signed in (run `orvel login`)\n"))
        # No saved address: the file goes.
        self.save_sign_in("tok_a", url="")
        rc, out, err = self.orvel("logout")
        self.assertEqual((rc, out), (0, "Signed out.\n"))
        self.assertIsNone(self.read_config())
        self.assertEqual(self.requests(), [])


if __name__ == "__main__":
    unittest.main()
