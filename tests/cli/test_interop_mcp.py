"""The console's MCP endpoint driven by the MCP SDK's own client (node, from
tests/package.json) against the built binary, with real installed Python
agents: `orvel console`, and app mode, whose idle stop must still come
while a client stays connected."""

import json
import os
import shutil
import signal
import subprocess
import threading
import time
import unittest

from harness import HERE, StoreTestCase
from test_console import Console

CLIENT = os.path.join(HERE, "..", "interop", "mcp_client.mjs")
SDK = os.path.join(HERE, "..", "node_modules", "@modelcontextprotocol", "sdk", "package.json")

ASKER = '''def run(inputs):
    i = inputs["previous_output"]
    return {"answer": "asked: %s / message: %s / key given: %s" % (i.get("question"), i.get("message"), "api_key" in i)}
'''

PLAIN = '''def run(inputs):
    return {"text": "plain got %r" % inputs["previous_output"].get("message")}
'''

FAILS = '''def run(inputs):
    raise ValueError("no thanks")
'''

QUIET = '''def run(inputs):
    return {}
'''

ASKER_INPUTS = {
    "type": "object",
    "properties": {
        "question": {"type": "string", "description": "what to ask"},
        "api_key": {"type": "string", "description": "the key", "x-qel-resource": "api_secret"},
    },
    "required": ["api_key", "question"],
    "media": {"modality": "text"},
}

TEXT_OUT = {"type": "object", "properties": {"answer": {"type": "string"}}, "media": {"modality": "text"}}

DEFAULT_SCHEMA = {"type": "object", "properties": {"message": {"type": "string", "description": "what to ask this agent"}},
                  "required": ["message"]}


class MCPClient:
    """The node client: connects, lists, calls, then waits for its standard
    input to end before it closes."""

    def __init__(self, test, console, calls):
        env = dict(test.env, PATH=os.environ.get("PATH", "/usr/bin:/bin"), ORVEL_CONSOLE_KEY=console.key or "")
        self.proc = subprocess.Popen(["node", CLIENT, f"http://127.0.0.1:{console.port}/v1/interop/mcp",
                                      json.dumps({"calls": calls})],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        test.addCleanup(self.end)

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            f.close()

    def line(self, prefix, timeout):
        """The next line of output, which must begin with `prefix`, as JSON."""
        out = {}

        def read():
            out["line"] = self.proc.stdout.readline()

        t = threading.Thread(target=read, daemon=True)
        t.start()
        t.join(timeout)
        if t.is_alive():
            self.proc.kill()
            raise AssertionError(f"the client said nothing within {timeout} s")
        line = out["line"]
        if not line.startswith(prefix + " "):
            self.proc.kill()
            raise AssertionError(f"expected {prefix!r}, got {line!r}: {self.proc.stderr.read()}")
        return json.loads(line[len(prefix) + 1:])

    def close(self, timeout=60):
        self.proc.stdin.close()
        got = self.line("closed", timeout)
        self.proc.wait(timeout)
        return got


@unittest.skipUnless(shutil.which("node") and os.path.exists(SDK), "node and tests/node_modules: run scripts/setup.sh")
class MCPEndpointTest(StoreTestCase):

    def publish(self, agent_id, ref, code, inputs=None):
        owner, slug = ref.split("/")
        spec = {"agent_id": agent_id, "owner": owner, "slug": slug, "description": slug, "files": {"main.py": code}}
        if inputs is not None:
            spec["inputs_schema"] = inputs
            spec["outputs_schema"] = TEXT_OUT
        self.store.admin("/_admin/agent", spec)

    def install(self, *refs):
        rc, out, err = self.orvel("install", *refs)
        self.assertEqual(rc, 0, err)

    def serve(self, *args, **kw):
        """`orvel` serving the console: its own command or app mode."""
        c = Console(self, *args, **kw)

        def end():
            if c.proc.poll() is None:
                c.proc.kill()
            c.proc.wait()
            c.proc.stdout.close()
            c.proc.stderr.close()

        self.addCleanup(end)
        return c

    def tools_by_title(self, tools):
        return {t["annotations"]["title"]: t for t in tools}

    def test_list_and_call_installed_agents(self):
        self.publish("asker", "ada/asker", ASKER, ASKER_INPUTS)
        self.publish("plain", "ada/plain", PLAIN)
        self.publish("fails", "ada/fails", FAILS)
        self.publish("quiet", "ada/quiet", QUIET)
        # Two ids whose tool names collide: "_quiet_" sanitises to "quiet".
        self.publish("_quiet_", "bo/quiet", PLAIN)
        self.install("ada/asker", "ada/plain", "ada/fails", "ada/quiet", "bo/quiet")
        self.save_sign_in("tok-alice", "alice@example.com")
        c = self.serve("console", "--listen", "127.0.0.1:0")

        calls = [
            {"name": "asker", "arguments": {"question": "why"}},
            {"name": "plain", "arguments": {}},
            {"name": "fails", "arguments": {"message": "go"}},
            {"name": "quiet", "arguments": {"message": "shh"}},
            {"name": "quiet_2", "arguments": {"message": "second"}},
            {"name": "nobody", "arguments": {}},
        ]
        client = MCPClient(self, c, calls)
        got = client.line("ready", 600)
        self.assertEqual(got["server"], {"name": "orvel-store (local)", "version": "1.0.0"})

        tools = got["tools"]
        self.assertEqual([t["name"] for t in tools], sorted(t["name"] for t in tools))
        by_title = self.tools_by_title(tools)
        self.assertEqual(set(by_title), {"ada/asker", "ada/plain", "ada/fails", "ada/quiet", "bo/quiet"})
        # Listing order is folder order ("_quiet_" first): it keeps the plain
        # name, the other gets a number.
        self.assertEqual(by_title["bo/quiet"]["name"], "quiet")
        self.assertEqual(by_title["ada/quiet"]["name"], "quiet_2")
        asker = by_title["ada/asker"]
        self.assertEqual(asker["name"], "asker")
        self.assertEqual(asker["description"], "ada/asker \u2014")
        # The credential input is hidden; the question stays, typed.
        self.assertEqual(asker["inputSchema"], {"type": "object", "required": ["question"], "properties": {
            "question": {"type": "string", "description": "what to ask"}}})
        self.assertEqual(by_title["ada/plain"]["inputSchema"], DEFAULT_SCHEMA)
        self.assertEqual(asker["annotations"], {"readOnlyHint": False, "title": "ada/asker"})

        asked, plain, fails, quiet, second, nobody = got["calls"]
        self.assertEqual(asked, {"result": {"content": [
            {"type": "text", "text": "asked: why / message: why / key given: False"}]}})
        self.assertEqual(plain, {"result": {"content": [{"type": "text", "text": "plain got ''"}]}})
        self.assertTrue(fails["result"]["isError"], fails)
        self.assertIn("ValueError: no thanks", fails["result"]["content"][0]["text"])
        self.assertEqual(quiet, {"result": {"content": [{"type": "text", "text": "plain got 'shh'"}]}})
        # ada/quiet answers nothing: an empty text, which the client's
        # schema check accepts.
        self.assertEqual(second, {"result": {"content": [{"type": "text", "text": ""}]}})
        self.assertEqual(nobody, {"result": {"isError": True, "content": [
            {"type": "text", "text": '"nobody" is not an agent installed on this machine'}]}})

        traffic = client.close()["traffic"]
        # One GET for server events, refused for good: no second one.
        self.assertEqual([t for t in traffic if t.startswith("GET")], ["GET 405"], traffic)
        self.assertIn("POST 202", traffic)  # notifications/initialized
        self.assertEqual(len([t for t in traffic if t == "POST 200"]), 2 + len(calls), traffic)
        rc, _, err = c.stop()
        self.assertEqual(rc, 0, err)

    def test_app_mode_idle_stop_with_a_client_connected(self):
        self.publish("plain", "ada/plain", PLAIN)
        self.install("ada/plain")
        self.save_sign_in("tok-alice", "alice@example.com")
        # The idle interval is shortened to 3 seconds (checked every 0.5);
        # the rule itself, with its 90 seconds, is the unit tests' (IdleStop,
        # ServeLoop). Until the client is ready the test keeps the app busy
        # with heartbeats, so that a slow start of node cannot end it.
        app = self.serve("app", "--no-install",
                         env={"DISPLAY": "", "WAYLAND_DISPLAY": "", "QEL_TEST_APP_IDLE_MS": "3000"})
        beating = threading.Event()
        beating.set()

        def heartbeat():
            while beating.is_set() and app.proc.poll() is None:
                try:
                    app.request("GET", "/ping")
                except OSError:
                    return
                time.sleep(0.1)

        beats = threading.Thread(target=heartbeat, daemon=True)
        beats.start()
        client = MCPClient(self, app, [{"name": "plain", "arguments": {"message": "hi"}}])
        got = client.line("ready", 600)
        beating.clear()
        beats.join(30)
        self.assertEqual(got["calls"], [{"result": {"content": [{"type": "text", "text": "plain got 'hi'"}]}}])
        # The client stays connected and sends nothing more: the app stops by
        # itself. The bound only keeps a broken stop from hanging the test.
        try:
            rc = app.proc.wait(timeout=300)
        except subprocess.TimeoutExpired:
            app.proc.send_signal(signal.SIGTERM)
            raise AssertionError(f"the app was still up with an idle client connected: {client.close()}")
        self.assertEqual(rc, 0)
        # The idle stop says why it stopped, and nothing else is said.
        self.assertEqual(app.proc.stderr.read(), "stopped: no page has used the console for 3 s\n")
        traffic = client.close()["traffic"]
        self.assertEqual([t for t in traffic if t.startswith("GET")], ["GET 405"], traffic)


if __name__ == "__main__":
    unittest.main()
