#!/usr/bin/env python3
"""A local stand-in for the orvel store, for tests.

It speaks the store's JSON API under /v1/ on 127.0.0.1 only: e-mail sign-in,
the account, search, resolve, agent records and bundles, publishing,
releases, grants, visibility, the agents shared with the signed-in user, the
web hand-off link and the sealed credential copies under /v1/sync/. Tests
drive it through a small admin API under /_admin/ and read back every
request it received.

Start:  python3 teststore.py [--port N]
        The first line on standard output is the port it listens on (0, the
        default, picks a free one). It runs until killed or until
        POST /_admin/shutdown.

Admin API (JSON bodies, JSON replies):
  POST /_admin/reset                 forget users, agents, fixtures, requests
  POST /_admin/user                  {"token", "user": {Me fields}}
  POST /_admin/agent                 an agent record (see add_agent below)
  POST /_admin/fixture               a canned reply (see Fixture below)
  POST /_admin/email_code            {"code"}: the code EmailVerify accepts
  GET  /_admin/requests              every request received, in order
  GET  /_admin/agents                the agents as held (bundles left out)
  POST /_admin/sync                  every sync record: {account: {name: record}}
  POST /_admin/sync/put              {"account", "name", "record"}: plant a
                                     record as it is (no version check)
  POST /_admin/shutdown              stop serving

Paths are split on "/" in their escaped form and each segment is decoded
afterwards, so "owner%2Fname" is one segment and "owner/name" is two: a
client that does not escape a reference gets 404, as from the real store.

Sync records (/v1/sync/{name}, token required) belong to the signed-in
account (its "user_id", else its e-mail). GET answers the record
{"version", "salt", "nonce", "ciphertext", "updated_at"} or 404. PUT takes
{"salt", "nonce", "ciphertext", "base_version"}: the three Base64 texts
(standard, padded) must decode, and base_version must equal the current
record's version (0 when there is none), else 409 with an error text; the
stored record gets a new version, one above the highest this account has
ever had, so a deleted and re-created record never repeats a version.
DELETE removes the record (404 when there is none) and answers 204.
"""

import argparse
import base64
import datetime
import gzip
import hashlib
import io
import json
import secrets
import sys
import tarfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Agent fields as the store writes them, in order.
AGENT_KEYS = [
    "agent_id", "ref", "owner", "slug", "description", "category", "status",
    "visibility", "version", "release_seq", "bundle_size", "downloads",
    "inputs_schema", "outputs_schema",
]

ME_KEYS = [
    "user_id", "email", "login", "github_login", "name", "developer", "stars",
    "is_developer", "can_list_publicly",
]

MAX_GRANTS = 25


def now_rfc3339():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def pack_files(files):
    """A bundle of the given files: GNU tar, names sorted, gzip with no name
    or time."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name in sorted(files):
            data = files[name].encode("utf-8") if isinstance(files[name], str) else files[name]
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o600
            info.mtime = 0
            tar.addfile(info, io.BytesIO(data))
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", filename="", mtime=0) as gz:
        gz.write(raw.getvalue())
    return out.getvalue()


def pack_entries(entries):
    """A bundle of arbitrary tar entries, for hostile-bundle tests: each
    {"name", "data", "type": "file"|"dir"|"symlink"|"hardlink", "linkname"}."""
    raw = io.BytesIO()
    kinds = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE}
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for e in entries:
            data = e.get("data", "").encode("utf-8")
            info = tarfile.TarInfo(e["name"])
            info.type = kinds[e.get("type", "file")]
            info.linkname = e.get("linkname", "")
            info.mode = 0o600
            info.mtime = 0
            if info.type == tarfile.REGTYPE:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
            else:
                tar.addfile(info)
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", filename="", mtime=0) as gz:
        gz.write(raw.getvalue())
    return out.getvalue()


class Fixture:
    """A canned reply for one request.

    Keys of the admin JSON:
      method        the request method to match (default "GET"; "*" any)
      path          the raw request target to match exactly, query included
      path_prefix   or: a prefix of the raw target
      status        reply status (default 200, or 302 with "redirect")
      headers       {name: value} added to the reply
      body          reply body text; a JSON value other than a string is
                    sent as compact JSON with Content-Type application/json
      body_b64      or: reply body bytes in Base64
      body_fill     or: {"byte": "x", "size": N}, N copies of one byte
      short_by      declare a Content-Length this many bytes larger than
                    the body, send the body, then close the connection
      redirect      a Location value; the status defaults to 302
      times         how many requests it answers (default: every one)
      delay_ms      wait this long before answering
    """

    def __init__(self, spec):
        self.method = spec.get("method", "GET")
        self.path = spec.get("path")
        self.path_prefix = spec.get("path_prefix")
        self.redirect = spec.get("redirect")
        self.status = int(spec.get("status", 302 if self.redirect else 200))
        self.headers = dict(spec.get("headers", {}))
        self.content_type = None
        if "body_b64" in spec:
            self.body = base64.b64decode(spec["body_b64"])
        elif "body_fill" in spec:
            fill = spec["body_fill"]
            self.body = fill.get("byte", "x").encode("latin-1") * int(fill["size"])
        elif "body" in spec:
            body = spec["body"]
            if isinstance(body, str):
                self.body = body.encode("utf-8")
            else:
                self.body = json.dumps(body, separators=(",", ":")).encode("utf-8")
                self.content_type = "application/json"
        else:
            self.body = b""
        self.short_by = int(spec.get("short_by", 0))
        self.times = spec.get("times")
        self.delay_ms = int(spec.get("delay_ms", 0))

    def matches(self, method, target):
        if self.method != "*" and self.method != method:
            return False
        if self.times is not None and self.times <= 0:
            return False
        if self.path is not None:
            return target == self.path
        if self.path_prefix is not None:
            return target.startswith(self.path_prefix)
        return False


class Store:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.users = {}        # token -> Me record
        self.agents = {}       # agent_id -> agent dict (with private keys)
        self.fixtures = []
        self.requests = []
        self.email_code = "424242"
        self.pending = {}      # e-mail -> code
        self.sync = {}         # account -> {name -> record}
        self.sync_versions = {}  # account -> highest version it has had

    # --- agents -----------------------------------------------------------

    def add_agent(self, spec):
        """Adds or replaces an agent. Keys: every Agent key (ref is made
        from owner and slug when absent), "owner_email", "owner_login",
        "shared_with" (e-mails), "files" ({name: text}, packed into the
        bundle), "tar_entries" (see pack_entries) or "bundle_b64",
        "declared_sha256" (the X-Bundle-SHA256
        header; default the real digest, null to send none), and
        "no_bundle" (no downloadable release)."""
        a = {k: spec[k] for k in AGENT_KEYS if k in spec}
        a.setdefault("agent_id", "ag_" + secrets.token_hex(6))
        a.setdefault("owner", "")
        a.setdefault("slug", "")
        a.setdefault("ref", f"{a['owner']}/{a['slug']}")
        a.setdefault("visibility", "public")
        a.setdefault("status", "published")
        a.setdefault("version", "1.0.0")
        a.setdefault("release_seq", 1)
        a.setdefault("downloads", 0)
        private = {
            "owner_email": spec.get("owner_email", ""),
            "owner_login": spec.get("owner_login", a["owner"]),
            "shared_with": [e.strip().lower() for e in spec.get("shared_with", [])],
            "grants": {},
            "releases": [],
        }
        bundle = None
        if "bundle_b64" in spec:
            bundle = base64.b64decode(spec["bundle_b64"])
        elif "files" in spec:
            bundle = pack_files(spec["files"])
        elif "tar_entries" in spec:
            bundle = pack_entries(spec["tar_entries"])
        elif not spec.get("no_bundle"):
            bundle = pack_files({"main.py": "def run(inputs):\n    return {}\n"})
        private["bundle"] = bundle
        if bundle is not None:
            digest = hashlib.sha256(bundle).hexdigest()
            a.setdefault("bundle_size", len(bundle))
            private["declared_sha256"] = spec.get("declared_sha256", digest)
            private["releases"].append(self._release(a, bundle, digest))
        else:
            a.setdefault("bundle_size", 0)
            private["declared_sha256"] = None
        for email in private["shared_with"]:
            private["grants"][email] = {"email": email, "status": "active", "created_at": now_rfc3339()}
        a["_"] = private
        with self.lock:
            self.agents[a["agent_id"]] = a
        return public_agent(a)

    def _release(self, a, bundle, digest):
        return {
            "release_id": "rel_" + secrets.token_hex(6),
            "seq": a.get("release_seq", 1),
            "version": a.get("version", ""),
            "bundle_sha256": digest,
            "bundle_size": len(bundle),
            "live": True,
            "created_at": now_rfc3339(),
        }

    def can_see(self, a, user):
        if a["visibility"] == "public":
            return True
        if user is None:
            return False
        if user.get("login") and user.get("login") == a["owner"]:
            return True
        email = (user.get("email") or "").strip().lower()
        return a["visibility"] == "shared" and email != "" and email in a["_"]["shared_with"]

    def find_visible(self, ref, user):
        """By exact agent id, else by reference ignoring case."""
        with self.lock:
            agents = list(self.agents.values())
        for a in agents:
            if a["agent_id"] == ref and self.can_see(a, user):
                return a
        for a in agents:
            if a["ref"].lower() == ref.lower() and self.can_see(a, user):
                return a
        return None

    def find_owned(self, ref, user):
        with self.lock:
            agents = list(self.agents.values())
        for a in agents:
            if (a["agent_id"] == ref or a["ref"].lower() == ref.lower()) and a["owner"] == user.get("login"):
                return a
        return None


def public_agent(a):
    return {k: a[k] for k in AGENT_KEYS if k in a}


def shared_agent(a):
    rec = public_agent(a)
    rec["owner_email"] = a["_"]["owner_email"]
    rec["owner_login"] = a["_"]["owner_login"]
    return rec


class ApiError(Exception):
    def __init__(self, status, message=None):
        super().__init__(message)
        self.status = status
        self.message = message


STORE = Store()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "teststore/1"

    def log_message(self, fmt, *args):  # quiet
        pass

    # --- plumbing ---------------------------------------------------------

    def _read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def _send(self, status, body=b"", content_type=None, headers=None, short_by=0):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if status not in (204, 304) and not (100 <= status < 200):
            self.send_header("Content-Length", str(len(body) + short_by))
        if short_by:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)
        self.wfile.flush()

    def _json(self, status, value, headers=None):
        self._send(status, json.dumps(value, separators=(",", ":")).encode("utf-8"), "application/json", headers)

    def _handle(self):
        body = self._read_body()
        target = self.path
        raw_path, _, query = target.partition("?")
        rec = {
            "method": self.command,
            "target": target,
            "path": raw_path,
            "query": query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        if raw_path.startswith("/_admin/"):
            return self._admin(raw_path, body)
        with STORE.lock:
            STORE.requests.append(rec)
            fixture = next((f for f in STORE.fixtures if f.matches(self.command, target)), None)
            if fixture is not None and fixture.times is not None:
                fixture.times -= 1
        if fixture is not None:
            if fixture.delay_ms:
                time.sleep(fixture.delay_ms / 1000)
            headers = dict(fixture.headers)
            if fixture.redirect:
                headers["Location"] = fixture.redirect
            ctype = headers.pop("Content-Type", None) or fixture.content_type
            return self._send(fixture.status, fixture.body, ctype, headers, fixture.short_by)
        try:
            segments = [urllib.parse.unquote(s) for s in raw_path.split("/")[1:]]
            params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
            self._route(segments, params, body)
        except ApiError as e:
            if e.message is None:
                self._send(e.status)
            else:
                self._json(e.status, {"error": e.message})

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle
    do_DELETE = _handle
    do_HEAD = _handle

    # --- admin ------------------------------------------------------------

    def _admin(self, path, body):
        spec = json.loads(body) if body else {}
        if path == "/_admin/reset":
            with STORE.lock:
                STORE.reset()
            return self._json(200, {"ok": True})
        if path == "/_admin/user":
            with STORE.lock:
                STORE.users[spec["token"]] = {k: spec["user"].get(k) for k in ME_KEYS if k in spec["user"]}
            return self._json(200, {"ok": True})
        if path == "/_admin/agent":
            return self._json(200, STORE.add_agent(spec))
        if path == "/_admin/fixture":
            with STORE.lock:
                STORE.fixtures.append(Fixture(spec))
            return self._json(200, {"ok": True})
        if path == "/_admin/email_code":
            with STORE.lock:
                STORE.email_code = spec["code"]
            return self._json(200, {"ok": True})
        if path == "/_admin/requests":
            with STORE.lock:
                reqs = list(STORE.requests)
            return self._json(200, reqs)
        if path == "/_admin/agents":
            with STORE.lock:
                out = [dict(public_agent(a), **{k: v for k, v in a["_"].items() if k != "bundle"})
                       for a in STORE.agents.values()]
            return self._json(200, out)
        if path == "/_admin/sync":
            with STORE.lock:
                out = {acct: {name: dict(rec) for name, rec in recs.items()} for acct, recs in STORE.sync.items()}
            return self._json(200, out)
        if path == "/_admin/sync/put":
            with STORE.lock:
                STORE.sync.setdefault(spec["account"], {})[spec["name"]] = dict(spec["record"])
                version = spec["record"].get("version", 0)
                if isinstance(version, int) and version > STORE.sync_versions.get(spec["account"], 0):
                    STORE.sync_versions[spec["account"]] = version
            return self._json(200, {"ok": True})
        if path == "/_admin/shutdown":
            self._json(200, {"ok": True})
            threading.Thread(target=self.server.shutdown, daemon=True).start()
            return None
        return self._json(404, {"error": "no such admin call"})

    # --- the store API ----------------------------------------------------

    def _user(self, required):
        auth = self.headers.get("Authorization", "")
        user = None
        if auth.startswith("Bearer "):
            with STORE.lock:
                user = STORE.users.get(auth[len("Bearer "):])
        if required and user is None:
            raise ApiError(401, "unauthorized")
        return user

    def _json_body(self, body):
        if self.headers.get("Content-Type") != "application/json":
            raise ApiError(415, "expected application/json")
        try:
            value = json.loads(body)
        except ValueError:
            raise ApiError(400, "invalid JSON body")
        if not isinstance(value, dict):
            raise ApiError(400, "expected a JSON object")
        return value

    def _route(self, seg, params, body):
        m = self.command
        if m == "HEAD":
            m = "GET"
        if not seg or seg[0] != "v1":
            raise ApiError(404, "not found")
        s = seg[1:]
        if s == ["auth", "email", "start"] and m == "POST":
            req = self._json_body(body)
            email = str(req.get("email", "")).strip().lower()
            if not email:
                raise ApiError(400, "email is required")
            with STORE.lock:
                STORE.pending[email] = STORE.email_code
            return self._json(200, {"ok": True})
        if s == ["auth", "email", "verify"] and m == "POST":
            req = self._json_body(body)
            email = str(req.get("email", "")).strip().lower()
            with STORE.lock:
                expected = STORE.pending.get(email)
            if expected is None or req.get("code") != expected:
                raise ApiError(401, "invalid or expired code")
            token = "tok_" + secrets.token_hex(12)
            with STORE.lock:
                user = next((u for u in STORE.users.values() if u.get("email") == email), None)
                if user is None:
                    user = {"user_id": "u_" + secrets.token_hex(4), "email": email, "login": email.split("@")[0]}
                STORE.users[token] = user
                del STORE.pending[email]
            return self._json(200, {"token": token, "user": user})
        if s == ["auth", "handoff"] and m == "POST":
            self._user(True)
            req = self._json_body(body)
            nxt = urllib.parse.quote(str(req.get("next", "")), safe="")
            host = self.headers.get("Host", "127.0.0.1")
            return self._json(200, {"url": f"http://{host}/auth/handoff?code={secrets.token_hex(8)}&next={nxt}"})
        if s == ["me"] and m == "GET":
            return self._json(200, self._user(True))
        if s == ["me", "shared"] and m == "GET":
            user = self._user(True)
            email = (user.get("email") or "").strip().lower()
            with STORE.lock:
                agents = [shared_agent(a) for a in STORE.agents.values()
                          if a["visibility"] == "shared" and email in a["_"]["shared_with"]]
            return self._json(200, {"count": len(agents), "agents": agents})
        if len(s) == 2 and s[0] == "sync" and m in ("GET", "PUT", "DELETE"):
            return self._sync(m, self._user(True), s[1], body)
        if s == ["store", "agents"] and m == "GET":
            return self._search(params)
        if s == ["store", "resolve"] and m == "GET":
            user = self._user(False)
            ref = params.get("ref", "").strip()
            a = STORE.find_visible(ref, user) if ref else None
            if a is None:
                raise ApiError(404, "agent not found")
            return self._json(200, public_agent(a))
        if len(s) == 3 and s[:2] == ["store", "agents"] and m == "GET":
            user = self._user(False)
            with STORE.lock:
                a = STORE.agents.get(s[2])
            if a is None or not STORE.can_see(a, user):
                raise ApiError(404, "agent not found")
            return self._json(200, public_agent(a))
        if len(s) == 4 and s[:2] == ["store", "agents"] and s[3] == "bundle" and m == "GET":
            user = self._user(False)
            with STORE.lock:
                a = STORE.agents.get(s[2])
            if a is None or not STORE.can_see(a, user) or a["_"]["bundle"] is None:
                raise ApiError(404, "no downloadable release")
            with STORE.lock:
                a["downloads"] = a.get("downloads", 0) + 1
            headers = {}
            if a["_"]["declared_sha256"] is not None:
                headers["X-Bundle-SHA256"] = a["_"]["declared_sha256"]
            return self._send(200, a["_"]["bundle"], "application/gzip", headers)
        if s == ["agents", "push"] and m == "POST":
            return self._push(self._user(True), self._json_body(body))
        if s == ["agents"] and m == "GET":
            user = self._user(True)
            with STORE.lock:
                mine = [public_agent(a) for a in STORE.agents.values() if a["owner"] == user.get("login")]
            return self._json(200, {"count": len(mine), "agents": mine})
        if len(s) == 3 and s[0] == "agents":
            user = self._user(True)
            a = STORE.find_owned(s[1], user)
            if a is None:
                raise ApiError(404, "agent not found")
            if s[2] == "releases" and m == "GET":
                rels = a["_"]["releases"]
                return self._json(200, {"agent_id": a["agent_id"], "ref": a["ref"], "status": a["status"],
                                        "count": len(rels), "releases": rels})
            if s[2] == "grants" and m in ("GET", "PUT"):
                if m == "PUT":
                    self._update_grants(a, self._json_body(body))
                return self._json(200, self._grants(a))
            if s[2] == "visibility" and m == "POST":
                req = self._json_body(body)
                vis = req.get("visibility")
                if vis not in ("public", "shared", "private"):
                    raise ApiError(400, f"unknown visibility {vis!r}")
                with STORE.lock:
                    a["visibility"] = vis
                return self._json(200, public_agent(a))
        raise ApiError(404, "not found")

    def _search(self, params):
        q = params.get("q", "").lower()
        category = params.get("category", "")
        with STORE.lock:
            agents = [public_agent(a) for a in STORE.agents.values() if a["visibility"] == "public"]
        if q:
            agents = [a for a in agents if q in a["ref"].lower() or q in a.get("description", "").lower()]
        if category:
            agents = [a for a in agents if a.get("category") == category]
        if params.get("sort") == "downloads":
            agents.sort(key=lambda a: -a.get("downloads", 0))
        else:
            agents.sort(key=lambda a: a["ref"])
        count = len(agents)
        if params.get("limit"):
            try:
                limit = int(params["limit"])
            except ValueError:
                raise ApiError(400, "limit must be a number")
            agents = agents[:limit]
        return self._json(200, {"count": count, "agents": agents})

    def _push(self, user, req):
        name = str(req.get("name", "")).strip()
        if not name:
            raise ApiError(400, "name is required")
        if not isinstance(req.get("manifest"), dict):
            raise ApiError(400, "manifest must be an object")
        try:
            bundle = base64.b64decode(req.get("bundle_b64", ""), validate=True)
        except ValueError:
            raise ApiError(400, "bundle_b64 is not valid base64")
        digest = hashlib.sha256(bundle).hexdigest()
        if req.get("bundle_sha256") != digest:
            raise ApiError(400, "bundle_sha256 does not match the bundle")
        login = user.get("login") or ""
        existing = STORE.find_owned(f"{login}/{name}", user)
        version = req.get("version") or "0.0.0"
        if existing is None:
            a = STORE.add_agent({
                "owner": login, "slug": name, "description": req.get("description", ""),
                "category": req.get("category", ""), "visibility": "private", "version": version,
                "bundle_b64": base64.b64encode(bundle).decode(), "owner_email": user.get("email", ""),
                "inputs_schema": req["manifest"].get("inputs", {}),
                "outputs_schema": req["manifest"].get("outputs", {}),
            })
            with STORE.lock:
                a = STORE.agents[a["agent_id"]]
        else:
            a = existing
            with STORE.lock:
                a["release_seq"] = a.get("release_seq", 0) + 1
                a["version"] = version
                a["bundle_size"] = len(bundle)
                a["_"]["bundle"] = bundle
                a["_"]["declared_sha256"] = digest
                for r in a["_"]["releases"]:
                    r["live"] = False
                a["_"]["releases"].append(STORE._release(a, bundle, digest))
        rel = a["_"]["releases"][-1]
        host = self.headers.get("Host", "127.0.0.1")
        return self._json(200, {
            "agent_id": a["agent_id"], "ref": a["ref"], "name": a["slug"], "release_id": rel["release_id"],
            "seq": rel["seq"], "version": rel["version"], "status": "published", "visibility": a["visibility"],
            "live": True, "url": f"http://{host}/a/{a['ref']}", "store_url": f"http://{host}/store/{a['ref']}",
        })

    def _sync(self, method, user, name, body):
        account = user.get("user_id") or (user.get("email") or "").strip().lower()
        if method == "GET":
            with STORE.lock:
                rec = STORE.sync.get(account, {}).get(name)
            if rec is None:
                raise ApiError(404, "nothing synced yet")
            return self._json(200, rec)
        if method == "DELETE":
            with STORE.lock:
                if STORE.sync.get(account, {}).pop(name, None) is None:
                    raise ApiError(404, "nothing synced yet")
            return self._send(204)
        req = self._json_body(body)
        for key in ("salt", "nonce", "ciphertext"):
            value = req.get(key)
            if not isinstance(value, str) or not value:
                raise ApiError(400, f"{key} is required")
            try:
                base64.b64decode(value, validate=True)
            except ValueError:
                raise ApiError(400, f"{key} is not valid base64")
        base_version = req.get("base_version")
        if not isinstance(base_version, int) or isinstance(base_version, bool):
            raise ApiError(400, "base_version must be an integer")
        with STORE.lock:
            records = STORE.sync.setdefault(account, {})
            current = records.get(name)
            current_version = current["version"] if current is not None else 0
            if base_version != current_version:
                raise ApiError(409, "the synced copy has changed; fetch it and try again")
            version = max(STORE.sync_versions.get(account, 0), current_version) + 1
            STORE.sync_versions[account] = version
            records[name] = {"version": version, "salt": req["salt"], "nonce": req["nonce"],
                             "ciphertext": req["ciphertext"], "updated_at": now_rfc3339()}
        return self._json(200, {"version": version})

    def _grants(self, a):
        grants = sorted(a["_"]["grants"].values(), key=lambda g: g["email"])
        return {"agent_id": a["agent_id"], "ref": a["ref"], "visibility": a["visibility"],
                "max": MAX_GRANTS, "count": len(grants), "grants": grants}

    def _update_grants(self, a, req):
        add, remove = req.get("add"), req.get("remove")
        if not isinstance(add, list) or not isinstance(remove, list):
            raise ApiError(400, "add and remove must both be lists")
        with STORE.lock:
            grants = a["_"]["grants"]
            for e in remove:
                grants.pop(str(e).strip().lower(), None)
            for e in add:
                email = str(e).strip().lower()
                if "@" not in email:
                    raise ApiError(400, f"invalid e-mail {e!r}")
                if email not in grants and len(grants) >= MAX_GRANTS:
                    raise ApiError(409, f"an agent can be shared with at most {MAX_GRANTS} people")
                grants.setdefault(email, {"email": email, "status": "active", "created_at": now_rfc3339()})
            a["_"]["shared_with"] = sorted(grants)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    sys.stdout.write(f"{server.server_address[1]}\n")
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    server.server_close()


if __name__ == "__main__":
    main()
