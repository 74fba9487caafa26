"""Credential sync in a running `orvel console` while `orvel login` changes
the account beside it: sync belongs to the account that turned it on."""

import json
import os
import unittest
import urllib.parse

from harness import StoreTestCase
from test_console import Console

FORM = {"Content-Type": "application/x-www-form-urlencoded"}
WHY = "sync was turned on for alice@example.com; sign in as it, or turn sync on for this account"


class ConsoleSyncAccountsTest(StoreTestCase):
    def setUp(self):
        super().setUp()
        self.add_user("tok-alice", user_id="u-alice", email="alice@example.com", login="alice")
        self.add_user("tok-bob", user_id="u-bob", email="bob@example.com", login="bob")

    def login(self, token):
        rc, out, err = self.orvel("login", "--token", token)
        self.assertEqual(rc, 0, err)
        return out

    def post(self, c, path, form=None):
        """A form post; the flash texts of the page it leads back to."""
        status, headers, _ = c.request("POST", path, FORM, urllib.parse.urlencode(form or {}))
        self.assertEqual(status, 303, headers)
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(headers["Location"]).query)
        return q.get("flash", [""])[0], q.get("flasherr", [""])[0]

    def records(self):
        return self.store.admin("/_admin/sync", {})

    def sync_requests(self):
        return [r for r in self.requests("/v1/sync/")]

    def vault_labels(self):
        with open(os.path.join(self.home, "vault.json")) as f:
            return sorted(e["label"] for e in json.load(f)["entries"])

    def test_another_account_signed_in_with_orvel_login_syncs_nothing(self):
        self.login("tok-alice")
        c = Console(self, "console", "--listen", "127.0.0.1:0")
        self.addCleanup(lambda: c.proc.poll() is None and c.proc.kill())
        status, headers, _ = c.request("POST", "/vault", FORM, urllib.parse.urlencode(
            {"label": "OPENAI_API_KEY", "provider": "openai", "value": "sk-proj-aaaaaaaaaaaa"}))
        self.assertEqual(status, 303, headers)
        ok, err = self.post(c, "/settings/sync/enable",
                            {"passphrase": "correct horse battery", "passphrase_confirm": "correct horse battery"})
        self.assertEqual((ok, err), ("sync is on \u2014 in sync", ""))
        alices = self.records()["u-alice"]
        with open(os.path.join(self.home, "sync.json")) as f:
            state = json.load(f)
        self.assertEqual(list(state)[:2], ["enabled", "account"])
        self.assertEqual(state["account"], {"api_base_url": self.store.url, "email": "alice@example.com"})

        # Bob signs in from the command line while the console runs: no
        # sync call reaches the store.
        self.login("tok-bob")
        asked = len(self.sync_requests())
        _, _, page = c.request("GET", "/settings")
        self.assertIn(WHY, page)
        self.assertEqual(self.post(c, "/settings/sync/now"), ("", WHY))
        self.assertEqual(len(self.sync_requests()), asked)
        self.assertNotIn("u-bob", self.records())
        self.assertEqual(self.records()["u-alice"], alices)
        self.assertEqual(self.post(c, "/settings/sync/delete"), ("", WHY))
        self.assertEqual(self.records()["u-alice"], alices)
        self.assertEqual(self.vault_labels(), ["OPENAI_API_KEY"])

        # Alice again: syncs as before.
        self.login("tok-alice")
        _, _, page = c.request("GET", "/settings")
        self.assertNotIn("sign in as it", page)
        self.assertEqual(self.post(c, "/settings/sync/now"), ("synced \u2014 in sync", ""))
        self.assertGreater(len(self.sync_requests()), asked)

        # Bob turns sync on for himself: his own copy.
        self.login("tok-bob")
        ok, err = self.post(c, "/settings/sync/enable",
                            {"passphrase": "bobs own passphrase", "passphrase_confirm": "bobs own passphrase"})
        self.assertEqual((ok, err), ("sync is on \u2014 in sync", ""))
        self.assertIn("u-bob", self.records())
        self.assertEqual(self.records()["u-alice"], alices)
        _, _, page = c.request("GET", "/settings")
        self.assertIn('action="/settings/sync/now"', page)

    def test_the_same_store_typed_otherwise_is_the_same_account(self):
        # Signed in at the store's address in capitals, with the scheme's
        # port written out, then again as usual: still Alice's sync.
        del self.env["QEL_API_URL"]
        url = urllib.parse.urlsplit(self.store.url)
        typed = "HTTP://%s:%d/" % (url.hostname.upper(), url.port)
        self.login_at(typed, "tok-alice")
        c = Console(self, "console", "--listen", "127.0.0.1:0")
        self.addCleanup(lambda: c.proc.poll() is None and c.proc.kill())
        status, headers, _ = c.request("POST", "/vault", FORM, urllib.parse.urlencode(
            {"label": "OPENAI_API_KEY", "provider": "openai", "value": "sk-proj-aaaaaaaaaaaa"}))
        self.assertEqual(status, 303, headers)
        ok, err = self.post(c, "/settings/sync/enable",
                            {"passphrase": "correct horse battery", "passphrase_confirm": "correct horse battery"})
        self.assertEqual((ok, err), ("sync is on \u2014 in sync", ""))
        self.login_at(self.store.url, "tok-alice")
        _, _, page = c.request("GET", "/settings")
        self.assertNotIn("sign in as it", page)
        self.assertEqual(self.post(c, "/settings/sync/now"), ("synced \u2014 in sync", ""))

    def login_at(self, url, token):
        rc, _, err = self.orvel("login", "--url", url, "--token", token)
        self.assertEqual(rc, 0, err)

    def test_an_earlier_state_without_an_account_keeps_working(self):
        self.login("tok-alice")
        c = Console(self, "console", "--listen", "127.0.0.1:0")
        self.addCleanup(lambda: c.proc.poll() is None and c.proc.kill())
        status, headers, _ = c.request("POST", "/vault", FORM, urllib.parse.urlencode(
            {"label": "OPENAI_API_KEY", "provider": "openai", "value": "sk-proj-aaaaaaaaaaaa"}))
        self.assertEqual(status, 303, headers)
        ok, err = self.post(c, "/settings/sync/enable",
                            {"passphrase": "correct horse battery", "passphrase_confirm": "correct horse battery"})
        self.assertEqual(err, "")
        # sync.json as an earlier version wrote it.
        path = os.path.join(self.home, "sync.json")
        with open(path) as f:
            state = json.load(f)
        del state["account"]
        with open(path, "w") as f:
            f.write(json.dumps(state, indent=2) + "\n")
        _, _, page = c.request("GET", "/settings")
        self.assertIn('action="/settings/sync/now"', page)
        self.assertEqual(self.post(c, "/settings/sync/now"), ("synced \u2014 in sync", ""))
        with open(path) as f:
            self.assertEqual(json.load(f)["account"], {"api_base_url": self.store.url, "email": "alice@example.com"})
        self.login("tok-bob")
        self.assertEqual(self.post(c, "/settings/sync/now"), ("", WHY))


if __name__ == "__main__":
    unittest.main()
