// Runs the real wrapper under python3 and reads what it prints with the
// operations of this package.
#include "agentrun/wrapper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agentrun/bundle.h"
#include "agentrun/envelope.h"
#include "agentrun/events.h"
#include "agentrun/inputs.h"
#include "agentrun/internal.h"
#include "base/files.h"
#include "base/text.h"
#include "testsupport/files_testing.h"

extern char** environ;

namespace agentrun {
namespace {

using base::Json;

struct PyRun {
  int status = -1;  // exit status, -1 when killed by a signal
  std::string out, err;
};

// Starts python3 with `args`, standard input from `stdinText`, and both
// output streams captured through files in `dir`.
PyRun runPython(const std::string& dir, const std::vector<std::string>& args, std::string_view stdinText) {
  PyRun run;
  std::string inPath = dir + "/.stdin", outPath = dir + "/.stdout", errPath = dir + "/.stderr";
  EXPECT_TRUE(base::WriteFile(inPath, stdinText, 0600));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv = {"python3"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, "python3", &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << "posix_spawnp python3";
  if (rc != 0) return run;

  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "python3 did not finish";
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.out = base::ReadFile(outPath).value_or("");
  run.err = base::ReadFile(errPath).value_or("");
  return run;
}

// Splits standard output as the stream reader does: event lines become
// events, the rest stays output for the envelope.
void splitOutput(const std::string& out, std::vector<Event>& events, std::string& rest) {
  for (const auto& line : base::Split(out, "\n")) {
    if (auto e = ParseEventLine(line)) {
      events.push_back(*e);
    } else if (!line.empty()) {
      rest += line + "\n";
    }
  }
}

class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool havePython = system("python3 -c pass >/dev/null 2>&1") == 0;
    if (!havePython) GTEST_SKIP() << "python3 is not available";
    // The agent's files sit in a folder of their own so that the wrapper has
    // to put that folder on the module path itself.
    ASSERT_TRUE(base::MkdirAll(agentDir_, 0700));
    ASSERT_TRUE(base::WriteFile(dir_ + "/wrapper.py", WrapperSource, 0600));
  }

  void writeAgent(const FileMap& files) {
    for (const auto& [name, text] : files) ASSERT_TRUE(base::WriteFile(agentDir_ + "/" + name, text, 0600));
  }
  PyRun runAgent(const std::string& entry, std::string_view stdinText) {
    return runPython(dir_, {"-u", dir_ + "/wrapper.py", agentDir_ + "/" + entry}, stdinText);
  }

  testsupport::TempDir tmp_{"agentrun-wrapper-"};
  std::string dir_ = tmp_.path(), agentDir_ = dir_ + "/agent";
};

TEST_F(WrapperTest, SuccessWithEventsAndTheWholeInputObject) {
  FileMap files = {
      {"helper.py", "NAME = 'helper'\n"},
      {"main.py", R"(import helper
import qel_stream

def run(inputs):
    qel_stream.token("h\u00e9llo")
    qel_stream.progress("loading", 42)
    qel_stream.progress("thinking")
    qel_stream.progress("half", 50.7)
    qel_stream.progress("bad", "not a number")
    qel_stream.log(123)
    print("plain line")
    return {"echo": inputs, "helper": helper.NAME, "snow": "\u2603"}
)"},
  };
  writeAgent(files);
  Json inputs = {{"q", "ça <va>"}};
  Json step = {{"files", Json(files)}, {"entry", "main.py"}};
  std::map<std::string, std::string> binds = {{"API_KEY", "secret"}};
  auto in = EncodeInputs(&inputs, step, &binds);
  ASSERT_TRUE(in);

  PyRun r = runAgent("main.py", *in);
  ASSERT_EQ(r.status, 0) << r.err;
  for (unsigned char c : r.out) ASSERT_LT(c, 0x80) << "wrapper output is not ASCII: " << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos);

  std::vector<Event> events;
  std::string rest;
  splitOutput(r.out, events, rest);
  std::vector<Event> want = {
      {"token", "h\xC3\xA9llo", "", "", -1}, {"progress", "", "", "loading", 42}, {"progress", "", "", "thinking", -1},
      {"progress", "", "", "half", 50},      {"log", "123", "stdout", "", -1},
  };
  EXPECT_EQ(events, want) << r.out;

  auto env = DecodeEnvelope(rest, r.err);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_TRUE(env->OK);
  EXPECT_EQ(env->Error, "");
  ASSERT_TRUE(env->Output);
  auto sent = base::Parse(*in);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*env->Output)["echo"], *sent);  // run() gets the whole input object
  EXPECT_EQ((*env->Output)["helper"], "helper");
  EXPECT_EQ((*env->Output)["snow"], "\xE2\x98\x83");
  EXPECT_TRUE(rest.starts_with("plain line\n")) << rest;
}

TEST_F(WrapperTest, OrderlyFailuresAreEnvelopesWithStatusZero) {
  struct Case {
    std::string name;
    std::string source;  // main.py
    std::string stdinText;
    std::string want;  // the error text, or its beginning when it ends in "*"
  } cases[] = {
      {"run not callable", "run = 5\n", "{}", "wrapper: module must define a callable run(inputs: dict) -> dict"},
      {"bad stdin", "def run(i):\n    return {}\n", "{nope",
       "wrapper: stdin was not valid JSON: Expecting property name enclosed in double quotes: line 1 column 2 (char "
       "1)"},
      {"non-dict result", "def run(i):\n    return [1, 2]\n", "{}", "run() must return a dict, got list"},
      {"not serialisable", "def run(i):\n    return {'x': object()}\n", "{}",
       "run() returned a value that is not JSON-serialisable: Object of type object is not JSON serializable"},
      {"exception without a text form",
       "class Odd(Exception):\n    def __str__(self):\n        raise RuntimeError('no text')\n\n"
       "def run(i):\n    raise Odd()\n",
       "{}", "Odd: <unprintable Odd object>\nTraceback (most recent call last):\n*"},
      {"import error", "import no_such_module_here\n", "{}",
       "ModuleNotFoundError: No module named 'no_such_module_here'\nTraceback (most recent call last):\n*"},
  };
  for (const auto& c : cases) {
    writeAgent({{"main.py", c.source}});
    PyRun r = runAgent("main.py", c.stdinText);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    auto env = DecodeEnvelope(r.out, r.err);
    ASSERT_TRUE(env) << c.name << ": " << env.error().message();
    EXPECT_FALSE(env->OK) << c.name;
    EXPECT_FALSE(env->Output) << c.name;
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(env->Error.starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": " << env->Error;
    } else {
      EXPECT_EQ(env->Error, c.want) << c.name;
    }
  }

  // The wrapper's own argument and loader failures.
  PyRun r = runPython(dir_, {"-u", dir_ + "/wrapper.py"}, "{}");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"ok\": false, \"error\": \"wrapper: missing module path argument\"}\n");
  writeAgent({{"agent.txt", "def run(i):\n    return {}\n"}});
  r = runAgent("agent.txt", "{}");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"ok\": false, \"error\": \"wrapper: could not load module spec\"}\n");
}

TEST_F(WrapperTest, ExceptionCarriesTypeMessageAndShortTraceback) {
  writeAgent({{"main.py", R"(def dive(n):
    if n == 0:
        raise ValueError("boom \u00e9")
    dive(n - 1)

def run(inputs):
    dive(30)
)"}});
  PyRun r = runAgent("main.py", "");
  EXPECT_EQ(r.status, 0) << r.err;
  auto env = DecodeEnvelope(r.out, r.err);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_FALSE(env->OK);
  const std::string& e = env->Error;
  EXPECT_TRUE(e.starts_with("ValueError: boom \xC3\xA9\nTraceback (most recent call last):\n")) << e;
  EXPECT_NE(e.find("/agent/main.py\", line"), std::string::npos) << e;
  // At most 10 frames, counting those the formatter folds into a
  // "[Previous line repeated N more times]" line.
  size_t frames = 0;
  for (size_t at = e.find("  File \""); at != std::string::npos; at = e.find("  File \"", at + 1)) frames++;
  if (auto at = e.find("[Previous line repeated "); at != std::string::npos)
    frames += std::stoul(e.substr(at + std::string_view("[Previous line repeated ").size()));
  EXPECT_EQ(frames, 10u) << e;
}

TEST_F(WrapperTest, ExitAndUnwritableResults) {
  // A request to exit passes through: the agent's status, no envelope.
  writeAgent({{"main.py", "import sys\n\ndef run(inputs):\n    sys.exit(3)\n"}});
  PyRun r = runAgent("main.py", "{}");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  auto env = DecodeEnvelope(r.out, "some stderr");
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().message(), "empty stdout (stderr: some stderr)");

  // NaN is written with the interpreter's non-standard token and the
  // envelope then fails to decode.
  writeAgent({{"main.py", "def run(inputs):\n    return {'x': float('nan')}\n"}});
  r = runAgent("main.py", "{}");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"ok\": true, \"result\": {\"x\": NaN}}\n");
  env = DecodeEnvelope(r.out, r.err);
  ASSERT_FALSE(env);
  EXPECT_TRUE(env.error().message().starts_with("stdout was not a JSON envelope: ")) << env.error().message();
  EXPECT_TRUE(env.error().message().ends_with("(raw: {\"ok\": true, \"result\": {\"x\": NaN}})"));

  // Standard input is read only after the module loaded: a module that
  // reads it at import time leaves the wrapper a blank input, which is {}.
  writeAgent({{"main.py",
               "import sys\nTOP = sys.stdin.read()\n\ndef run(inputs):\n    return {'top': TOP, 'inputs': inputs}\n"}});
  r = runAgent("main.py", "{\"a\": 1}");
  env = DecodeEnvelope(r.out, r.err);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(*env->Output, (Json{{"top", "{\"a\": 1}"}, {"inputs", Json::object()}}));
}

// An agent that takes standard output away leaves the wrapper no way to
// print the result, in each of the ways it can: the wrapper says so in its
// one line and status, never with a traceback of its own. Events written
// after it are dropped without ending the run early.
TEST_F(WrapperTest, AnAgentThatClosesStandardOutput) {
  const std::string ways[] = {
      "sys.stdout.close()",
      "os.close(1)",
      "sys.stdout = None",
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way);
    writeAgent({{"main.py", "import os, sys\nimport qel_stream\n\ndef run(inputs):\n    " + way +
                                "\n    qel_stream.token('lost')\n"
                                "    open(os.path.join(os.path.dirname(__file__), 'ran'), 'w').write('yes')\n"
                                "    return {'done': True}\n"}});
    PyRun r = runAgent("main.py", "{}");
    EXPECT_EQ(r.status, WrapperStdoutGoneStatus);
    EXPECT_EQ(r.err, std::string(WrapperStdoutGone) + "\n");
    EXPECT_EQ(base::ReadFile(agentDir_ + "/ran").value_or(""), "yes");
    (void)base::RemoveAll(agentDir_ + "/ran");
  }
  // An agent that fails after closing it: the failure cannot be told
  // either.
  writeAgent({{"main.py", "import sys\n\ndef run(inputs):\n    sys.stdout.close()\n    raise ValueError('x')\n"}});
  PyRun r = runAgent("main.py", "{}");
  EXPECT_EQ(r.status, WrapperStdoutGoneStatus);
  EXPECT_EQ(r.err, std::string(WrapperStdoutGone) + "\n");
}

TEST_F(WrapperTest, SealedAdapterAndQuotedLiteralsReadBack) {
  auto sealed = ResolveBundle(Json{{"files", {{"chain.py", "support_chain = None\n"}}},
                                   {"runtime", "langchain"},
                                   {"adapter_target", " chain:support_chain "}});
  ASSERT_TRUE(sealed) << sealed.error().message();
  writeAgent(sealed->Files);
  PyRun r = runAgent(sealed->Entry, "{}");
  auto env = DecodeEnvelope(r.out, r.err);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_FALSE(env->OK);
  EXPECT_TRUE(env->Error.starts_with("AdapterError: chain:support_chain is of type NoneType, not a runnable"))
      << env->Error;

  std::string text = std::string("q\"uote b\\ack \\n new\nline cr\r tab\t nul", 37) + std::string(1, '\0') +
                     " \xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8 bad\xff end";
  std::string expected = text;
  expected.replace(expected.find("\xff"), 1, "\xEF\xBF\xBD");
  writeAgent({{"lit.py", "V = " + pyQuote(text) + "\n"},
              {"main.py",
               "import lit, qel_adapter_config\n\ndef run(inputs):\n"
               "    return {'v': lit.V, 'target': qel_adapter_config.ADAPTER_TARGET}\n"}});
  r = runAgent("main.py", "{}");
  env = DecodeEnvelope(r.out, r.err);
  ASSERT_TRUE(env) << env.error().message() << "\n" << r.err;
  ASSERT_TRUE(env->OK) << env->Error;
  EXPECT_EQ((*env->Output)["v"], expected);
  EXPECT_EQ((*env->Output)["target"], "chain:support_chain");
}

}  // namespace
}  // namespace agentrun
