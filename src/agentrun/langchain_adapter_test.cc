// Runs the LangChain adapter module as a sealed adapter agent runs it: the
// files from SealAdapter, the real wrapper under python3, the input object
// from EncodeInputs on standard input. Duck-typed runnables in
// testdata/langchain stand in for LangChain objects.
#include <embedded/LangchainAdapterSource.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "agentrun/bundle.h"
#include "agentrun/envelope.h"
#include "agentrun/events.h"
#include "agentrun/inputs.h"
#include "agentrun/wrapper.h"
#include "base/files.h"
#include "base/text.h"
#include "testsupport/files_testing.h"

// POSIX leaves the declaration of this array to the program; childEnv walks it up to its null
// entry.
extern char** environ;

namespace agentrun {
namespace {

using base::Json;

// The interpreter behind "python3", resolved once: starting it by its own
// path skips any launcher script in front of it. Empty when there is none.
const std::string& python() {
  // The lambda runs on the first call only, and an empty result is kept too, so a missing
  // interpreter is looked for once per test process.
  static const std::string path = [] {
    std::string out;
    // The shell's complaint about a missing python3 goes to /dev/null; the failure still shows in
    // the exit status that pclose returns.
    FILE* p = popen("python3 -c 'import sys; print(sys.executable)' 2>/dev/null", "r");
    if (!p) return out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // A failed command counts as no interpreter, whatever it printed before it failed.
    if (pclose(p) != 0) return std::string();
    // Python's print ends the path with a newline, which would otherwise become part of the file
    // name given to posix_spawn.
    return std::string(base::TrimSpaceView(out));
  }();
  return path;
}

// Every Python file of testdata/langchain, by file name.
FileMap fixtureFiles() {
  FileMap files;
  std::filesystem::path dir = std::filesystem::path(ORVEL_SOURCE_DIR) / "src/agentrun/testdata/langchain";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".py") continue;
    auto text = base::ReadFile(entry.path().string());
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void. An
    // unreadable file fails the test but does not stop the loop.
    EXPECT_TRUE(text) << entry.path();
    if (text) files[entry.path().filename().string()] = *text;
  }
  return files;
}

// This process's environment without ADAPTER_TARGET, plus `extra`.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // A target set in the shell that runs the tests would win over the sealed config and change
    // the answers. The "=" in the prefix limits the match to exactly this name.
    if (!std::string_view(*e).starts_with("ADAPTER_TARGET=")) env.emplace_back(*e);
  }
  // Appended after the filter, so a case can still set ADAPTER_TARGET itself.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts the interpreter with `args` in `dir`: standard input from
// dir/.stdin, output streams into dir/.stdout and dir/.stderr.
pid_t startPython(const std::string& dir, const std::vector<std::string>& args, std::vector<std::string> env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Opened read-only and without O_CREAT, so the caller must write .stdin before the start.
  posix_spawn_file_actions_addopen(&fa, 0, (dir + "/.stdin").c_str(), O_RDONLY, 0);
  // Output goes to files and not to pipes: nobody reads while the child runs, and a full pipe
  // would block it until the deadline.
  posix_spawn_file_actions_addopen(&fa, 1, (dir + "/.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir + "/.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv = {python()};
  argv.insert(argv.end(), args.begin(), args.end());
  // posix_spawn takes arrays of writable char pointers that end in null. The pointers lead into
  // argv and env, so neither vector may change between here and the spawn; env is taken by value
  // to give writable strings.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = -1;
  // The error comes back as the return value, not through errno, and pid is meaningful only when
  // it is 0.
  int rc = posix_spawn(&pid, python().c_str(), &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << "posix_spawn " << python();
  return rc == 0 ? pid : -1;
}

// Waits for a started process; its exit status, or -1 when it was killed.
int waitPython(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  // A pid of -1 marks a failed start. Handed to waitpid it would mean any child, and so could reap
  // the process of another case.
  if (pid < 0) return -1;
  int wstatus = 0;
  // With WNOHANG the call gives 0 while the child still runs, so the loop polls every 5 ms and can
  // watch the deadline between polls.
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "python3 did not finish";
      kill(pid, SIGKILL);
      // The blocking wait after SIGKILL reaps the child, so it does not stay behind as a zombie.
      waitpid(pid, &wstatus, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An exit status lies between 0 and 255, so -1 cannot be mistaken for one.
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// Compared as a whole with the parsed event: a change to the adapter's stage text breaks every
// case that expects progress.
const Event kProgress{"progress", "", "", "running LangChain runnable", -1};

// One run of an adapter agent and what it should give.
struct Case {
  // Shown by SCOPED_TRACE when a check fails. The tables fill this struct with designated
  // initialisers, which C++ accepts only in declaration order, so moving a field means reordering
  // the cases that use it.
  std::string name;
  // The target sealed into qel_adapter_config.py, "chain:<object>".
  std::string sealed = "config_runnable";
  // The run's inputs ("previous_output"); null for none.
  Json previous = nullptr;
  // Passed to EncodeInputs. The echo cases show them arriving as keys of the chain input, below
  // the keys of the previous output.
  std::map<std::string, std::string> bindings;
  // Entries added to the step config {"files", "entry"}.
  Json stepExtra = Json::object();
  // Replaces the step config when set.
  std::optional<Json> step;
  // Entries added to the process environment.
  std::vector<std::string> env;
  // Replaces (or, when empty, removes) the sealed qel_adapter_config.py.
  std::optional<std::string> config;
  // Standard input in place of the encoded input object.
  std::optional<std::string> stdinText;

  // Expected: the result object of a success, or pieces of the error text
  // of a failure; the tokens streamed; whether the progress stage came
  // (it comes once the runnable is loaded).
  std::optional<Json> result;
  // Looked at only when `result` is unset; a case without a result is thereby expected to fail,
  // even if it lists no pieces.
  std::vector<std::string> errorHas;
  std::vector<std::string> errorLacks;
  // Compared in order and completely: a missing, extra or empty token fails the case. They may be
  // set for a failing run too, since tokens sent before the error stay sent.
  std::vector<std::string> tokens;
  bool progress = true;
};

// What one child left behind, split for the two checks that follow: the events are compared
// directly, while `rest` and `err` go to DecodeEnvelope.
struct Outcome {
  int status = -1;
  std::vector<Event> events;
  std::string rest;  // standard output without the event lines
  std::string err;
};

// Each table test hands its cases to check, which has runAll prepare, start and collect them and
// then compares every outcome with its case. A test whose expectations do not fit check calls
// runAll itself.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so a machine without
    // python3 reports skipped tests and not failures.
    if (python().empty()) GTEST_SKIP() << "python3 is not available";
    fixtures_ = fixtureFiles();
    // The file that runAll names as the agent's entry; sealing would have nothing to work on
    // without it.
    ASSERT_TRUE(fixtures_.contains("chain.py"));
  }

  // Seals and writes the agent of each case into a folder of its own and
  // runs them, a few at a time.
  std::vector<Outcome> runAll(const std::vector<Case>& cases) {
    // Sized up front so that one index means the same case in cases, outcomes, dirs and, later,
    // pids.
    std::vector<Outcome> outcomes(cases.size());
    std::vector<std::string> dirs(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      dirs[i] = dir_ + "/case-" + std::to_string(i);
      std::string agentDir = dirs[i] + "/agent";
      EXPECT_TRUE(base::MkdirAll(agentDir, 0700));
      EXPECT_TRUE(base::WriteFile(dirs[i] + "/wrapper.py", WrapperSource, 0600));

      // Blanks and capitals in the runtime name are on purpose: every case also checks that
      // sealing accepts such a spelling.
      auto sealed = SealAdapter(" LangChain ", fixtures_, "chain.py", "chain:" + c.sealed);
      EXPECT_TRUE(sealed) << c.name << ": " << sealed.error().message();
      // The folder then lacks its agent files and .stdin, but the case keeps its place in the
      // vectors and is still started below.
      if (!sealed) continue;
      EXPECT_EQ(sealed->Entry, "qel_langchain_adapter.py");
      EXPECT_EQ(sealed->Files["qel_langchain_adapter.py"], LangchainAdapterSource);
      // Takes its copy of the files before the config file is replaced or removed below. The step
      // config therefore still lists the sealed version, while the folder holds what the case asks
      // for.
      Json step = c.step.value_or(Json{{"files", Json(sealed->Files)}, {"entry", sealed->Entry}});
      // A case that sets `step` gets exactly that object; its stepExtra would be ignored.
      if (!c.step) step.update(c.stepExtra);
      if (c.config) {
        // Three states: unset keeps the sealed config file, an empty string deletes it, and other
        // text replaces its contents.
        if (c.config->empty()) {
          sealed->Files.erase(std::string(AdapterConfigFileName));
        } else {
          sealed->Files[std::string(AdapterConfigFileName)] = *c.config;
        }
      }
      // Written after the config change, and into agent/, a folder apart from wrapper.py.
      for (const auto& [name, text] : sealed->Files) EXPECT_TRUE(base::WriteFile(agentDir + "/" + name, text, 0600));

      std::string input;
      if (c.stdinText) {
        input = *c.stdinText;
      } else {
        // The pointer to `previous` is never null; a case without previous output passes a JSON
        // null instead.
        auto in = EncodeInputs(&c.previous, step, &c.bindings);
        EXPECT_TRUE(in) << c.name;
        if (in) input = *in;
      }
      EXPECT_TRUE(base::WriteFile(dirs[i] + "/.stdin", input, 0600));
    }

    constexpr size_t kParallel = 4;
    // One deadline for all the cases together, not 120 seconds each. Once it has passed, each
    // child still running is killed when its turn to be waited for comes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::vector<pid_t> pids(cases.size(), -1);
    for (size_t next = 0, done = 0; done < cases.size();) {
      // next - done is the number of children started but not yet waited for. With six cases, 0 to
      // 3 start at once; after case 0 is reaped, 4 - 1 = 3 is below the limit and case 4 starts.
      // Waiting goes in case order, so a slow case delays new starts even when later ones have
      // finished.
      while (next < cases.size() && next - done < kParallel) {
        // The option -u stops Python from buffering its output, so the files hold what a child
        // wrote even if it is killed.
        pids[next] =
            startPython(dirs[next], {"-u", dirs[next] + "/wrapper.py", dirs[next] + "/agent/qel_langchain_adapter.py"},
                        childEnv(cases[next].env));
        ++next;
      }
      outcomes[done].status = waitPython(pids[done], deadline);
      ++done;
    }

    // Reading starts only after every child has been waited for, so the files are complete.
    for (size_t i = 0; i < cases.size(); ++i) {
      Outcome& o = outcomes[i];
      std::string out = base::ReadFile(dirs[i] + "/.stdout").value_or("");
      o.err = base::ReadFile(dirs[i] + "/.stderr").value_or("");
      for (const auto& line : base::Split(out, "\n")) {
        if (auto e = ParseEventLine(line)) {
          o.events.push_back(*e);
        } else if (!line.empty()) {
          // The envelope ends up here, with anything else that was printed. Empty lines are
          // dropped, among them the empty piece that Split gives after a final newline.
          o.rest += line + "\n";
        }
      }
    }
    return outcomes;
  }

  void check(const std::vector<Case>& cases) {
    auto outcomes = runAll(cases);
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const Outcome& o = outcomes[i];
      SCOPED_TRACE(c.name);
      // Expected of failing runs as well: an error of the agent is reported in the envelope, not
      // through the exit status.
      EXPECT_EQ(o.status, 0) << o.err;

      // The full sequence, progress first and then the tokens. Comparing whole vectors also
      // catches events that should not have come.
      std::vector<Event> want;
      if (c.progress) want.push_back(kProgress);
      for (const auto& t : c.tokens) want.push_back(Event{"token", t, "", "", -1});
      EXPECT_EQ(o.events, want);

      auto env = DecodeEnvelope(o.rest, o.err);
      // ASSERT returns from check, so the cases after one without a readable envelope are not
      // compared.
      ASSERT_TRUE(env) << env.error().message();
      if (c.result) {
        EXPECT_TRUE(env->OK) << env->Error;
        ASSERT_TRUE(env->Output);
        EXPECT_EQ(*env->Output, *c.result);
      } else {
        EXPECT_FALSE(env->OK);
        EXPECT_FALSE(env->Output);
        // Every failure in these tables must carry a Python traceback after its message. An error
        // text without one needs a check of its own, as in NormalisesWhatTheRunnableReturns.
        EXPECT_NE(env->Error.find("\nTraceback (most recent call last):\n"), std::string::npos) << env->Error;
        for (const auto& piece : c.errorHas)
          EXPECT_NE(env->Error.find(piece), std::string::npos) << piece << "\nin: " << env->Error;
        for (const auto& piece : c.errorLacks)
          EXPECT_EQ(env->Error.find(piece), std::string::npos) << piece << "\nin: " << env->Error;
      }
    }
  }

  // Must stay above dir_: members are initialised in declaration order, and dir_ takes its path
  // from this one.
  testsupport::TempDir tmp_{"agentrun-langchain-"};
  std::string dir_ = tmp_.path();
  FileMap fixtures_;
};

// The result object when the runnable's answer comes down to text alone.
Json out(std::string text) { return Json{{"output", std::move(text)}}; }

// Each place that can name the target leads to a runnable with its own answer, so the output tells
// which place won: environment, then step config, then sealed config. A blank value, or one that
// is not text, passes the choice on to the next place.
TEST_F(AdapterTest, FindsTheTargetInOrder) {
  check({
      {.name = "environment wins over the sealed config",
       .env = {"ADAPTER_TARGET=  chain:env_runnable \t"},
       .result = out("from env")},
      {.name = "environment wins over the step config",
       .stepExtra = {{"adapter_target", "chain:step_runnable"}},
       .env = {"ADAPTER_TARGET=chain:env_runnable"},
       .result = out("from env")},
      {.name = "blank environment: step config, trimmed, wins over the sealed config",
       .stepExtra = {{"adapter_target", "  chain:step_runnable\n"}},
       .env = {"ADAPTER_TARGET=   "},
       .result = out("from step config")},
      {.name = "blank step config target: sealed config",
       .stepExtra = {{"adapter_target", " "}},
       .result = out("from config module")},
      {.name = "step config target that is not text: sealed config",
       .stepExtra = {{"adapter_target", 5}},
       .result = out("from config module")},
      {.name = "sealed config only", .result = out("from config module")},
      {.name = "sealed config value trimmed",
       .config = "ADAPTER_TARGET = '  chain:config_runnable  '\n",
       .result = out("from config module")},
      {.name = "no config module and nothing else: blank target names the three places",
       .config = "",
       .errorHas = {"AdapterError: ", "adapter_target", "agent.yaml", "Studio", "ADAPTER_TARGET"},
       .progress = false},
      {.name = "config value that is not text counts as blank",
       .config = "ADAPTER_TARGET = 5\n",
       .errorHas = {"AdapterError: ", "agent.yaml", "Studio", "ADAPTER_TARGET"},
       .progress = false},
      {.name = "config module that fails to import counts as blank",
       .config = "raise ImportError('broken config')\n",
       .errorHas = {"AdapterError: ", "agent.yaml", "Studio", "ADAPTER_TARGET"},
       .progress = false},
      {.name = "halves of the target are trimmed",
       .env = {"ADAPTER_TARGET= chain : env_runnable "},
       .result = out("from env")},
  });
}

// Most cases fail while the target is being loaded, which is before the progress event, hence
// progress = false. In the list of public names lima is the twelfth, so "mike" must be missing
// from the text. The factory case returns its own call count to show that it was called only once.
TEST_F(AdapterTest, ImportingTheRunnable) {
  check({
      {.name = "target without a colon",
       .env = {"ADAPTER_TARGET=chain.env_runnable"},
       .errorHas = {"AdapterError: ", "'chain.env_runnable'", "module:object"},
       .progress = false},
      {.name = "empty object name",
       .env = {"ADAPTER_TARGET=chain:"},
       .errorHas = {"AdapterError: ", "'chain:'", "module:object"},
       .progress = false},
      {.name = "empty module path",
       .env = {"ADAPTER_TARGET= : env_runnable"},
       .errorHas = {"AdapterError: ", "module:object"},
       .progress = false},
      {.name = "module that is not in the bundle",
       .env = {"ADAPTER_TARGET=missing_module:agent_chain"},
       .errorHas = {"AdapterError: ", "'missing_module'", "No module named 'missing_module'", "bundle",
                    "requirements.txt"},
       .progress = false},
      {.name = "module whose dependency is missing",
       .env = {"ADAPTER_TARGET=broken_import:agent_chain"},
       .errorHas = {"AdapterError: ", "'broken_import'", "No module named 'langchain_dependency_not_installed'",
                    "requirements.txt"},
       .progress = false},
      {.name = "missing object lists at most 12 public names, sorted",
       .env = {"ADAPTER_TARGET=names:agent_chain"},
       .errorHas = {"AdapterError: ", "'agent_chain'",
                    "alpha, bravo, charlie, delta, echo, foxtrot, golf, hotel, india, juliett, kilo, lima"},
       .errorLacks = {"mike", "_hidden"},
       .progress = false},
      {.name = "missing object in a module without public names",
       .env = {"ADAPTER_TARGET=empty_module:agent_chain"},
       .errorHas = {"AdapterError: ", "(none)"},
       .progress = false},
      {.name = "factory is called once and its product invoked",
       .sealed = "make_chain",
       .result = Json{{"output", "made"}, {"factory_calls", 1}}},
      {.name = "factory that needs arguments",
       .sealed = "make_chain_with_llm",
       .errorHas = {"AdapterError: ", "without parameters", "llm"},
       .progress = false},
      {.name = "factory whose product has no invoke",
       .sealed = "make_nothing",
       .errorHas = {"AdapterError: ", "int", "invoke"},
       .progress = false},
      {.name = "object that is neither runnable nor callable",
       .sealed = "NOT_A_RUNNABLE",
       .errorHas = {"AdapterError: ", "str", "a function that returns one"},
       .progress = false},
      {.name = "object whose invoke is not callable",
       .sealed = "invoke_not_callable",
       .errorHas = {"AdapterError: ", "InvokeNotCallable"},
       .progress = false},
      {.name = "a class with invoke is built, then invoked", .sealed = "ChainClass", .result = out("from an instance")},
  });
}

// Text chunks decide the output if there are any, then merged dictionaries, then the last other
// chunk. TypeError and NotImplementedError lead to invoke; other errors end the run. Tokens
// already sent are not taken back: one case streams "partial " and then answers "invoked". The
// literals are split after \xA7 because a hex escape takes in every hex digit that follows, and
// the "a" would become part of it.
TEST_F(AdapterTest, StreamingAndFallBack) {
  check({
      {.name = "runnable without stream is invoked", .sealed = "env_runnable", .result = out("from env")},
      {.name = "text chunks are joined, one token per non-empty chunk",
       .sealed = "text_stream",
       .result = out("Hello \xC3\xA7"
                     "a"),
       .tokens = {"Hel", "lo",
                  " \xC3\xA7"
                  "a"}},
      {.name = "message chunks with text content",
       .sealed = "message_stream",
       .result = out("ab"),
       .tokens = {"a", "b"}},
      {.name = "dictionary chunks are merged, later keys winning",
       .sealed = "dict_stream",
       .result = Json{{"a", 1}, {"b", "B"}, {"output", R"({"a": 1, "b": "B"})"}}},
      {.name = "text wins over dictionaries and other chunks",
       .sealed = "mixed_stream",
       .result = out("t1t2"),
       .tokens = {"t1", "t2"}},
      {.name = "only other chunks: the last one", .sealed = "number_stream", .result = out("3")},
      {.name = "a last chunk whose content is not text", .sealed = "block_stream", .result = out(R"(["x"])")},
      {.name = "empty stream", .sealed = "empty_stream", .result = out("")},
      {.name = "only empty text chunks: empty output, no tokens", .sealed = "empty_text_stream", .result = out("")},
      {.name = "type error at the stream call falls back to invoke",
       .sealed = "type_error_at_call",
       .result = out("invoked")},
      {.name = "not implemented falls back to invoke", .sealed = "not_implemented_stream", .result = out("invoked")},
      {.name = "type error mid-stream: tokens stay, invoke answers",
       .sealed = "type_error_mid_stream",
       .result = out("invoked"),
       .tokens = {"partial "}},
      {.name = "stream that returns no iterable falls back", .sealed = "stream_returns_none", .result = out("invoked")},
      {.name = "stream that is not callable: invoke", .sealed = "stream_not_callable", .result = out("invoked")},
      {.name = "another error mid-stream is the run's failure, no fall-back",
       .sealed = "value_error_mid_stream",
       .errorHas = {"ValueError: the stream broke\n", "chain.py"},
       .tokens = {"x"}},
      {.name = "an error of invoke is raised unchanged",
       .sealed = "invoke_raises",
       .errorHas = {"ValueError: the chain broke\n", "chain.py"}},
      {.name = "failing narration never fails the run",
       .sealed = "breaks_narration",
       .result = out("ab"),
       .progress = false},
  });
}

TEST_F(AdapterTest, NormalisesWhatTheRunnableReturns) {
  // The name serves twice: as the trace label and as the "case" binding, by which returns_case
  // picks its return value. It must therefore match the fixture's spelling. In "dict with blank
  // answer" the answer "  " is passed over and the summary "S" becomes the output.
  struct Row {
    std::string name;
    Json result;
  } rows[] = {
      {"none", out("")},
      {"text", out("plain answer")},
      {"empty text", out("")},
      {"dict with answer", Json{{"answer", "A"}, {"n", 1}, {"output", "A"}}},
      {"dict with output", Json{{"output", "kept"}, {"answer", "A"}}},
      {"dict with blank answer", Json{{"answer", "  "}, {"summary", "S"}, {"output", "S"}}},
      {"dict without primary keys", Json{{"score", 0.5},
                                         {"tags", {"x", "y"}},
                                         {"name",
                                          "\xC3\xA7"
                                          "a"},
                                         {"output",
                                          "{\"score\": 0.5, \"tags\": [\"x\", \"y\"], \"name\": \"\xC3\xA7"
                                          "a\"}"}}},
      {"dict with result summary", Json{{"result", {{"summary", "inner summary"}}}, {"output", "inner summary"}}},
      {"message", out("hello from a message")},
      {"message with empty content", out("")},
      {"message with block content", out(R"([{"type": "text", "text": "block"}])")},
      {"message with dict content", out(R"({"a": 1, "when": "<Thing>"})")},
      {"object with None content", out(R"("<Blank>")")},
      {"list", out(R"([1, "a", null, true])")},
      {"tuple", out("[1, 2]")},
      {"int", out("42")},
      {"bool", out("false")},
      {"float", out("1.5")},
      {"object", out(R"("<Thing>")")},
      {"circular list", out("[[...]]")},
  };
  std::vector<Case> cases;
  for (const auto& r : rows)
    cases.push_back({.name = r.name, .sealed = "returns_case", .bindings = {{"case", r.name}}, .result = r.result});
  // Has no expected result; the loop below recognises it by its name and compares the error
  // instead.
  cases.push_back(
      {.name = "dict with odd value", .sealed = "returns_case", .bindings = {{"case", "dict with odd value"}}});

  // Not check, which demands a traceback in every error: the wrapper's refusal of a value is a
  // single line and is compared in full.
  auto outcomes = runAll(cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(outcomes[i].status, 0) << outcomes[i].err;
    // Holds for the odd value too, since the runnable was loaded and ran before the wrapper
    // refused its result.
    EXPECT_EQ(outcomes[i].events, std::vector<Event>{kProgress});
    auto env = DecodeEnvelope(outcomes[i].rest, outcomes[i].err);
    ASSERT_TRUE(env) << env.error().message();
    if (cases[i].name == "dict with odd value") {
      // The copy keeps the value JSON cannot hold; the wrapper refuses it.
      EXPECT_FALSE(env->OK);
      EXPECT_EQ(env->Error,
                "run() returned a value that is not JSON-serialisable: Object of type Thing is not JSON serializable");
    } else {
      ASSERT_TRUE(env->OK) << env->Error;
      EXPECT_EQ(*env->Output, *cases[i].result);
    }
  }
}

TEST_F(AdapterTest, BuildsTheChainInput) {
  // The echo runnable answers with the chain input; its step config comes
  // back as the sorted list of its keys.
  auto echoed = [](Json seen, Json stepConfig = Json::array({"entry", "files"})) {
    // A null stepConfig stands for a chain input without that key, so has_step_config turns false
    // with it. The default is the sorted key list of the ordinary step config, "entry" before
    // "files".
    return Json{{"output", "echo"},
                {"seen", std::move(seen)},
                {"has_step_config", !stepConfig.is_null()},
                {"step_config", std::move(stepConfig)}};
  };
  // "shared" is also set as a binding in the first case, where the previous output must win.
  // Neither key is one that the search for text looks at, so "input" becomes the whole object as
  // JSON text.
  Json prev = {{"shared", "from previous"}, {"question", "why?"}};
  // The cases pin the search order for "input". With summary "S" and result "R" the answer is "R",
  // so result comes before summary. With a blank answer, the number 5 as text and a result object,
  // the search enters that object, passes its empty answer and takes "the summary" before it
  // reaches message.
  check({
      {.name = "bindings, then previous output over them",
       .sealed = "echo",
       .previous = prev,
       .bindings = {{"API_KEY", "k"}, {"shared", "from binding"}},
       .result = echoed({{"API_KEY", "k"},
                         {"shared", "from previous"},
                         {"question", "why?"},
                         {"input", R"({"question": "why?", "shared": "from previous"})"},
                         {"previous_output", prev}})},
      {.name = "summary inside result when no earlier key holds text",
       .sealed = "echo",
       .previous = {{"answer", "  "},
                    {"text", 5},
                    {"result", {{"answer", ""}, {"summary", "the summary"}}},
                    {"message", "later"}},
       .result = echoed({{"answer", "  "},
                         {"text", 5},
                         {"result", {{"answer", ""}, {"summary", "the summary"}}},
                         {"message", "later"},
                         {"input", "the summary"},
                         {"previous_output",
                          {{"answer", "  "},
                           {"text", 5},
                           {"result", {{"answer", ""}, {"summary", "the summary"}}},
                           {"message", "later"}}}})},
      {.name = "result dictionary without inner keys: the search goes on",
       .sealed = "echo",
       .previous = {{"result", {{"other", 1}}}, {"message", "the message"}},
       .result = echoed({{"result", {{"other", 1}}},
                         {"message", "the message"},
                         {"input", "the message"},
                         {"previous_output", {{"result", {{"other", 1}}}, {"message", "the message"}}}})},
      {.name = "result as text at its own position",
       .sealed = "echo",
       .previous = {{"summary", "S"}, {"result", "R"}},
       .result = echoed({{"summary", "S"},
                         {"result", "R"},
                         {"input", "R"},
                         {"previous_output", {{"summary", "S"}, {"result", "R"}}}})},
      {.name = "input always overridden; previous_output and step_config kept when present",
       .sealed = "echo",
       .previous = {{"input", "stale"}, {"previous_output", "p"}, {"step_config", "s"}, {"text", "fresh"}},
       .result = Json{{"output", "echo"},
                      {"seen", {{"input", "fresh"}, {"previous_output", "p"}, {"text", "fresh"}}},
                      {"has_step_config", true},
                      {"step_config", "s"}}},
      {.name = "text previous output",
       .sealed = "echo",
       .previous = "just text",
       .result = echoed({{"input", "just text"}, {"previous_output", "just text"}})},
      {.name = "no inputs", .sealed = "echo", .result = echoed({{"input", ""}, {"previous_output", nullptr}})},
      {.name = "list previous output gives its string form",
       .sealed = "echo",
       .previous = Json::array({1, "a"}),
       .result = echoed({{"input", "[1, 'a']"}, {"previous_output", {1, "a"}}})},
      {.name = "empty step config is left out",
       .sealed = "echo",
       .previous = {{"text", "t"}},
       .step = Json::object(),
       .result = echoed({{"text", "t"}, {"input", "t"}, {"previous_output", {{"text", "t"}}}}, nullptr)},
      {.name = "blank standard input",
       .sealed = "echo",
       .stdinText = "",
       .result = echoed({{"input", ""}, {"previous_output", nullptr}}, nullptr)},
  });
}

TEST_F(AdapterTest, RunsOutsideTheWrapper) {
  // Imported by itself, without qel_stream: the sealed config names the
  // target, the stream is still consumed, and nothing is narrated.
  auto sealed = SealAdapter("langchain", fixtures_, "chain.py", "chain:text_stream");
  // The file loop below reads the sealed value, so a failure has to end the test here.
  ASSERT_TRUE(sealed);
  for (const auto& [name, text] : sealed->Files) ASSERT_TRUE(base::WriteFile(dir_ + "/" + name, text, 0600));
  // Nothing reads it, but startPython opens this file and the start would fail without it.
  ASSERT_TRUE(base::WriteFile(dir_ + "/.stdin", "", 0600));
  // With -c, sys.argv[1] is the first argument after the program text, here dir_. childEnv drops
  // any ADAPTER_TARGET, which leaves the sealed config as the only place that names a target.
  pid_t pid = startPython(dir_,
                          {"-c",
                           "import json, sys\n"
                           "sys.path.insert(0, sys.argv[1])\n"
                           "import qel_langchain_adapter as a\n"
                           "r = a.run({'previous_output': {'text': 'hi'}, 'bindings': {}})\n"
                           "print(json.dumps({'r': r, 'stream': 'qel_stream' in sys.modules,\n"
                           "                  'error': issubclass(a.AdapterError, RuntimeError),\n"
                           "                  'config': a.ADAPTER_CONFIG_MODULE}))\n",
                           dir_},
                          childEnv({}));
  int status = waitPython(pid, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  std::string stdoutText = base::ReadFile(dir_ + "/.stdout").value_or("");
  std::string err = base::ReadFile(dir_ + "/.stderr").value_or("");
  ASSERT_EQ(status, 0) << err;
  // The whole of standard output must be one JSON document, so a narrated line beside it would
  // also fail here.
  auto got = base::Parse(stdoutText);
  ASSERT_TRUE(got) << stdoutText;
  // The outer parentheses keep the preprocessor from taking the commas inside the braces as
  // separators of macro arguments.
  EXPECT_EQ(*got, (Json{{"r",
                         {{"output",
                           "Hello \xC3\xA7"
                           "a"}}},
                        {"stream", false},
                        {"error", true},
                        {"config", "qel_adapter_config"}}));
}

}  // namespace
}  // namespace agentrun
