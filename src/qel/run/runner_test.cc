#include "qel/run/runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "convo/convo.h"
#include "qel/run/run_testing.h"
#include "qel/run/runner_internal.h"
#include "testsupport/detached_testing.h"
#include "testsupport/files_testing.h"

namespace qel {
namespace {

// Runs agents through executeLocal with the base interpreter, in a home
// folder of their own.
class ExecuteLocalTest : public LocalRunTest {
 protected:
  base::Result<RunResult> run(const std::string& code, const base::Context& ctx = base::Context::Background()) {
    return executeLocal({}, ctx, dir_, {{"main.py", code}}, "main.py", opts_);
  }
  // Runs `code`, which writes `marker` to stderr once it runs and then
  // outlives any time-out, under time-outs that double from one second until
  // one outlasts the interpreter's start-up on this machine: the time-out
  // whose message carries the marker is the one that hit the running agent.
  // Returns that time-out and its message; stops early at any other outcome.
  // With a helper, the agent starts it and the helper is killed after each
  // attempt, by the watchdog if the run still waits for it long after its
  // time-out.
  struct TimedOut {
    long long timeout_ms = 0;
    std::string message;
    std::chrono::steady_clock::duration took{};
  };
  TimedOut timeOutAfterMarker(const std::string& code, const std::string& marker,
                              testsupport::DetachedHelper* helper = nullptr) {
    TimedOut out;
    for (long long t = 1000;; t *= 2) {
      opts_.TimeoutMs = t;
      if (helper) helper->Arm(std::chrono::milliseconds(t) + std::chrono::seconds(30));
      auto start = std::chrono::steady_clock::now();
      auto r = run(code);
      out = {t, r ? "the run succeeded" : r.error().message(), std::chrono::steady_clock::now() - start};
      if (helper) {
        helper->Disarm();
        helper->Kill();
      }
      if (!base::HasPrefix(out.message, fmt::format("qel: run timed out after {}ms (stderr: ", t)) ||
          out.message.find(marker) != std::string::npos || t >= 32000)
        return out;
    }
  }
  size_t leftoverRunDirs() const {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(tmp_))
      if (base::HasPrefix(e.path().filename().string(), "qel-run-")) n++;
    return n;
  }

  std::string dir_ = home_.root();
};

TEST_F(ExecuteLocalTest, InputsBindingsAndEnvironmentReachTheAgent) {
  opts_.Inputs = base::Json{{"q", "hi"}};
  opts_.Vars = {{"API_KEY", "k1"}, {"bad-name", "v"}, {"MULTI", "a\nb"}};
  auto r = run(R"PY(
import os
def run(inputs):
    return {"inputs": inputs["previous_output"], "bindings": inputs["bindings"],
            "env_key": os.environ.get("API_KEY"), "env_multi": os.environ.get("MULTI"),
            "home": os.environ.get("HOME"), "mcp": os.environ.get("QEL_MCP_URL"),
            "unbuffered": os.environ.get("PYTHONUNBUFFERED"), "entry": sorted(inputs["step_config"]["files"])}
)PY");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->OK) << r->Error;
  auto& out = *r->Result;
  EXPECT_EQ(out["inputs"], (base::Json{{"q", "hi"}}));
  EXPECT_EQ(out["bindings"]["bad-name"], "v");
  EXPECT_EQ(out["env_key"], "k1");
  EXPECT_TRUE(out["env_multi"].is_null());
  EXPECT_TRUE(out["home"].is_null());
  EXPECT_TRUE(out["mcp"].is_null());
  EXPECT_EQ(out["unbuffered"], "1");
  EXPECT_EQ(out["entry"], (base::Json{"main.py"}));
  EXPECT_EQ(leftoverRunDirs(), 0u);
}

// Without TMPDIR the run folder goes in the user's private runtime folder
// when there is one (kept in memory by the system), else in /tmp; with
// TMPDIR, there.
TEST_F(ExecuteLocalTest, TheRunFolderGoesInThePrivateRuntimeFolderWithoutTMPDIR) {
  const std::string runtime = home_.root() + "/runtime";
  ASSERT_TRUE(base::MkdirAll(runtime, 0700));
  const std::string code = "import os\ndef run(inputs):\n    return {'cwd': os.getcwd()}\n";
  struct Case {
    std::optional<std::string> tmpdir;
    mode_t runtime_mode;
    std::string want;
  } cases[] = {
      {std::nullopt, 0700, runtime},
      {std::nullopt, 0755, "/tmp"},
      {tmp_, 0700, tmp_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    testsupport::ScopedEnv env;
    env.Set("TMPDIR", c.tmpdir);
    env.Set("XDG_RUNTIME_DIR", runtime);
    ASSERT_EQ(::chmod(runtime.c_str(), c.runtime_mode), 0);
    auto r = run(code);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->OK) << r->Error;
    std::string cwd = (*r->Result)["cwd"];
    EXPECT_EQ(base::DirName(cwd), c.want);
    EXPECT_TRUE(base::HasPrefix(base::BaseName(cwd), "qel-run-")) << cwd;
    EXPECT_FALSE(base::PathExists(cwd));
  }
}

TEST_F(ExecuteLocalTest, AgentFailureIsAResultNotAnError) {
  auto r = run("def run(inputs):\n    raise RuntimeError('nope')\n");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->OK);
  EXPECT_TRUE(base::HasPrefix(r->Error, "RuntimeError: nope\n"));
}

TEST_F(ExecuteLocalTest, OutcomeMessages) {
  auto exited =
      run("import sys\ndef run(inputs):\n    print('{\"ok\": true}')\n    sys.stderr.write('bye')\n    sys.exit(2)\n");
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().message(), "qel: agent process exited 2: bye");

  auto timed = timeOutAfterMarker(
      "import time, sys\ndef run(inputs):\n    sys.stderr.write('waiting')\n    time.sleep(60)\n", "waiting");
  EXPECT_EQ(timed.message, fmt::format("qel: run timed out after {}ms (stderr: waiting)", timed.timeout_ms));
  EXPECT_LT(timed.took, std::chrono::milliseconds(timed.timeout_ms) + std::chrono::seconds(20));

  opts_.TimeoutMs = 0;
  auto empty = run("import os\ndef run(inputs):\n    os._exit(0)\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "qel: empty stdout (stderr: )");

  opts_.Python = "/nonexistent/python3";
  auto missing = run("def run(inputs):\n    return {}\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "qel: run agent: fork/exec /nonexistent/python3: no such file or directory (stderr: )");
  EXPECT_EQ(leftoverRunDirs(), 0u);
}

// Ends that the agent's own words cannot explain read in plain words, with
// no traceback of the wrapper's and no "-1" for a status that never came;
// the agent's own standard error follows when it wrote any. A line that
// only looks like the wrapper's report is the agent's own output.
TEST_F(ExecuteLocalTest, EndsOutsideTheAgentsWordsArePlain) {
  const std::string closed = "qel: the agent closed its standard output, so its result could not be read";
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"    sys.stdout.close()\n    return {}\n", closed},
      {"    sys.stderr.write('about to go\\n')\n    os.close(1)\n    return {}\n", closed + " (stderr: about to go)"},
      {"    os.kill(os.getpid(), signal.SIGKILL)\n", "qel: the agent was killed by signal 9"},
      {"    sys.stderr.write('hit')\n    sys.stderr.flush()\n    os.kill(os.getpid(), signal.SIGTERM)\n",
       "qel: the agent was killed by signal 15 (stderr: hit)"},
      {"    sys.stderr.write('qel-wrapper: standard output is closed\\n')\n    sys.exit(1)\n",
       "qel: agent process exited 1: qel-wrapper: standard output is closed"},
      {"    sys.stderr.write('qel-wrapper: standard output is closed and more\\n')\n    sys.exit(70)\n",
       "qel: agent process exited 70: qel-wrapper: standard output is closed and more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = run("import os, signal, sys\ndef run(inputs):\n" + c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // What escapes the wrapper (an exception that is no Exception) keeps
  // only the agent's own frames, named without the run folder.
  auto escaped = run("class Halt(BaseException):\n    pass\ndef run(inputs):\n    raise Halt('stop here')\n");
  ASSERT_FALSE(escaped);
  EXPECT_TRUE(base::HasPrefix(escaped.error().message(),
                              "qel: agent process exited 1: Traceback (most recent call last):\n  File \"main.py\", "))
      << escaped.error().message();
  EXPECT_TRUE(base::HasSuffix(escaped.error().message(), "Halt: stop here")) << escaped.error().message();
  EXPECT_EQ(escaped.error().message().find("wrapper.py"), std::string::npos);
  EXPECT_EQ(escaped.error().message().find(tmp_), std::string::npos);
  EXPECT_EQ(leftoverRunDirs(), 0u);
}

TEST_F(ExecuteLocalTest, ACallerDeadlineShorterThanTheTimeoutIsReportedAsTheCallers) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(600));
  auto r = run("import time\ndef run(inputs):\n    time.sleep(60)\n", ctx);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadline));
  EXPECT_EQ(r.error().message(), "qel: run agent: context deadline exceeded (stderr: )");
}

TEST_F(ExecuteLocalTest, CancellingTheCallerKillsTheAgent) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled once the agent runs.
  opts_.OnEvent = [c = cancel](const Event& e) {
    if (e.Text == "started") c();
  };
  auto start = std::chrono::steady_clock::now();
  auto r = run("import time, qel_stream\ndef run(inputs):\n    qel_stream.log('started')\n    time.sleep(60)\n", ctx);
  ASSERT_FALSE(r);
  // Told apart from a crash: its own text, the cancellation in the chain.
  EXPECT_EQ(r.error().message(), "qel: run cancelled before the agent finished");
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(leftoverRunDirs(), 0u);
}

// The agent starts a helper in a session of its own, which keeps the
// agent's stdout and stderr open as long as it lives: it ends with the run.
TEST_F(ExecuteLocalTest, AHelperThatLeftTheGroupDoesNotKeepTheRunWaiting) {
  testsupport::DetachedHelper helper(dir_ + "/helper.pid");
  opts_.Vars = {{"HELPER_PID_FILE", helper.pid_file()}};
  const std::string start_helper = testsupport::kStartDetachedHelperPy;

  // The agent returns, with a small result and with a large one written
  // just before it exits: the run ends well before its time-out, with the
  // whole result.
  for (size_t size : {size_t{10}, size_t{900} * 1024}) {
    SCOPED_TRACE(size);
    opts_.TimeoutMs = 60000;
    helper.Arm(std::chrono::milliseconds(opts_.TimeoutMs) + std::chrono::seconds(10));
    auto start = std::chrono::steady_clock::now();
    auto r = run(start_helper +
                 fmt::format("def run(inputs):\n    start_helper()\n    return {{'blob': 'x' * {}}}\n", size));
    auto took = std::chrono::steady_clock::now() - start;
    helper.Disarm();
    EXPECT_TRUE(helper.started());
    EXPECT_TRUE(testsupport::EndsWithin(helper.pid(), std::chrono::milliseconds(0))) << "the helper outlived its run";
    helper.Kill();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_LT(took, std::chrono::milliseconds(opts_.TimeoutMs));
    ASSERT_TRUE(r->OK) << r->Error;
    EXPECT_EQ((*r->Result)["blob"].get<std::string>().size(), size);
  }
  EXPECT_FALSE(helper.fired()) << "the run waited for the helper";

  // The agent outlives a short time-out: the time-out still ends the run.
  auto timed = timeOutAfterMarker(start_helper +
                                      "import sys, time\ndef run(inputs):\n    start_helper()\n"
                                      "    sys.stderr.write('waiting')\n    time.sleep(60)\n",
                                  "waiting", &helper);
  EXPECT_EQ(timed.message, fmt::format("qel: run timed out after {}ms (stderr: waiting)", timed.timeout_ms));
  EXPECT_FALSE(helper.fired()) << "the run waited for the helper";
  EXPECT_EQ(leftoverRunDirs(), 0u);
}

TEST_F(ExecuteLocalTest, AttachmentsAreBoundAndLimited) {
  std::string small = dir_ + "/note.txt", exact = dir_ + "/exact.bin", over = dir_ + "/over.bin";
  ASSERT_TRUE(base::WriteFile(small, "attached text", 0600));
  ASSERT_TRUE(base::WriteFile(exact, std::string(kMaxAttachmentBytes, 'a'), 0600));
  ASSERT_TRUE(base::WriteFile(over, std::string(kMaxAttachmentBytes + 1, 'a'), 0600));

  opts_.Vars = {{"doc", "from vars"}};
  opts_.Files = {{"doc", small}, {"big", exact}};
  auto r = run(R"PY(
import os
def run(inputs):
    b = inputs["bindings"]
    return {"doc": b["doc"], "big": len(b["big"]), "env": os.environ.get("doc")}
)PY");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r->Result)["doc"], "attached text");
  EXPECT_EQ((*r->Result)["big"], kMaxAttachmentBytes);
  EXPECT_EQ((*r->Result)["env"], "from vars");

  opts_.Files = {{"big", over}};
  auto refused = run("def run(inputs):\n    return {}\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "qel: attachment big is 5242881 bytes — the limit is 5242880 (matching the hosted file size cap)");

  opts_.Files = {{"gone", dir_ + "/missing"}};
  auto missing = bindingsWithAttachments({}, opts_.Files);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::HasPrefix(missing.error().message(), "qel: attachment gone: stat "));

  // A FIFO or a device passes the size check (it has no size) but is not
  // read: a FIFO without a writer would block the run, a device never end.
  std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    auto f = std::async(std::launch::async, [&] { return bindingsWithAttachments({}, {{"odd", path}}); });
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "blocked on " << path;
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    auto odd = f.get();
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message(), "qel: read attachment odd: " + path + " is not a regular file");
  }
  EXPECT_EQ(leftoverRunDirs(), 0u);
}

TEST(AttachmentBinding, TextAsItIsAnythingElseAsADataURI) {
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n\0\0", 10);
  const std::string uri = "data:image/png;base64," + base::Base64Encode(bytes);
  struct tc {
    const char* name;
    std::string data, type, want;
  };
  const tc cases[] = {
      {"text", "plain \u00e9 text\n", "text/plain", "plain \u00e9 text\n"},
      {"text whatever its type", "{\"a\": 1}", "image/png", "{\"a\": 1}"},
      {"empty", "", "", ""},
      {"binary with its type", bytes, "image/png", uri},
      {"type with parameters", "\xff", "audio/webm;codecs=opus", "data:audio/webm;codecs=opus;base64,/w=="},
      {"no type", "\xff\xfe", "", "data:application/octet-stream;base64,//4="},
      {"blank type", "\xff\xfe", "  ", "data:application/octet-stream;base64,//4="},
      {"a type that is not one", "\xff\xfe", "png", "data:application/octet-stream;base64,//4="},
      {"a type that would end the header", "\xff\xfe", "a/b,c", "data:application/octet-stream;base64,//4="},
      {"valid UTF-8 with NUL bytes is not text", std::string("RIFF\0\0WAVE", 10), "audio/wav",
       "data:audio/wav;base64," + base::Base64Encode(std::string("RIFF\0\0WAVE", 10))},
  };
  for (const auto& c : cases) EXPECT_EQ(attachmentBinding(c.data, c.type), c.want) << c.name;
}

TEST_F(ExecuteLocalTest, ABinaryAttachmentReachesTheAgentWhole) {
  std::string blob = dir_ + "/blob.bin";
  std::string bytes;
  for (int i = 0; i < 4096; i++) bytes += static_cast<char>(i * 7 % 256);
  ASSERT_TRUE(base::WriteFile(blob, bytes, 0600));
  opts_.Files = {{"blob", blob}};
  opts_.FileTypes = {{"blob", "application/x-test"}};
  auto r = run(R"PY(
import base64, hashlib
def run(inputs):
    v = inputs["bindings"]["blob"]
    head, data = v.split(";base64,", 1)
    return {"head": head, "sha": hashlib.sha256(base64.b64decode(data)).hexdigest()}
)PY");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r->Result)["head"], "data:application/x-test");
  EXPECT_EQ((*r->Result)["sha"], base::Sha256Hex(bytes));
}

// The wrapper starts from the home folder: an agent file of its name is
// the agent's own, and the agent's imports, its working folder and its
// search path are the run folder's.
TEST_F(ExecuteLocalTest, AnAgentFileNamedWrapperIsItsOwnAndSubfoldersAreStaged) {
  auto r = executeLocal({}, base::Context::Background(), dir_,
                        {{"main.py",
                          "import os, sys\nfrom pkg import helper\nimport wrapper\n"
                          "def run(inputs):\n    return {'v': helper.V, 'w': wrapper.W, 'p0': sys.path[0],\n"
                          "            'cwd': os.getcwd(), 'files': sorted(os.listdir('.'))}\n"},
                         {"wrapper.py", "W = 'mine'\n"},
                         {"pkg/helper.py", "V = 7\n"},
                         {"pkg/__init__.py", ""}},
                        "main.py", opts_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r->Result)["v"], 7);
  EXPECT_EQ((*r->Result)["w"], "mine");
  std::string cwd = (*r->Result)["cwd"];
  EXPECT_EQ(base::DirName(cwd), tmp_);
  EXPECT_EQ((*r->Result)["p0"], cwd);
  EXPECT_EQ((*r->Result)["files"], base::Json::parse(R"(["main.py", "pkg", "wrapper.py"])"));
}

TEST_F(ExecuteLocalTest, HistoryBecomesTheConversationInput) {
  auto h = std::make_shared<convo::History>();
  h->ConversationID = "c1";
  h->Messages.push_back({"user", "hello", std::chrono::system_clock::now()});
  opts_.History = h;
  auto r = run("def run(inputs):\n    return {'prev': inputs['previous_output']}\n");
  ASSERT_TRUE(r) << r.error().message();
  auto prev = (*r->Result)["prev"];
  ASSERT_EQ(prev.size(), 1u);
  EXPECT_EQ(prev["conversation"]["conversation_id"], "c1");
  EXPECT_EQ(prev["conversation"]["messages"][0]["content"], "hello");
}

// An agent that prints its own envelope line, nested far deeper than any
// result needs, fails the run with the decoder's message instead of
// crashing the program that copies the result.
TEST_F(ExecuteLocalTest, ADeeplyNestedEnvelopeFailsTheRun) {
  auto r = run(R"PY(
import os, sys
def run(inputs):
    sys.stdout.write('{"ok": true, "result": {"a": ' + '[' * 9990 + ']' * 9990 + '}}\n')
    sys.stdout.flush()
    os._exit(0)
)PY");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().message(),
                              "qel: stdout was not a JSON envelope: exceeded max depth of 1000 at byte 1027 (raw: "))
      << r.error().message().substr(0, 200);
  EXPECT_EQ(leftoverRunDirs(), 0u);
}

TEST(DevWorkDir, SameFolderInAnyCaseSharesOneWorkFolder) {
  testsupport::TempHome home("home");
  auto a = devWorkDir("/Some/Agent/Folder");
  auto b = devWorkDir("/some/agent/folder/");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(base::BaseName(*a).size(), 16u);
  // Letter case beyond ASCII counts the same; other letters do not.
  struct Case {
    std::string x, y;
    bool same;
  } cases[] = {
      {"/x/Été", "/x/été", true},     {"/X/ÉTÉ", "/x/été", true},
      {"/x/ΑΓΕΝΤ", "/x/αγεντ", true}, {"/x/\xe2\x84\xaait", "/x/kit", true},  // Kelvin sign
      {"/x/été", "/x/ete", false},    {"/x/straße", "/x/strasse", false},
  };
  for (const auto& c : cases) {
    auto x = devWorkDir(c.x);
    auto y = devWorkDir(c.y);
    ASSERT_TRUE(x && y);
    EXPECT_EQ(*x == *y, c.same) << c.x << " vs " << c.y;
  }
  EXPECT_EQ(base::DirName(*a), home.path() + "/dev");
  EXPECT_EQ(testsupport::ModeOf(*a), 0700u);
}

}  // namespace
}  // namespace qel
