"""The console's OpenAI-compatible and A2A endpoints from the built binary,
with real installed Python agents, driven by independent clients from npm:
the `openai` package and the card resolver of @a2a-js/sdk
(tests/interop/*.mjs; scripts/setup.sh installs the packages)."""

import json
import os
import re
import socket
import subprocess
import time
import unittest
import urllib.error
import urllib.request

from harness import HERE, StoreTestCase
from test_console import Console

INTEROP = os.path.join(HERE, "..", "interop")
NODE_MODULES = os.path.join(HERE, "..", "node_modules")

ECHO = '''import qel_stream
def run(inputs):
    prev = inputs["previous_output"]
    msg = prev["message"]
    system = prev.get("system_prompt", "")
    qel_stream.token("echo: ")
    qel_stream.token(msg)
    qel_stream.token(" (" + system + ")")
    return {"answer": "echo: " + msg + " (" + system + ")"}
'''

# Sends its second token only once the client has seen the first (the
# client writes the file named by the message).
RELAY = '''import os, time, qel_stream
def run(inputs):
    seen = inputs["previous_output"]["message"]
    qel_stream.token("first ")
    deadline = time.monotonic() + 60
    while not os.path.exists(seen):
        if time.monotonic() > deadline:
            raise RuntimeError("the client never saw the first token")
        time.sleep(0.02)
    qel_stream.token("second")
    return {"answer": "first second"}
'''

# Counts its runs in the file named by the message, then fails.
BROKEN = '''def run(inputs):
    with open(inputs["previous_output"]["message"], "a") as f:
        f.write("run\\n")
    raise ValueError("no thanks")
'''

# Notes its pid in the file named by the message, then works for a while.
SLOW = '''import os, time
def run(inputs):
    with open(inputs["previous_output"]["message"], "w") as f:
        f.write(str(os.getpid()))
    time.sleep(15)
    return {"answer": "finished"}
'''

MEMO = '''def run(inputs):
    conv = inputs["previous_output"].get("conversation") or {}
    return {"answer": "seen %d" % len(conv.get("messages", []))}
'''


# The members that the A2A 0.3.0 schema requires of each object.
REQUIRED = {
    "card": ["capabilities", "defaultInputModes", "defaultOutputModes", "description", "name", "protocolVersion",
             "skills", "url", "version"],
    "provider": ["organization", "url"],
    "skill": ["description", "id", "name", "tags"],
    "task": ["contextId", "id", "kind", "status"],
    "status": ["state"],
    "message": ["kind", "messageId", "parts", "role"],
    "part": ["kind", "text"],
    "artifact": ["artifactId", "parts"],
}


def missing_members(card, tasks):
    """Where a required member is missing: "<object> <member>" texts."""
    out = []

    def check(kind, obj):
        out.extend(f"{kind} {m}" for m in REQUIRED[kind] if m not in obj)

    check("card", card)
    if "provider" in card:
        check("provider", card["provider"])
    for skill in card.get("skills", []):
        check("skill", skill)
    for task in tasks:
        check("task", task)
        check("status", task["status"])
        if "message" in task["status"]:
            check("message", task["status"]["message"])
            for part in task["status"]["message"].get("parts", []):
                check("part", part)
        for artifact in task.get("artifacts", []):
            check("artifact", artifact)
            for part in artifact.get("parts", []):
                check("part", part)
    return out


def schema(memory=False):
    s = {"type": "object", "properties": {"message": {"type": "string"}}, "media": {"modality": "text"}}
    if memory:
        s["x-qel-memory"] = True
    return s


class InteropTest(StoreTestCase):

    def setUp(self):
        super().setUp()
        if not os.path.isdir(os.path.join(NODE_MODULES, "openai")):
            self.fail("tests/node_modules is missing: run scripts/setup.sh")
        self.markers = os.path.join(self.tmp, "markers")
        os.makedirs(self.markers)
        self.ids = {}
        for slug, code, memory in [("echo", ECHO, False), ("relay", RELAY, False), ("broken", BROKEN, False),
                                   ("memo", MEMO, True), ("slow", SLOW, True)]:
            agent = self.store.admin("/_admin/agent", {
                "owner": "ada", "slug": slug, "description": slug, "files": {"main.py": code},
                "inputs_schema": schema(memory), "outputs_schema": schema()})
            self.ids["ada/" + slug] = agent["agent_id"]
            rc, _, err = self.orvel("install", "ada/" + slug)
            self.assertEqual(rc, 0, err)
        self.save_sign_in("tok-alice", "alice@example.com")
        self.console = Console(self, "console", "--listen", "127.0.0.1:0")
        self.addCleanup(self.stop_console)

    def stop_console(self):
        if self.console.proc.poll() is None:
            self.console.stop()
        for f in (self.console.proc.stdout, self.console.proc.stderr):
            f.close()

    def node(self, script, *args):
        env = dict(os.environ, ORVEL_CONSOLE_KEY=self.console.key)
        p = subprocess.run(["node", os.path.join(INTEROP, script), *args], capture_output=True, text=True,
                           timeout=600, cwd=INTEROP, env=env)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout)

    def runs_in(self, name):
        try:
            with open(os.path.join(self.markers, name)) as f:
                return f.read().count("run\n")
        except FileNotFoundError:
            return 0

    def test_openai_client(self):
        port = self.console.port
        out = self.node("openai_client.mjs", f"http://127.0.0.1:{port}/v1/compat/openai", self.markers)
        echo_id = self.ids["ada/echo"]
        self.assertEqual(out["withoutKey"], 401)
        self.assertEqual(out["plain"], {
            "id": "chatcmpl-" + echo_id, "object": "chat.completion", "model": "ada/echo",
            "content": "echo: hi there (be brief)", "role": "assistant", "finish": "stop",
            "orvel": {"run_id": echo_id, "agent": "ada/echo", "status": "succeeded"}})
        # The tokens arrive as deltas, after the opening role chunk; they
        # make the same text as the whole reply.
        self.assertEqual(out["stream"]["deltas"], ["echo: ", "hi there", " (be brief)"])
        self.assertEqual("".join(out["stream"]["deltas"]), out["plain"]["content"])
        self.assertEqual(out["stream"]["roles"], ["assistant"])
        self.assertEqual(out["stream"]["finish"], "stop")
        self.assertEqual(out["stream"]["chunks"], 5)
        self.assertEqual(out["relay"], ["first ", "second"])
        self.assertEqual(out["unknown"], {
            "status": 404, "code": "model_not_found", "param": "model",
            "message": '404 model "nobody/none" is not an agent installed on this machine'})
        self.assertEqual(out["broken"]["status"], 502)
        self.assertEqual(out["broken"]["code"], "agent_failed")
        self.assertIn("ValueError: no thanks", out["broken"]["message"])
        # The traceback's frames and the home folder's paths stay in the
        # run's own log.
        self.assertNotIn("Traceback", out["broken"]["message"])
        self.assertNotIn(self.tmp, out["broken"]["message"])
        # The client's default retries would run a failing agent three times.
        self.assertEqual(self.runs_in("broken.runs"), 1)
        self.assertEqual(out["memory"], ["seen 0", "seen 2", "seen 0"])

    def test_memory_exchange_shared_with_the_chat_page(self):
        port = self.console.port
        memo = self.ids["ada/memo"]
        body = json.dumps({"model": "ada/memo", "messages": [{"role": "user", "content": "from another program"}]})
        req = urllib.request.Request(f"http://127.0.0.1:{port}/v1/compat/openai/chat/completions",
                                     data=body.encode(),
                                     headers={"Content-Type": "application/json", **self.console.auth()})
        with urllib.request.urlopen(req, timeout=120) as r:
            self.assertEqual(json.loads(r.read())["choices"][0]["message"]["content"], "seen 0")
        status, _, page = self.console.request("GET", f"/agents/{memo}/chat/thread")
        self.assertEqual(status, 200)
        self.assertIn("from another program", page)
        self.assertIn("seen 0", page)

    def test_two_consoles_of_one_home_share_one_history(self):
        """A clear in one console, then turns in both; after both restart,
        every turn made after the clear is in the history."""
        memo = self.ids["ada/memo"]
        other = Console(self, "console", "--listen", "127.0.0.1:0")
        self.addCleanup(lambda: other.proc.poll() is None and other.proc.kill())

        def turn(console, text):
            body = json.dumps({"model": "ada/memo", "messages": [{"role": "user", "content": text}]})
            req = urllib.request.Request(f"http://127.0.0.1:{console.port}/v1/compat/openai/chat/completions",
                                         data=body.encode(),
                                         headers={"Content-Type": "application/json", **console.auth()})
            with urllib.request.urlopen(req, timeout=120) as r:
                self.assertEqual(r.status, 200)

        def prompts(console):
            status, _, page = console.request("GET", f"/agents/{memo}/chat/thread")
            self.assertEqual(status, 200)
            self.assertNotIn("not saved to history", page)
            return re.findall(r'<div class="text">([^<]*)</div>', page)

        turn(self.console, "before-1")
        turn(other, "before-2")
        status, headers, _ = self.console.request("POST", "/settings/history/clear",
                                                  {"Content-Type": "application/x-www-form-urlencoded"}, body="")
        self.assertEqual(status, 303)
        self.assertIn("flash=", headers.get("Location", ""))
        turn(other, "after-1")
        turn(other, "after-2")
        turn(self.console, "after-3")
        for c in (self.console, other):
            rc, _, err = c.stop()
            self.assertEqual(rc, 0, err)
            for f in (c.proc.stdout, c.proc.stderr):
                f.close()

        self.console = Console(self, "console", "--listen", "127.0.0.1:0")
        other = Console(self, "console", "--listen", "127.0.0.1:0")
        self.addCleanup(lambda: other.proc.poll() is None and other.proc.kill())
        for c in (self.console, other):
            self.assertEqual(prompts(c), ["after-1", "after-2", "after-3"])
        other.stop()
        for f in (other.proc.stdout, other.proc.stderr):
            f.close()

    def test_a2a_card_and_message(self):
        port = self.console.port
        out = self.node("a2a_card.mjs", str(port), self.markers)
        self.assertIn("401", out["cardWithoutKey"])
        card = out["card"]
        self.assertEqual(card["protocolVersion"], "0.3.0")
        self.assertEqual(card["url"], f"http://127.0.0.1:{port}/v1/interop/a2a/{{id}}/message")
        self.assertEqual(out["localhostCard"]["url"], f"http://localhost:{port}/v1/interop/a2a/{{id}}/message")
        self.assertEqual(card["provider"], {"organization": "orvel-store (local)", "url": f"http://127.0.0.1:{port}/"})
        self.assertEqual(card["capabilities"],
                         {"streaming": False, "pushNotifications": False, "stateTransitionHistory": False})
        skills = sorted(self.ids.items(), key=lambda kv: kv[1])
        self.assertEqual(card["skills"], [
            {"id": agent_id, "name": ref, "description": "Installed on this machine.", "tags": [],
             "inputModes": ["text/plain"], "outputModes": ["text/plain"]} for ref, agent_id in skills])

        self.assertEqual(missing_members(card, [out["echo"]["task"], out["broken"]["task"]]), [])

        echo = out["echo"]
        self.assertEqual((echo["status"], echo["type"]), (200, "application/json"))
        task = echo["task"]
        echo_id = self.ids["ada/echo"]
        self.assertEqual((task["id"], task["contextId"], task["kind"]), (echo_id, "t-1", "task"))
        self.assertEqual(task["status"]["state"], "completed")
        self.assertEqual(task["artifacts"], [{"artifactId": echo_id + "-result", "name": "result",
                                              "parts": [{"kind": "text", "text": "echo: hello a2a ()"}]}])
        self.assertEqual(task["metadata"], {"agent_id": echo_id, "local": True})

        broken = out["broken"]
        self.assertEqual(broken["status"], 200)
        failed = broken["task"]
        self.assertEqual(failed["status"]["state"], "failed")
        self.assertNotIn("artifacts", failed)
        message = failed["status"]["message"]
        self.assertEqual((message["role"], message["kind"]), ("agent", "message"))
        self.assertTrue(message["messageId"].startswith("msg-"), message)
        self.assertIn("no thanks", message["parts"][0]["text"])
        self.assertNotIn(self.tmp, message["parts"][0]["text"])
        self.assertEqual(self.runs_in("a2a-broken.runs"), 1)

        # The package's own client speaks JSON-RPC to the same address.
        rpc = out["rpcEcho"]
        self.assertEqual(rpc["jsonrpc"], "2.0")
        self.assertEqual(rpc["result"]["status"]["state"], "completed")
        self.assertEqual(rpc["result"]["artifacts"][0]["parts"], [{"kind": "text", "text": "echo: hello rpc ()"}])
        self.assertEqual(out["rpcEmpty"]["error"]["code"], -32602, out["rpcEmpty"])
        self.assertEqual(out["rpcEmpty"]["error"]["message"], "message.parts must contain text")

    def post(self, path, body, content_type, timeout=120):
        headers = {"Content-Type": content_type} if content_type else {}
        headers.update(self.console.auth())
        req = urllib.request.Request(f"http://127.0.0.1:{self.console.port}{path}", data=body.encode(),
                                     headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.headers.get("Content-Type"), r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.headers.get("Content-Type"), e.read().decode()

    def test_bodies_that_are_not_json_run_nothing(self):
        marker = os.path.join(self.markers, "plain.runs")
        chat = json.dumps({"model": "ada/broken", "messages": [{"role": "user", "content": marker}]})
        a2a = json.dumps({"message": {"role": "user", "parts": [{"kind": "text", "text": marker}]}})
        mcp = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                          "params": {"name": self.ids["ada/broken"], "arguments": {"message": marker}}})
        broken = self.ids["ada/broken"]
        # What a page of another site can send without asking first.
        for path, body in [("/v1/compat/openai/chat/completions", chat),
                           (f"/v1/interop/a2a/{broken}/message", a2a), ("/v1/interop/mcp", mcp)]:
            for ctype in ["text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
                          None]:
                status, rtype, text = self.post(path, body, ctype)
                self.assertEqual(status, 415, (path, ctype, text))
                self.assertEqual(rtype, "application/json", (path, ctype))
                self.assertIn("application/json", json.loads(text).get("error", {}).get("message", ""))
        self.assertEqual(self.runs_in("plain.runs"), 0)
        # Parameters are allowed; the agent then runs.
        status, _, _ = self.post(f"/v1/interop/a2a/{broken}/message", a2a, "Application/JSON; charset=utf-8")
        self.assertEqual(status, 200)
        self.assertEqual(self.runs_in("plain.runs"), 1)

    def started_pid(self, pid_file):
        """The pid the slow agent notes once it runs."""
        deadline = time.monotonic() + 120
        while not os.path.exists(pid_file) or not open(pid_file).read():
            self.assertLess(time.monotonic(), deadline, "the agent never started")
            time.sleep(0.05)
        return int(open(pid_file).read())

    def test_a_client_that_leaves_ends_its_run(self):
        slow = self.ids["ada/slow"]
        for name, path, body in [
                ("openai", "/v1/compat/openai/chat/completions",
                 {"model": "ada/slow", "messages": [{"role": "user", "content": "PIDFILE"}]}),
                ("a2a", f"/v1/interop/a2a/{slow}/message",
                 {"message": {"role": "user", "parts": [{"kind": "text", "text": "PIDFILE"}]}})]:
            pid_file = os.path.join(self.markers, name + ".pid")
            data = json.dumps(body).replace("PIDFILE", pid_file)
            sock = socket.create_connection(("127.0.0.1", self.console.port), timeout=10)
            sock.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          f"Authorization: Bearer {self.console.key}\r\n"
                          f"Content-Length: {len(data)}\r\n\r\n{data}").encode())
            pid = self.started_pid(pid_file)
            sock.close()
            deadline = time.monotonic() + 5
            while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
                time.sleep(0.05)
            gone = not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z"
            self.assertTrue(gone, f"{name}: the agent still runs after its client left")
        # Nothing of the abandoned exchanges is kept.
        status, _, page = self.console.request("GET", f"/agents/{slow}/chat/thread")
        self.assertEqual(status, 200)
        self.assertNotIn("openai.pid", page)


if __name__ == "__main__":
    unittest.main()
