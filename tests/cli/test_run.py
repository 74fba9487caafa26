"""orvel run: folder agents, the live printer, inputs, bindings and failures."""

import json
import os
import stat
import subprocess
import sys
import unittest

from harness import OrvelTest

GREETER = '''import sys, qel_stream
def run(inputs):
    prev = inputs["previous_output"]
    sys.stderr.write("a warning\\n")
    sys.stderr.flush()
    qel_stream.progress("loading", 40)
    qel_stream.token("Hello, ")
    qel_stream.token(prev.get("name", "world"))
    print("plain stdout line")
    qel_stream.progress("")
    qel_stream.token("!")
    return {"greeting": "Hello, " + prev.get("name", "world") + "!", "vars": inputs["bindings"], "html": "<&>"}
'''


class RunFolderTest(OrvelTest):
    def test_printer_lines_and_result_json(self):
        folder = self.agent_folder("greeter", GREETER)
        rc, out, err = self.orvel("run", folder, "--skip-deps", "--in", "-", stdin='{"name": "Ada"}')
        self.assertEqual(rc, 0, err)
        # stdout and stderr lines keep their order only within a stream: the
        # stderr line lands between any two stdout lines, or inside the token
        # run, which it then breaks.
        lines = ["· loading (40%)\n", "Hello, Ada\n", "· plain stdout line\n", "· working\n", "!\n"]
        warning = "! a warning\n"
        allowed = {"".join(lines[:i] + [warning] + lines[i:]) for i in range(len(lines) + 1)}
        allowed.add("".join(lines[:1] + ["Hello, \n", warning, "Ada\n"] + lines[2:]))
        self.assertIn(err, allowed)
        self.assertEqual(out, '{\n  "greeting": "Hello, Ada!",\n  "html": "\\u003c\\u0026\\u003e",\n  "vars": {}\n}\n')

    def test_inputs_from_a_file_and_bindings(self):
        folder = self.agent_folder("greeter", GREETER)
        path = self.write("in.json", '{"name": "Bo"}')
        rc, out, err = self.orvel("run", "--quiet", folder, "--skip-deps", "--in", path, "--var", "K=1",
                                  "--var", "E=", "--var", "K=a=b")
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "")
        result = json.loads(out)
        self.assertEqual(result["greeting"], "Hello, Bo!")
        self.assertEqual(result["vars"], {"K": "a=b", "E": ""})

    def test_input_and_binding_refusals(self):
        folder = self.agent_folder("greeter", GREETER)
        cases = [
            (["--in", self.write("arr.json", "[1]")],
             "Error: inputs must be a JSON object: json: cannot read array into inputs (an object)\n"),
            (["--in", os.path.join(self.tmp, "missing.json")],
             f"Error: read inputs: open {self.tmp}/missing.json: no such file or directory\n"),
            (["--var", "NOEQUALS"], 'Error: invalid --var "NOEQUALS": want KEY=VALUE\n'),
            (["--var", " =v"], 'Error: invalid --var " =v": want KEY=VALUE\n'),
        ]
        for extra, want in cases:
            rc, out, err = self.orvel("run", folder, "--skip-deps", *extra)
            self.assertEqual((rc, out, err), (1, "", want), extra)
        rc, out, err = self.orvel("run")
        self.assertEqual(err, "Error: usage: orvel run <owner/name | folder> [--in input.json] [--var K=V] [--skip-deps] [--quiet]\n")

    def test_inputs_are_capped(self):
        folder = self.agent_folder("size", "def run(inputs):\n    return {'n': len(inputs['previous_output']['s'])}\n")
        limit = 16 << 20
        at_limit = '{"s": "' + "x" * (limit - 9) + '"}'
        self.assertEqual(len(at_limit), limit)
        rc, out, err = self.orvel("run", folder, "--skip-deps", "--in", "-", stdin=at_limit, timeout=120)
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out), {"n": limit - 9})
        for extra, stdin, source in [(["--in", "/dev/zero"], None, "/dev/zero"),
                                     (["--in", "-"], at_limit + " ", "/dev/stdin")]:
            rc, out, err = self.orvel("run", folder, "--skip-deps", *extra, stdin=stdin, timeout=60)
            self.assertEqual((rc, out, err), (1, "", f"Error: read inputs: {source} is over the limit of {limit} bytes\n"))

    def test_a_relative_temporary_folder_is_the_one_under_the_start_folder(self):
        folder = self.agent_folder("where", "import os\ndef run(inputs):\n"
                                            "    return {'tmp': os.environ.get('TMPDIR'), 'cwd': os.getcwd()}\n")
        os.mkdir(os.path.join(self.tmp, "tmp"))
        rc, out, err = self.orvel("run", folder, "--skip-deps", env={"TMPDIR": "tmp"})
        self.assertEqual(rc, 0, err)
        got = json.loads(out)
        # The agent runs in a folder of its own under that folder, and is
        # told the folder's whole path.
        self.assertEqual(got["tmp"], os.path.join(self.tmp, "tmp"))
        self.assertEqual(os.path.dirname(got["cwd"]), os.path.join(self.tmp, "tmp"))
        self.assertEqual(os.listdir(os.path.join(self.tmp, "tmp")), [])

    def test_blank_input_file_is_an_empty_object(self):
        folder = self.agent_folder("echo", "def run(inputs):\n    return {'prev': inputs['previous_output']}\n")
        rc, out, err = self.orvel("run", folder, "--skip-deps", "--in", self.write("blank.json", "  \n"))
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out), {"prev": {}})

    def test_an_agent_that_raises(self):
        folder = self.agent_folder("boom", "def run(inputs):\n    raise ValueError('broken on purpose')\n")
        rc, out, err = self.orvel("run", folder, "--skip-deps")
        self.assertEqual(rc, 1)
        self.assertEqual(out, "")
        # The traceback names the agent's own file, relative to the run
        # folder, without the wrapper's frame.
        self.assertEqual(err, "Error: the agent raised an error:\nValueError: broken on purpose\n"
                              "Traceback (most recent call last):\n"
                              '  File "main.py", line 2, in run\n'
                              "    raise ValueError('broken on purpose')\n"
                              "ValueError: broken on purpose\n")

    def test_managed_environment_under_the_home_folder(self):
        folder = self.agent_folder("envy", "import sys\ndef run(inputs):\n    return {'prefix': sys.prefix}\n")
        rc, out, err = self.orvel("run", folder)
        self.assertEqual(rc, 0, err)
        prefix = json.loads(out)["prefix"]
        self.assertTrue(prefix.startswith(os.path.join(self.home, "dev") + "/"), prefix)
        self.assertTrue(prefix.endswith("/venv"), prefix)


# What the agent sees of its run: its folder's files, its search path, and
# the threads of the orvel that started it (the agent's parent is the
# keeper of its process tree, a process of orvel's own with one thread,
# whose parent is orvel).
LOOKER = """import os, sys
def run(inputs):
    keeper = os.getppid()
    with open("/proc/%d/stat" % keeper) as f:
        orvel = int(f.read().rsplit(")", 1)[1].split()[1])
    return {"files": sorted(os.listdir(".")), "path0": sys.path[0], "cwd": os.getcwd(),
            "keeper_threads": len(os.listdir("/proc/%d/task" % keeper)),
            "keeper_is_orvel": os.readlink("/proc/%d/exe" % keeper) == os.readlink("/proc/%d/exe" % orvel),
            "orvel_threads": len(os.listdir("/proc/%d/task" % orvel))}
"""


class RunWrapperTest(OrvelTest):
    """The wrapper is kept once in the home folder and started from there."""

    def runner_dir(self):
        return os.path.join(self.home, "runner")

    def kept(self):
        names = [n for n in os.listdir(self.runner_dir()) if n.startswith("wrapper-")]
        self.assertEqual(len(names), 1, names)
        return os.path.join(self.runner_dir(), names[0])

    def look(self, folder):
        rc, out, err = self.orvel("run", folder, "--skip-deps", "--quiet")
        self.assertEqual(rc, 0, err)
        return json.loads(out)

    def test_the_run_folder_holds_the_agents_files_only_and_a_run_starts_no_thread_of_its_own(self):
        folder = self.agent_folder("looker", LOOKER)
        got = self.look(folder)
        self.assertEqual(got["files"], ["main.py"])
        self.assertEqual(got["path0"], got["cwd"])
        self.assertEqual(os.path.dirname(got["cwd"]), self.tmp)
        # The main thread alone: the loop that reads the agent takes an
        # interrupt too.
        self.assertEqual(got["orvel_threads"], 1)
        self.assertEqual(got["keeper_threads"], 1)
        self.assertTrue(got["keeper_is_orvel"])
        path = self.kept()
        self.assertEqual(os.stat(path).st_mode & 0o7777, 0o600)
        self.assertEqual(os.stat(self.runner_dir()).st_mode & 0o7777, 0o700)

    def test_a_damaged_copy_is_never_run(self):
        folder = self.agent_folder("looker", LOOKER)
        self.look(folder)
        path = self.kept()
        with open(path, "rb") as f:
            sound = f.read()
        # The same size, a result of its own instead of the agent's.
        altered = sound.replace(b"result = run(inputs)", b"result = dict(dmg=1)")
        self.assertEqual(len(altered), len(sound))
        outside = os.path.join(self.tmp, "outside.py")

        def write(data, uid=None):
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o600)
            if uid is not None:
                os.chown(path, uid, uid)

        def link():
            with open(outside, "wb") as f:
                f.write(altered)
            os.symlink(outside, path)

        def folder_in_its_place():
            os.mkdir(path)
            with open(os.path.join(path, "x.py"), "wb") as f:
                f.write(altered)

        cases = [
            ("truncated", lambda: write(sound[:len(sound) // 3])),
            ("altered", lambda: write(altered)),
            ("a link", link),
            ("a folder", folder_in_its_place),
            ("another account's", lambda: write(altered, uid=65534)),
        ]
        for name, damage in cases:
            with self.subTest(name):
                os.unlink(path)
                damage()
                got = self.look(folder)
                self.assertEqual(got["files"], ["main.py"])
                st = os.lstat(path)
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual((st.st_uid, st.st_mode & 0o7777), (os.geteuid(), 0o600))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), sound)
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), altered)
        # The folder that stood in its place is kept aside for its owner.
        self.assertEqual(len([n for n in os.listdir(self.runner_dir()) if ".refused-" in n]), 1)

    def test_a_new_version_goes_beside_the_old_which_goes_once_no_run_uses_it(self):
        folder = self.agent_folder("looker", LOOKER)
        os.makedirs(self.runner_dir(), mode=0o700)
        free = os.path.join(self.runner_dir(), "wrapper-00000000000000aa.py")
        used = os.path.join(self.runner_dir(), "wrapper-00000000000000bb.py")
        for p in (free, used):
            with open(p, "w") as f:
                f.write("print('an older wrapper')\n")
        # Another process's run of that version holds its copy.
        holder = subprocess.Popen([sys.executable, "-c",
                                   "import fcntl, sys\nf = open(sys.argv[1])\nfcntl.flock(f, fcntl.LOCK_SH)\n"
                                   "print('held', flush=True)\nsys.stdin.read()\n", used],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.stdin.close)
        self.addCleanup(holder.wait, 30)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), "held\n")
        self.look(folder)
        names = sorted(n for n in os.listdir(self.runner_dir()) if n.startswith("wrapper-"))
        self.assertEqual(len(names), 2, names)
        self.assertIn(os.path.basename(used), names)
        self.assertNotIn(os.path.basename(free), names)
        self.assertEqual(self.look(folder)["files"], ["main.py"])


class AdapterFolderTest(OrvelTest):
    def test_a_langchain_adapter_folder_streams_and_normalises(self):
        self.write("chainy/agent.yaml", 'name: "chainy"\ndescription: "An adapter agent"\nversion: "0.1.0"\n'
                   'adapter: "langchain"\nadapter_target: "chain:agent_chain"\n'
                   'inputs:\n  - name: "subject"\n    description: "What to greet"\n')
        self.write("chainy/chain.py", """
class AgentChain:
    def stream(self, chain_input):
        yield "Hello, "
        yield chain_input.get("subject") or "world"
    def invoke(self, chain_input):
        return "".join(self.stream(chain_input))

agent_chain = AgentChain()
""")
        rc, out, err = self.orvel("run", os.path.join(self.tmp, "chainy"), "--skip-deps", "--in", "-",
                                  stdin='{"subject": "x"}')
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out), {"output": "Hello, x"})
        self.assertEqual(err, "· running LangChain runnable\nHello, x\n")


class EntryTest(OrvelTest):
    def test_version_unknown_word_and_usage(self):
        rc, out, err = self.orvel("version")
        self.assertEqual(rc, 0)
        self.assertRegex(out, r"^orvel \S+\n$")
        rc, out, err = self.orvel("frobnicate")
        self.assertEqual(rc, 2)
        self.assertTrue(err.startswith('orvel: unknown command "frobnicate"\n'), err)
        rc, help_out, help_err = self.orvel("help")
        self.assertEqual(rc, 0)
        self.assertEqual(err, 'orvel: unknown command "frobnicate"\n\n' + help_out + help_err)


if __name__ == "__main__":
    unittest.main()
