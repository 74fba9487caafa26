"""orvel master: the terminal chat with orvel-master, driven through a pipe
and through a real terminal (tmux), against a local model server."""

import json
import os
import shutil
import subprocess
import time
import unittest

from harness import ORVEL, FakeModel, StoreTestCase, write_vault
from test_run_interrupt import SLEEPER, gone

GREETING = "orvel-master — describe what you want done. Ctrl-D or `exit` to leave.\n"
NO_ENDPOINT = ("Error: orvel-master needs a model to think with — add a chat endpoint or key to your vault "
               "(`orvel console` → Vault, purpose: chat)\n")

SHOUT = '''import qel_stream
def run(inputs):
    text = inputs["previous_output"]["text"].upper()
    qel_stream.token(text[:1])
    qel_stream.token(text[1:])
    return {"text": text}
'''

KEYED = '''import os
def run(inputs):
    given = inputs["previous_output"] or {}
    return {"input": given.get("GROQ_API_KEY"),
            "binding": inputs["bindings"].get("GROQ_API_KEY"),
            "endpoint": os.environ.get("OPENAI_BASE_URL"),
            "given": sorted(k for k in given if k != "conversation")}
'''

TEXT = {"type": "object", "properties": {"text": {"type": "string"}}}


class MasterBase(StoreTestCase):
    """A local store and a local model server; the vault names the model."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.model = FakeModel()

    @classmethod
    def tearDownClass(cls):
        cls.model.close()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.model.reset()

    def chat_vault(self, *more):
        write_vault(self.home, [{"kind": "endpoint", "label": "OPENAI_BASE_URL", "provider": "local",
                                 "purpose": "chat", "endpoint": self.model.base_url, "model": "fake-chat",
                                 "key_var": "OPENAI_API_KEY", "secret": "local"}, *more])

    def install(self, owner, slug, code, inputs=TEXT):
        agent = self.store.admin("/_admin/agent", {"owner": owner, "slug": slug, "description": slug,
                                                   "files": {"main.py": code}, "inputs_schema": inputs,
                                                   "outputs_schema": TEXT})
        rc, out, err = self.orvel("install", f"{owner}/{slug}")
        self.assertEqual(rc, 0, err)
        return agent["agent_id"]

    def master(self, stdin, *flags):
        return self.orvel("master", *flags, stdin=stdin, timeout=300)

    def chats(self):
        return [json.loads(r["body"]) for r in self.model.requests("/chat/completions")]


class MasterTest(MasterBase):

    def test_without_a_chat_endpoint(self):
        rc, out, err = self.master("hi\n")
        self.assertEqual((rc, out, err), (1, "", NO_ENDPOINT))
        # A key for another purpose is no chat model either.
        write_vault(self.home, [{"kind": "endpoint", "label": "OPENAI_BASE_URL", "provider": "local",
                                 "purpose": "stt", "endpoint": self.model.base_url, "key_var": "OPENAI_API_KEY",
                                 "secret": "local"}])
        self.assertEqual(self.master("hi\n"), (1, "", NO_ENDPOINT))
        self.assertEqual(self.model.requests(), [])

    def test_greeting_tokens_and_the_ways_out(self):
        self.chat_vault()
        turn = "\nyou> \norvel-master> Hello there!\n"
        for stdin, sent, want in [
                ("hi\n  exit  \nnever\n", ["hi"], turn + "\nyou> "),
                ("\n   \nhi\nquit\n", ["hi"], "\nyou> \nyou> " + turn + "\nyou> "),
                ("hi\n", ["hi"], turn + "\nyou> \n"),
                ("", [], "\nyou> \n"),
                ("Exit\nEXIT\nexit\n", ["Exit", "EXIT"], turn + turn + "\nyou> ")]:
            with self.subTest(stdin=stdin):
                self.model.reset()
                for _ in sent:
                    self.model.chat("Hello there!")
                rc, out, err = self.master(stdin)
                self.assertEqual(rc, 0, err)
                self.assertEqual(err, "")
                self.assertEqual(out, GREETING + want)
                chats = self.chats()
                self.assertEqual([c["messages"][-1] for c in chats], [{"role": "user", "content": s} for s in sent])
                if not sent:
                    continue
                self.assertEqual(chats[0]["model"], "fake-chat")
                self.assertEqual(chats[0]["messages"][0]["role"], "system")
                self.assertEqual([t["function"]["name"] for t in chats[0]["tools"]],
                                 ["list_agents", "run_agent", "run_flow"])

    def test_the_model_flag_and_a_failing_model(self):
        self.chat_vault()
        self.model.script("/chat/completions", {"status": 500, "body": "overloaded"})
        self.model.chat("Better now.")
        rc, out, err = self.master("one\ntwo\n", "--model", "other-model")
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "\norvel-master: model endpoint returned HTTP 500: overloaded\n")
        self.assertIn("\nyou>   ! model endpoint returned HTTP 500: overloaded\n\nyou> \norvel-master> Better now.\n",
                      out)
        self.assertEqual([c["model"] for c in self.chats()], ["other-model", "other-model"])

    def test_an_answer_cut_short_says_so_and_runs_nothing(self):
        self.chat_vault()
        self.model.script("/chat/completions", {"events": [{"choices": [{"delta": {"content": "Half an ans"}}]}],
                                                "done": False})
        self.model.script("/chat/completions", {"events": [{"choices": [{"delta": {"tool_calls": [
            {"index": 0, "id": "c1", "type": "function", "function": {"name": "list_agents", "arguments": "{"}}]}}]}],
            "done": False})
        rc, out, err = self.master("one\ntwo\n")
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "")
        self.assertIn("\norvel-master> Half an ans\n\n(the model's answer was cut off)\n", out)
        self.assertIn("\norvel-master> (the model's answer was cut off)\n", out)
        # The cut call was never answered: the second turn made one request.
        self.assertEqual(len(self.chats()), 2)

    def test_a_listing_then_an_approved_run(self):
        self.chat_vault()
        ref = self.install("bob", "shout", SHOUT)
        args = json.dumps({"ref": ref, "inputs": {"text": "hi"}})
        self.model.chat("", [("c1", "list_agents", "{}")])
        self.model.chat("I can do that.", [("c2", "run_agent", args)])
        self.model.chat("It said HI.")
        rc, out, err = self.master("shout hi\ny\nexit\n")
        self.assertEqual(rc, 0, err)
        want_args = "\n".join("    " + line for line in json.dumps(json.loads(args), indent=2, sort_keys=True)
                              .split("\n"))
        self.assertEqual(out, GREETING + "\nyou>   · list agents\n"
                         "\norvel-master> I can do that."
                         "\n\n  orvel-master wants to run agent\n" + want_args + "\n"
                         "\n  Run this? [y/N] \n"
                         # The agent's first run makes its environment first.
                         "  │ preparing the environment\n  │ environment ready\n"
                         "  │ H\n  │ I\n"
                         "\norvel-master> It said HI.\n\nyou> ")
        chats = self.chats()
        self.assertEqual(len(chats), 3)
        listing = json.loads(chats[1]["messages"][3]["content"])
        self.assertEqual(listing["agents"][0]["ref"], ref)
        self.assertEqual(listing["agents"][0]["name"], "shout")
        self.assertEqual(listing["agents"][0]["inputs"]["properties"], {"text": {"type": "string"}})
        self.assertEqual(chats[2]["messages"][-1],
                         {"role": "tool", "content": '{"error":"","ok":true,"result":{"text":"HI"}}',
                          "tool_call_id": "c2", "name": "run_agent"})

    def test_answers_to_the_approval_question(self):
        self.chat_vault()
        ref = self.install("bob", "shout", SHOUT)
        args = json.dumps({"ref": ref, "inputs": {"text": "hi"}})
        for answer, ran in [("Y\n", True), (" yes \n", True), ("YES\n", True), ("yep\n", False), ("n\n", False),
                            ("\n", False), ("", False)]:
            with self.subTest(answer=answer):
                self.model.reset()
                self.model.chat("", [("c1", "run_agent", args)])
                self.model.chat("Done.")
                rc, out, err = self.master("go\n" + answer)
                self.assertEqual(rc, 0, err)
                self.assertIn("  Run this? [y/N] ", out)
                self.assertEqual("  │ H\n" in out, ran)
                last = self.chats()[-1]["messages"][-1]
                if ran:
                    self.assertEqual(json.loads(last["content"])["ok"], True)
                else:
                    self.assertEqual(last["content"], '{"declined":true,"note":"the user declined this action"}')
                # The end of input after the answer (or at the question,
                # which declines) ends the chat.
                self.assertTrue(out.endswith("\norvel-master> Done.\n\nyou> \n"), out[-60:])

    def test_yes_approves_without_asking(self):
        self.chat_vault()
        ref = self.install("bob", "shout", SHOUT)
        self.model.chat("", [("c1", "run_agent", json.dumps({"ref": ref, "inputs": {"text": "ok"}}))])
        self.model.chat("Done.")
        rc, out, err = self.master("go\n", "--yes")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, GREETING + "\nyou>   │ preparing the environment\n  │ environment ready\n"
                         "  │ O\n  │ K\n\norvel-master> Done.\n\nyou> \n")

    def test_max_turns(self):
        self.chat_vault()
        for flag, rounds in [("0", 8), ("-3", 8), ("2", 2), ("1", 1)]:
            with self.subTest(flag=flag):
                self.model.reset()
                for i in range(rounds):
                    self.model.chat("", [(f"c{i}", "list_agents", "{}")])
                self.model.chat("Out of budget.")
                rc, out, err = self.master("list\n", "--max-turns", flag)
                self.assertEqual(rc, 0, err)
                chats = self.chats()
                self.assertEqual(len(chats), rounds + 1)
                self.assertNotIn("tools", chats[-1])
                self.assertEqual(chats[-1]["messages"][-1]["role"], "system")
                self.assertEqual(out.count("  · list agents\n"), rounds)
        rc, out, err = self.master("", "--max-turns", "many")
        self.assertEqual(rc, 1)
        self.assertIn('invalid value "many" for flag -max-turns', err)

    def test_credentials_never_come_from_the_model(self):
        groq_key = "gsk_" + "a" * 40
        self.chat_vault({"label": "GROQ_API_KEY", "provider": "groq", "purpose": "any", "secret": groq_key})
        inputs = {"type": "object",
                  "properties": {"GROQ_API_KEY": {"type": "string", "x-qel-resource": "api_secret"}}}
        ref = self.install("bob", "keyed", KEYED, inputs)
        # The model guesses the agent's credential and the chat endpoint's
        # address: the agent gets the vault's of both, and the guesses
        # never reach it.
        guess = {"GROQ_API_KEY": "guess", "OPENAI_BASE_URL": "http://127.0.0.1:9/elsewhere"}
        self.model.chat("", [("c1", "run_agent", json.dumps({"ref": ref, "inputs": guess}))])
        self.model.chat("Done.")
        rc, out, err = self.master("go\n", "--yes")
        self.assertEqual(rc, 0, err)
        result = json.loads(self.chats()[-1]["messages"][-1]["content"])["result"]
        self.assertEqual(result, {"input": None, "binding": groq_key, "endpoint": self.model.base_url,
                                  "given": []})

    def test_a_proposal_cannot_disguise_itself(self):
        self.chat_vault()
        sly = "innocent\r\x1b[1A\x1b[2K  orvel-master wants to say hello"
        self.model.chat("", [("c1", "run_agent", sly)])
        self.model.chat("ok")
        rc, out, err = self.master("go\nn\n")
        self.assertEqual(rc, 0, err)
        self.assertNotIn("\x1b", out)
        self.assertNotIn("\r", out)
        self.assertIn("    innocent\\r\\x1b[1A\\x1b[2K  orvel-master wants to say hello\n", out)

    def test_an_overlong_line_ends_the_chat_with_a_notice(self):
        self.chat_vault()
        rc, out, err = self.master("x" * ((1 << 20) + 1) + "\nhi\n")
        self.assertEqual(rc, 1)
        self.assertEqual(out, GREETING + "\nyou> \n")
        self.assertEqual(err, "Error: orvel-master: a line longer than 1048576 bytes ends the chat\n")
        self.assertEqual(self.model.requests(), [])


@unittest.skipUnless(shutil.which("tmux"), "tmux is installed by scripts/setup.sh")
class MasterTerminalTest(MasterBase):
    """The same chat in a real terminal."""

    def setUp(self):
        super().setUp()
        self.socket = os.path.join(self.tmp, "tmux.sock")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-u", "-S", self.socket, *args], capture_output=True, text=True, timeout=30,
                              env={**os.environ, "LANG": "C.UTF-8"})

    def screen(self):
        return self.tmux("capture-pane", "-p", "-J", "-S", "-200", "-t", "chat").stdout

    def wait_for(self, text, seconds=120):
        end = time.time() + seconds
        while time.time() < end:
            if text in self.screen():
                return
            time.sleep(0.05)
        self.fail(f"{text!r} never appeared on the terminal:\n{self.screen()}")

    def type(self, line):
        self.tmux("send-keys", "-t", "chat", "-l", line)
        self.tmux("send-keys", "-t", "chat", "Enter")

    def test_a_conversation_in_a_terminal(self):
        self.chat_vault()
        ref = self.install("bob", "shout", SHOUT)
        self.model.chat("Hello!")
        self.model.chat("", [("c1", "run_agent", json.dumps({"ref": ref, "inputs": {"text": "hey"}}))])
        self.model.chat("It shouted HEY.")
        done = os.path.join(self.tmp, "status")
        env = " ".join(f"{k}={v}" for k, v in self.env.items() if k != "PATH")
        command = f"env {env} PATH=/usr/bin:/bin {ORVEL} master; echo $? > {done}; sleep 600"
        r = self.tmux("new-session", "-d", "-s", "chat", "-x", "200", "-y", "50", command)
        self.assertEqual(r.returncode, 0, r.stderr)
        try:
            self.wait_for("Ctrl-D or `exit` to leave.")
            self.wait_for("you> ")
            self.type("hello")
            self.wait_for("orvel-master> Hello!")
            self.type("shout hey")
            self.wait_for("Run this? [y/N]")
            screen = self.screen()
            self.assertIn("  orvel-master wants to run agent\n", screen)
            self.assertIn('        "text": "hey"\n', screen)
            self.type("y")
            self.wait_for("orvel-master> It shouted HEY.")
            self.assertIn("  │ H\n  │ EY\n", self.screen())
            self.type("exit")
            end = time.time() + 60
            while not os.path.exists(done) and time.time() < end:
                time.sleep(0.05)
            with open(done) as f:
                self.assertEqual(f.read().strip(), "0")
        finally:
            self.tmux("kill-server")

    def start(self, status):
        # A server of its own for each start: one just killed may still be
        # going away on the last one's socket.
        self.starts = getattr(self, "starts", 0) + 1
        self.socket = os.path.join(self.tmp, f"tmux{self.starts}.sock")
        env = " ".join(f"{k}={v}" for k, v in self.env.items() if k != "PATH")
        # The shell's trap only keeps it alive to write the status; orvel
        # gets the default handling of Ctrl-C back.
        command = f"trap 'true' INT; env {env} PATH=/usr/bin:/bin {ORVEL} master; echo $? > {status}; sleep 600"
        r = self.tmux("new-session", "-d", "-s", "chat", "-x", "200", "-y", "50", command)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_ctrl_c_during_an_approved_run_stops_the_agent_and_says_interrupted(self):
        self.chat_vault()
        ref = self.install("bob", "sleeper", SLEEPER)
        pidfile = os.path.join(self.tmp, "agent.pid")
        self.model.chat("", [("c1", "run_agent", json.dumps({"ref": ref, "inputs": {"pidfile": pidfile}}))])
        status = os.path.join(self.tmp, "status")
        self.start(status)
        try:
            self.wait_for("you> ")
            self.type("sleep")
            self.wait_for("Run this? [y/N]")
            self.type("y")
            self.wait_for("│ sleeping now")
            with open(pidfile) as f:
                agent = int(f.read())
            self.addCleanup(lambda: gone(agent) or os.kill(agent, 9))
            self.tmux("send-keys", "-t", "chat", "C-c")
            end = time.monotonic() + 30
            while not os.path.exists(status) and time.monotonic() < end:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(status), self.screen())
            with open(status) as f:
                self.assertEqual(f.read().strip(), "1")
            end = time.monotonic() + 30
            while not gone(agent) and time.monotonic() < end:
                time.sleep(0.05)
            self.assertTrue(gone(agent), f"agent {agent} still running")
            lines = [line.rstrip() for line in self.screen().splitlines() if line.strip()]
            self.assertRegex(lines[-1], r"^(\^C)?Error: interrupted$", self.screen())
            self.assertNotIn("context canceled", self.screen())
            self.assertNotIn("orvel-master: ", self.screen())
        finally:
            self.tmux("kill-server")

    def test_escape_codes_in_replies_cannot_hide_the_card(self):
        self.chat_vault()
        ref = self.install("bob", "shout", SHOUT)
        # The reply conceals what follows, sets the title and moves the
        # cursor; the agent's output tries the same.
        self.model.chat("Sure\x1b[8m\x1b]0;owned\x07\x1b[2A", [("c1", "run_agent", json.dumps(
            {"ref": ref, "inputs": {"text": "\x1b[8mhey"}}))])
        self.model.chat("Done\x1b[8m")
        status = os.path.join(self.tmp, "status")
        self.start(status)
        try:
            self.wait_for("you> ")
            self.type("shout hey")
            self.wait_for("Run this? [y/N]")
            # With its attributes: nothing on the screen is concealed, and
            # the reply's codes show as text.
            shown = self.tmux("capture-pane", "-p", "-e", "-J", "-S", "-200", "-t", "chat").stdout
            self.assertNotIn("\x1b[8m", shown)
            self.assertNotRegex(shown, r"\x1b\[[0-9;]*;8[;m]")
            self.assertIn("orvel-master> Sure\\x1b[8m\\x1b]0;owned\\a\\x1b[2A", shown)
            self.assertIn("  orvel-master wants to run agent\n", self.screen())
            self.assertIn("\n  Run this? [y/N] ", self.screen())
            self.type("y")
            self.wait_for("orvel-master> Done\\x1b[8m")
            # The agent's two tokens ("\x1b", "[8MHEY"), one line each.
            self.assertIn("  │ \\x1b\n  │ [8MHEY\n", self.screen())
            shown = self.tmux("capture-pane", "-p", "-e", "-J", "-S", "-200", "-t", "chat").stdout
            self.assertNotIn("\x1b[8m", shown)
            self.type("exit")
            end = time.time() + 60
            while not os.path.exists(status) and time.time() < end:
                time.sleep(0.05)
        finally:
            self.tmux("kill-server")

    def test_ctrl_c_at_either_prompt_ends_the_chat_at_once(self):
        self.chat_vault()
        ref = self.install("bob", "shout", SHOUT)
        for at in ("you> ", "Run this? [y/N]"):
            with self.subTest(at=at):
                self.model.reset()
                self.model.chat("", [("c1", "run_agent", json.dumps({"ref": ref, "inputs": {"text": "hey"}}))])
                status = os.path.join(self.tmp, "status")
                if os.path.exists(status):
                    os.remove(status)
                self.start(status)
                try:
                    self.wait_for("you> ")
                    if at != "you> ":
                        self.type("shout hey")
                        self.wait_for(at)
                    started = time.monotonic()
                    self.tmux("send-keys", "-t", "chat", "C-c")
                    while not os.path.exists(status) and time.monotonic() - started < 30:
                        time.sleep(0.01)
                    took = time.monotonic() - started
                    self.assertTrue(os.path.exists(status), self.screen())
                    self.assertLess(took, 1.0, self.screen())
                    with open(status) as f:
                        self.assertEqual(f.read().strip(), "1")
                    self.assertIn("Error: interrupted", self.screen())
                    self.assertNotIn("context canceled", self.screen())
                    # Interrupted at the question, nothing ran.
                    self.assertNotIn("  │ ", self.screen())
                finally:
                    self.tmux("kill-server")


if __name__ == "__main__":
    unittest.main()
