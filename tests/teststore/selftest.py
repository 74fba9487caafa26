#!/usr/bin/env python3
"""Checks of the test store itself: start-up on a free port, the admin API,
escaped path segments and the fixtures. Standard library only."""

import json
import os
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


class TestStore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "teststore.py")],
                                    stdout=subprocess.PIPE, text=True)
        cls.base = f"http://127.0.0.1:{int(cls.proc.stdout.readline())}"

    @classmethod
    def tearDownClass(cls):
        cls.proc.kill()
        cls.proc.wait()
        cls.proc.stdout.close()

    def call(self, method, path, body=None, token=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if body is not None:
            req.add_header("Content-Type", "application/json")
        if token:
            req.add_header("Authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(req, timeout=10) as resp:
                return resp.status, resp.read(), resp.headers
        except urllib.error.HTTPError as e:
            return e.code, e.read(), e.headers

    def setUp(self):
        self.call("POST", "/_admin/reset", {})
        self.call("POST", "/_admin/user", {"token": "t", "user": {"email": "a@example.com", "login": "a"}})

    def test_reference_is_one_escaped_segment(self):
        self.call("POST", "/_admin/agent", {"agent_id": "x1", "owner": "a", "slug": "echo"})
        status, body, _ = self.call("GET", "/v1/agents/a%2Fecho/releases", token="t")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["count"], 1)
        status, _, _ = self.call("GET", "/v1/agents/a/echo/releases", token="t")
        self.assertEqual(status, 404)
        status, body, _ = self.call("GET", "/v1/store/resolve?ref=A%2FEcho")
        self.assertEqual(json.loads(body)["agent_id"], "x1")

    def test_visibility_and_sharing(self):
        self.call("POST", "/_admin/agent", {"agent_id": "s1", "owner": "b", "slug": "secret",
                                            "visibility": "shared", "shared_with": ["A@Example.com"],
                                            "owner_email": "b@example.com"})
        self.assertEqual(self.call("GET", "/v1/store/agents/s1")[0], 404)
        self.assertEqual(self.call("GET", "/v1/store/agents/s1", token="t")[0], 200)
        status, body, _ = self.call("GET", "/v1/me/shared", token="t")
        shared = json.loads(body)
        self.assertEqual(shared["count"], 1)
        self.assertEqual(shared["agents"][0]["owner_email"], "b@example.com")
        status, body, headers = self.call("GET", "/v1/store/agents/s1/bundle", token="t")
        self.assertEqual(status, 200)
        self.assertEqual(len(headers["X-Bundle-SHA256"]), 64)

    def test_fixtures_and_request_log(self):
        self.call("POST", "/_admin/fixture", {"path": "/v1/me", "status": 500, "body": {"error": "x"}, "times": 1})
        self.assertEqual(self.call("GET", "/v1/me", token="t")[0], 500)
        self.assertEqual(self.call("GET", "/v1/me", token="t")[0], 200)
        self.assertEqual(self.call("GET", "/v1/me")[0], 401)
        _, body, _ = self.call("POST", "/_admin/requests", {})
        log = json.loads(body)
        self.assertEqual([r["target"] for r in log], ["/v1/me"] * 3)
        self.assertEqual(log[0]["headers"]["authorization"], "Bearer t")
        self.assertNotIn("authorization", log[2]["headers"])

    def test_sync_record_versions_and_conflicts(self):
        self.call("POST", "/_admin/user", {"token": "t2", "user": {"email": "a@example.com", "login": "a"}})
        self.call("POST", "/_admin/user", {"token": "u", "user": {"email": "b@example.com", "login": "b"}})
        body = {"salt": "c2FsdA==", "nonce": "bm9uY2U=", "ciphertext": "Y3Q=", "base_version": 0}
        self.assertEqual(self.call("GET", "/v1/sync/vault")[0], 401)
        self.assertEqual(self.call("GET", "/v1/sync/vault", token="t")[0], 404)
        status, reply, _ = self.call("PUT", "/v1/sync/vault", body, token="t")
        self.assertEqual((status, json.loads(reply)), (200, {"version": 1}))
        # The same account under another token sees it; another account does not.
        status, reply, _ = self.call("GET", "/v1/sync/vault", token="t2")
        rec = json.loads(reply)
        self.assertEqual(list(rec), ["version", "salt", "nonce", "ciphertext", "updated_at"])
        self.assertEqual((rec["version"], rec["ciphertext"]), (1, "Y3Q="))
        self.assertEqual(self.call("GET", "/v1/sync/vault", token="u")[0], 404)
        # A stale base version is a conflict with an error text; the record stays.
        status, reply, _ = self.call("PUT", "/v1/sync/vault", body, token="t2")
        self.assertEqual(status, 409)
        self.assertIn("error", json.loads(reply))
        status, reply, _ = self.call("PUT", "/v1/sync/vault", dict(body, base_version=1), token="t2")
        self.assertEqual(json.loads(reply), {"version": 2})
        for bad in ({"salt": "not base64!"}, {"nonce": ""}, {"base_version": "2"}, {"base_version": True}):
            self.assertEqual(self.call("PUT", "/v1/sync/vault", {**body, "base_version": 2, **bad}, token="t")[0], 400)
        # Deleted and made again, the record never repeats a version.
        self.assertEqual(self.call("DELETE", "/v1/sync/vault", token="t")[0], 204)
        self.assertEqual(self.call("DELETE", "/v1/sync/vault", token="t")[0], 404)
        status, reply, _ = self.call("PUT", "/v1/sync/vault", body, token="t")
        self.assertEqual(json.loads(reply), {"version": 3})
        _, reply, _ = self.call("POST", "/_admin/sync", {})
        held = json.loads(reply)
        self.assertEqual({acct: {n: r["version"] for n, r in recs.items()} for acct, recs in held.items()},
                         {"a@example.com": {"vault": 3}})


if __name__ == "__main__":
    unittest.main()
