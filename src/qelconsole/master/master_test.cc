// The orvel-master page over real HTTP with a scripted model call: sends,
// decisions, overlapping turns, reset, the card's texts and the toolbox's
// credentials.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "httpclient/url.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/master/master_deps.h"
#include "qelconsole/master/master_internal.h"
#include "qelconsole/master/master_state.h"
#include "qelconsole/vault/vault_deps.h"
#include "testsupport/home_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;
using orvelmaster::orchestrator::MasterEvent;
using Vars = std::map<std::string, std::string>;

// Builds a tool call as the model would send it. The arguments stay raw JSON text, so a test can
// later compare them byte for byte with what the session holds.
qel::ToolCall call(std::string id, std::string name, std::string args) {
  return qel::ToolCall{std::move(id), "function", {std::move(name), std::move(args)}};
}
// Builds an assistant message. An empty text with one call is the shape of a proposal: ScriptedLLM
// then streams no token and the turn ends on the card.
qel::ChatMessage answer(std::string text, std::vector<qel::ToolCall> calls = {}) {
  return qel::ChatMessage{"assistant", std::move(text), std::move(calls), "", ""};
}

// The model call, scripted: each call takes the next reply (streaming its
// text as two tokens). While `held` is set, calls wait until released or
// cancelled.
class ScriptedLLM {
 public:
  // Replies are taken in the order they were pushed, one for each model call that gets past the
  // hold. Push before the request that starts the turn, since the turn may reach the model at
  // once.
  void push(qel::ChatMessage m) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_.push_back(std::move(m));
  }
  // Needs no notify: the flag only makes waiting begin or go on, and a waiting call looks at it
  // again every 5 ms.
  void hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until `n` calls have begun.
  bool waitCalls(int n) {
    // The count runs from construction and is not reset by a new conversation, so `n` is a total.
    // Gives false after 20 seconds instead of hanging the test.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // A copy of the messages given to the latest call, recorded even if that call was then cancelled
  // or failed.
  std::vector<qel::ChatMessage> lastHistory() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

  // The returned function holds `this`, so the ScriptedLLM must outlive the console that calls it.
  decltype(MasterDeps::MasterLLM) func() {
    return [this](const base::Context& ctx, const std::vector<qel::ChatMessage>& history,
                  const std::vector<qel::ToolDef>&, const qel::TokenFunc& onText) -> base::Result<qel::ChatMessage> {
      std::unique_lock<std::mutex> lock(mu_);
      // Counting and recording come before the wait, so waitCalls sees a call that is still held,
      // which is what lets a test act in the middle of a turn.
      calls_++;
      last_ = history;
      cv_.notify_all();
      // An upper bound on the hold: if a test fails before release(), the call goes on after 20
      // seconds and the server thread can end.
      auto until = std::chrono::steady_clock::now() + 20s;
      while (held_ && !ctx.Done() && std::chrono::steady_clock::now() < until) cv_.wait_for(lock, 5ms);
      // Checked before a reply is taken, so a cancelled call uses up none of the script and the
      // next turn gets the reply meant for it.
      if (ctx.Done()) return base::Fail(base::Error::New("context canceled"));
      // An empty script is a failure of the model call, not a wait. The failed-turn test relies on
      // this message reaching the page.
      if (replies_.empty()) return base::Fail(base::Error::New("model endpoint returned HTTP 500: nothing scripted"));
      qel::ChatMessage m = replies_.front();
      replies_.pop_front();
      // The lock is dropped before the callbacks run, so code reached through onText, or another
      // thread, can use this object meanwhile.
      lock.unlock();
      if (!m.Content.empty() && onText) {
        // The cut falls on a character boundary at or below the middle, so both tokens are valid
        // UTF-8 and together give the whole text. "Hello <b>there</b>" is 18 bytes and splits at 9
        // into "Hello <b>" and "there</b>".
        auto half = base::CutUTF8(m.Content, m.Content.size() / 2);
        onText(half);
        onText(std::string_view(m.Content).substr(half.size()));
      }
      return m;
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<qel::ChatMessage> replies_;
  bool held_ = false;
  int calls_ = 0;
  std::vector<qel::ChatMessage> last_;
};

// Makes a manifest whose inputs are all strings. The map gives each input's name and its resource
// kind; an empty kind makes a plain input, a kind such as "api_secret" makes one that the
// credential rules pick up.
manifest::Manifest inputsOf(std::map<std::string, std::string> resources) {
  manifest::Manifest m;
  for (auto& [name, kind] : resources) {
    manifest::Property p;
    p.Type = "string";
    p.Resource = kind;
    m.Inputs.Properties[name] = p;
  }
  return m;
}

// Two installed agents as Resolve finds them: bob/shout (text, API_KEY,
// DB) and bob/keyed (LLM).
base::Result<qel::InstalledAgent> resolveStub(const std::string& ref) {
  qel::InstalledAgent a;
  if (ref == "bob/shout") {
    // The id differs from the ref, so a mix-up of the two would show. The display name comes from
    // the ref: the titles below expect "shout".
    a.Manifest.AgentID = "ag1";
    a.Manifest.Ref = "bob/shout";
    a.Spec = inputsOf({{"text", ""}, {"API_KEY", "api_secret"}, {"DB", "db_connection"}});
    return a;
  }
  if (ref == "bob/keyed") {
    a.Manifest.AgentID = "ag2";
    a.Manifest.Ref = "bob/keyed";
    a.Spec = inputsOf({{"LLM", "llm_credential"}, {"q", ""}});
    return a;
  }
  // Refs such as acme/missing and x/none end here. The toolbox test expects this exact message to
  // come through unchanged.
  return base::Fail(base::Error::New("qel: agent not installed"));
}

TEST(MasterTexts, TruncateValue) {
  const std::string e = "\xc3\xa9";  // é, two bytes
  std::string e151;
  // 151 two-byte characters make 302 bytes. A cut at 300 falls exactly between two of them and
  // keeps 150 characters.
  for (int i = 0; i < 151; i++) e151 += e;
  std::string ae150 = "a";
  for (int i = 0; i < 150; i++) ae150 += e;  // 301 bytes: byte 300 splits an é
  // The limit counts bytes of the trimmed text, and the ellipsis comes on top of it: 300 bytes
  // pass whole, 301 are cut. Values that are not strings are shown as JSON with sorted keys and
  // "<" and ">" escaped, while a string is shown as it is, without quotes.
  const std::vector<std::pair<base::Json, std::string>> cases = {
      {"plain <b>", "plain <b>"},
      {"  padded \n", "padded"},
      {5, "5"},
      {2.5, "2.5"},
      {true, "true"},
      {nullptr, "null"},
      {base::Json::array({1, "two"}), R"([1,"two"])"},
      {base::Json{{"b", 1}, {"a", "<x>"}}, R"({"a":"\u003cx\u003e","b":1})"},
      {std::string(300, 'x'), std::string(300, 'x')},
      {std::string(301, 'x'), std::string(300, 'x') + "\u2026"},
      {e151, e151.substr(0, 300) + "\u2026"},
      {ae150, ae150.substr(0, 299) + "\u2026"},
  };
  for (const auto& [v, want] : cases) {
    std::string got = truncateValue(v);
    EXPECT_EQ(got, want) << v.dump();
    EXPECT_TRUE(base::ValidUTF8(got)) << v.dump();
  }
  // Checks the fixture itself: were it not 302 bytes, the case above would no longer test a cut on
  // a boundary.
  EXPECT_EQ(e151.size(), 302u);
  EXPECT_EQ(base::CutUTF8(e151, 300).size(), 300u);
}

TEST(MasterTexts, TitlesDetailsAndInputs) {
  // One object carries the run, vault and master dependencies, and is passed three times because
  // masterHelpers takes each set separately.
  DepsOf<RunDeps, VaultDeps, MasterDeps> d;
  d.Resolve = resolveStub;
  d.VaultRunEnv = [] { return base::Result<Vars>(Vars{{"OPENAI_BASE_URL", "http://127.0.0.1:1/v1"}}); };
  masterHelpers h(d, d, d);
  // Arguments that are missing, empty, of the wrong type or not JSON give the general question
  // instead of an error. A ref that resolves is shown by its name, one that does not by the ref
  // itself, so the chain of bob/shout and x/none reads "shout → x/none".
  const std::vector<std::tuple<std::string, std::string, std::string>> titles = {
      {"run_flow", "{}", "Run a chain of agents?"},
      {"run_flow", R"({"refs":[]})", "Run a chain of agents?"},
      {"run_flow", R"({"refs":["bob/shout","x/none"]})", "Run shout \u2192 x/none?"},
      {"run_flow", R"({"refs":"bob/shout"})", "Run a chain of agents?"},
      {"run_agent", R"({"ref":""})", "Run an agent?"},
      {"run_agent", R"({"ref":"bob/shout"})", "Run shout?"},
      {"run_agent", R"({"ref":"acme/missing"})", "Run acme/missing?"},
      {"run_agent", "not json", "Run an agent?"},
      {"run_agent", R"({"ref":5})", "Run an agent?"},
      {"list_agents", "{}", "Run list_agents?"},
  };
  for (const auto& [tool, args, want] : titles) EXPECT_EQ(h.approvalTitle(tool, args), want) << tool << " " << args;
  EXPECT_EQ(approvalDetail("run_flow"), "Each agent's output feeds the next. Everything runs on this machine.");
  EXPECT_EQ(approvalDetail("run_agent"), "This runs on this machine, with the inputs shown.");

  // Flattens the rows to name=value, so one comparison checks names, values and order together.
  auto rows = [&](std::string_view args) {
    std::vector<std::string> out;
    for (const auto& r : h.approvalInputs(args)) out.push_back(r.Name + "=" + r.Value);
    return out;
  };
  using L = std::vector<std::string>;
  // API_KEY and DB are declared as credentials by bob/shout and drop out. The rest come in byte
  // order, which puts "Zed" before "n", and their values go through truncateValue, which trims " z
  // " to "z".
  EXPECT_EQ(
      rows(
          R"({"ref":"bob/shout","inputs":{"text":"hi","API_KEY":"sk-model","n":5,"obj":{"a":[1,2]},"DB":"x","Zed":" z "}})"),
      (L{"Zed=z", "n=5", "obj={\"a\":[1,2]}", "text=hi"}));
  // A chain: every member's credentials, an inline group's members too.
  EXPECT_EQ(rows(R"({"refs":["flow:bob/keyed+bob/shout"],"inputs":{"LLM":"x","API_KEY":"y","q":"1"}})"), (L{"q=1"}));
  // "refs" and "ref" both count when both are given: LLM is withheld because of bob/keyed and
  // API_KEY because of bob/shout.
  EXPECT_EQ(rows(R"({"refs":["bob/keyed"],"ref":"bob/shout","inputs":{"LLM":"x","API_KEY":"y","q":"1"}})"), (L{"q=1"}));
  // An agent that cannot be resolved declares nothing, so its API_KEY is an ordinary input and is
  // shown.
  EXPECT_EQ(rows(R"({"ref":"acme/missing","inputs":{"API_KEY":"y"}})"), (L{"API_KEY=y"}));
  // A variable the vault's run environment binds is not the model's to give.
  EXPECT_EQ(rows(R"({"ref":"acme/missing","inputs":{"OPENAI_BASE_URL":"http://x","q":"1"}})"), (L{"q=1"}));
  // No inputs, an absent "inputs" and broken JSON all give an empty list, so the card has no rows
  // rather than an error.
  EXPECT_EQ(rows(R"({"ref":"bob/shout","inputs":{}})"), L{});
  EXPECT_EQ(rows(R"({"ref":"bob/shout"})"), L{});
  EXPECT_EQ(rows("[1"), L{});
  // The labels are sorted and free of duplicates, not in the order of the refs: bob/keyed is named
  // first, yet its LLM comes last. The unknown agent adds nothing and does not make the call fail.
  EXPECT_EQ(h.declaredSecretLabels({"bob/keyed", "bob/shout", "bob/shout", "acme/missing"}),
            (L{"API_KEY", "DB", "LLM"}));
}

// The toolbox's run of an agent the model names: one that the library
// had when the run was asked for and that its run no longer finds (removed
// in between) is told so with the plain line; one never found is refused
// as the lookup words it, and nothing runs.
TEST(MasterToolbox, AnAgentRemovedAfterItWasFoundIsToldAsRemoved) {
  // The library of this home is empty: a run finds no agent, as a run
  // after the removal does.
  testsupport::TempHome home;
  DepsOf<RunDeps, VaultDeps, MasterDeps> d;
  // The stub still finds bob/shout while the real library is empty. That difference plays the part
  // of a removal between the toolbox's lookup and the run.
  d.Resolve = resolveStub;
  d.VaultResolve = [](const std::vector<std::string>&) { return base::Result<Vars>(Vars{}); };
  d.VaultRunEnv = [] { return base::Result<Vars>(Vars{}); };
  std::vector<std::string> ran;
  // Records the ref, then fails with the error the real lookup gives in the empty home, so the
  // toolbox has a genuine "not installed" error to reword. Had the lookup found something, the
  // other message would make the test fail.
  d.Run = [&](const base::Context&, const std::string& ref, const qel::RunOptions&) -> base::Result<qel::RunResult> {
    ran.push_back(ref);
    auto found = qel::ResolveInstalled(ref);
    return base::Fail(found ? base::Error::New("the library was not empty") : found.error());
  };
  // The helpers are a temporary that is gone after this line. The toolbox keeps working because
  // its functions carry their own copy of the helpers, while `d` lives on to the end of the test.
  auto toolbox = masterHelpers(d, d, d).masterToolbox();
  const auto ctx = base::Context::Background();
  auto removed = toolbox.RunAgent(ctx, "bob/shout", std::nullopt, nullptr);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "qel: bob/shout was removed while it was starting");
  // Here the toolbox's own lookup fails first, so its error comes back as worded and Run is not
  // reached, as the list of runs below confirms.
  auto never = toolbox.RunAgent(ctx, "acme/missing", std::nullopt, nullptr);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(), "qel: agent not installed");
  EXPECT_EQ(ran, std::vector<std::string>{"bob/shout"});
}

TEST(MasterRunOptions, CredentialsAndPrecedence) {
  struct Case {
    std::string name;
    std::vector<std::string> refs;
    base::Json inputs;
    base::Result<Vars> vault;   // what VaultResolve gives
    base::Result<Vars> runEnv;  // what VaultRunEnv gives
    bool ok;
    base::Json wantInputs;
    Vars wantVars;
    std::vector<std::string> wantAsked;  // the names VaultResolve was asked
  };
  // The model gives the declared credentials and an endpoint's address:
  // none of its values reaches the run where the vault fills the name.
  const base::Json in = {{"text", "hi"},
                         {"API_KEY", "sk-from-model"},
                         {"DB", "postgres://model"},
                         {"OPENAI_BASE_URL", "http://127.0.0.1:9/model"}};
  // In the first case API_KEY and DB are dropped as declared credentials and OPENAI_BASE_URL
  // because the run environment binds it, leaving only "text". API_KEY is then set from the vault,
  // which wins over the endpoint's value, and DB stays unset since neither has it. In the
  // acme/missing case API_KEY stays an input because that agent declares no credentials, and the
  // vault's "never" must not appear.
  const std::vector<Case> cases = {
      {"vault key bound, missing one unbound, endpoint beside",
       {"bob/shout"},
       in,
       Vars{{"API_KEY", "sk-vault"}},
       Vars{{"OPENAI_BASE_URL", "http://127.0.0.1:1/v1"}, {"API_KEY", "sk-endpoint"}},
       true,
       {{"text", "hi"}},
       Vars{{"API_KEY", "sk-vault"}, {"OPENAI_BASE_URL", "http://127.0.0.1:1/v1"}},
       {"API_KEY", "DB"}},
      {"no vault key: the endpoint's variable of that name is used",
       {"bob/shout"},
       in,
       Vars{},
       Vars{{"API_KEY", "sk-endpoint"}},
       true,
       {{"text", "hi"}, {"OPENAI_BASE_URL", "http://127.0.0.1:9/model"}},
       Vars{{"API_KEY", "sk-endpoint"}},
       {"API_KEY", "DB"}},
      {"a vault failure fails the run",
       {"bob/shout"},
       in,
       base::Fail(base::Error::New("qel: read vault: denied")),
       Vars{},
       false,
       nullptr,
       Vars{},
       {"API_KEY", "DB"}},
      {"endpoints that fail are left out",
       {"bob/shout"},
       in,
       Vars{{"DB", "pg://vault"}},
       base::Fail(base::Error::New("qel: read vault: denied")),
       true,
       {{"text", "hi"}, {"OPENAI_BASE_URL", "http://127.0.0.1:9/model"}},
       Vars{{"DB", "pg://vault"}},
       {"API_KEY", "DB"}},
      {"an agent without credentials asks the vault nothing, the endpoint's variables still withheld",
       {"acme/missing"},
       in,
       Vars{{"API_KEY", "never"}},
       Vars{{"OPENAI_API_KEY", "k"}, {"OPENAI_BASE_URL", "http://127.0.0.1:1/v1"}},
       true,
       {{"text", "hi"}, {"API_KEY", "sk-from-model"}, {"DB", "postgres://model"}},
       Vars{{"OPENAI_API_KEY", "k"}, {"OPENAI_BASE_URL", "http://127.0.0.1:1/v1"}},
       {}},
      {"a chain with a group member",
       {"flow:bob/keyed+acme/missing"},
       {{"LLM", "model"}, {"q", "1"}},
       Vars{{"LLM", "vault-llm"}},
       Vars{},
       true,
       {{"q", "1"}},
       Vars{{"LLM", "vault-llm"}},
       {"LLM"}},
  };
  for (const auto& c : cases) {
    DepsOf<RunDeps, VaultDeps, MasterDeps> d;
    d.Resolve = resolveStub;
    std::vector<std::string> asked;
    // Tells a vault that was not asked from one asked for an empty list, which `asked` alone
    // cannot do.
    bool resolveCalled = false;
    d.VaultResolve = [&](const std::vector<std::string>& names) {
      resolveCalled = true;
      asked = names;
      return c.vault;
    };
    d.VaultRunEnv = [&] { return c.runEnv; };
    // No event callback is needed: this only builds the options, and nothing runs.
    auto opts = masterHelpers(d, d, d).masterRunOptions(c.refs, c.inputs, nullptr);
    // ASSERT, because the lines below read either the error or the value, and reading the wrong
    // one is not valid.
    ASSERT_EQ(opts.has_value(), c.ok) << c.name;
    EXPECT_EQ(asked, c.wantAsked) << c.name;
    EXPECT_EQ(resolveCalled, !c.wantAsked.empty()) << c.name;
    if (!c.ok) {
      // The vault's message passes through without added words. Only a failure to read the
      // declared keys gets here; a failing run environment is left out and the run goes on.
      EXPECT_EQ(opts.error().message(), "qel: read vault: denied");
      continue;
    }
    ASSERT_TRUE(opts->Inputs) << c.name;
    // Inputs and variables are compared whole, so a model value left in either place makes the
    // case fail.
    EXPECT_EQ(*opts->Inputs, c.wantInputs) << c.name;
    EXPECT_EQ(opts->Vars, c.wantVars) << c.name;
  }
  // Nothing to strip: the inputs pass as they are.
  EXPECT_EQ(orvelmaster::orchestrator::WithoutCredentials(std::nullopt, {"A"}), std::nullopt);
  // An empty list of names strips nothing, and absent inputs stay absent instead of becoming an
  // empty object.
  EXPECT_EQ(orvelmaster::orchestrator::WithoutCredentials(base::Json{{"A", 1}}, {}), (base::Json{{"A", 1}}));
}

// A console with the scripted model call and stub agents.
class MasterPage : public ::testing::Test {
 protected:
  // makeDeps() runs while `c` is being built and hands out references to the other members, so
  // those must already exist. They do, because `c` is declared last.
  MasterPage() : c(makeDeps(), sseTimings{10ms, 15000ms, 35min}) {}

  // The functions capture `this` and read the fixture when they are called, so a test may set
  // chatEnv or runGate in its body, after the console has started.
  DepsOf<RunDeps, VaultDeps, MasterDeps, NoVault> makeDeps() {
    DepsOf<RunDeps, VaultDeps, MasterDeps, NoVault> d;
    d.Resolve = resolveStub;
    d.ListInstalled = [] { return base::Result<std::vector<qel::InstalledAgent>>(std::vector<qel::InstalledAgent>{}); };
    // The same variables are given for any purpose. A test that empties chatEnv gets the console
    // without a model.
    d.VaultEnvForPurpose = [this](const std::string&) { return base::Result<Vars>(chatEnv); };
    d.MasterLLM = llm.func();
    d.Run = [this](const base::Context& ctx, const std::string& ref,
                   const qel::RunOptions& o) -> base::Result<qel::RunResult> {
      {
        // The turn runs on another thread than the test, hence the lock. The ref is recorded
        // before the gate, so a run that is still held already counts.
        std::lock_guard<std::mutex> lock(mu);
        runs.push_back(ref);
      }
      // One line of live output, which the overlap test looks for in the event log under the
      // agent's ref.
      if (o.OnEvent) {
        qel::Event e;
        e.Kind = "log";
        e.Text = "agent says hello";
        o.OnEvent(e);
      }
      // Called without holding `mu`, so runsSoFar() still answers while a test keeps the run
      // waiting here.
      if (runGate) runGate(ctx);
      qel::RunResult r;
      r.OK = true;
      r.Result = base::Json{{"text", "HI"}};
      return r;
    };
    return d;
  }

  // The answer comes back as sent, so tests see the 303 and its Location themselves rather than
  // the page behind it.
  httpserver::testing::RawResponse post(std::string_view path, std::string_view body) {
    return c.fetch("POST", path, kForm, body);
  }
  // Waits for the running turn to end: the stream from the end of the log
  // answers "done" once nothing runs.
  void waitIdle() {
    // The number is the largest signed 64-bit value, so no logged event comes after it and the
    // body holds just the closing one. The call returns when the turn has ended, which makes it
    // the point after which session and page can be compared.
    auto r = c.fetch("GET", "/master/events?after=9223372036854775807");
    ASSERT_EQ(r.body, "event: done\ndata: {\"state\":\"done\"}\n\n");
  }
  orvelmaster::orchestrator::SessionSnapshot snap() {
    // Reads the session inside the server directly, without going through a page, so the tests can
    // tell a wrong state from a wrong rendering.
    return ServerPeer::runtime(*c.console)->master->session().Snapshot();
  }
  std::vector<std::string> runsSoFar() {
    std::lock_guard<std::mutex> lock(mu);
    return runs;
  }
  // Proposes a run of bob/shout and waits for the card.
  void propose(const std::string& id) {
    // The reply is queued before the message is sent. It carries an API_KEY value made up by the
    // model, so that the card test can check it is not shown.
    llm.push(answer("", {call(id, "run_agent", R"({"ref":"bob/shout","inputs":{"text":"hi","API_KEY":"sk-model"}})")}));
    auto r = post("/master/send", "text=shout+hi");
    ASSERT_EQ(r.status, 303);
    ASSERT_EQ(r.header("Location"), "/master");
    // A turn that proposes a run ends there: the console is idle with a call pending, and the
    // decision starts a new turn.
    waitIdle();
    ASSERT_TRUE(snap().Pending);
  }

  // The fields the approval card's form posts besides "decision", as the
  // page now shows them.
  std::string cardForm() {
    std::string page = c.fetch("GET", "/master").body;
    // Without a card the result is empty. Otherwise the search is kept between the form's action
    // and its closing tag, so hidden fields of other forms on the page do not get in.
    size_t at = page.find("action=\"/master/approve\"");
    if (at == std::string::npos) return "";
    std::string form = page.substr(at, page.find("</form>", at) - at);
    std::string body;
    for (size_t i = form.find("type=\"hidden\""); i != std::string::npos; i = form.find("type=\"hidden\"", i + 1)) {
      // The 6 and 7 are the lengths of name=" and value=", which puts `n` and `v` at the first
      // character of each value. The search goes forward from the type attribute, so name and
      // value must follow it in the tag.
      size_t n = form.find("name=\"", i) + 6, v = form.find("value=\"", i) + 7;
      if (!body.empty()) body += "&";
      // Values are taken as they stand in the HTML and then escaped for the form body. This suits
      // values without HTML entities, such as "call_0".
      body +=
          form.substr(n, form.find('"', n) - n) + "=" + httpclient::QueryEscape(form.substr(v, form.find('"', v) - v));
    }
    return body;
  }

  Vars chatEnv = {{"OPENAI_BASE_URL", "http://127.0.0.1:9/v1"}};
  ScriptedLLM llm;
  std::mutex mu;
  std::vector<std::string> runs;
  // When empty, runs finish at once. Set it while no turn is running, since the server's thread
  // reads it without a lock.
  std::function<void(const base::Context&)> runGate;
  // Must stay the last member: it is built after, and destroyed before, the members its functions
  // refer to.
  ServedConsole c;
};

TEST_F(MasterPage, BlankMessagesStartNothing) {
  // "+++%09" decodes to three spaces and a tab. Text that is blank after trimming, empty or absent
  // gets the usual redirect, with no error and no model call.
  for (const char* body : {"text=", "text=+++%09", "", "other=x"}) {
    auto r = post("/master/send", body);
    EXPECT_EQ(r.status, 303) << body;
    EXPECT_EQ(r.header("Location"), "/master") << body;
  }
  EXPECT_EQ(llm.calls(), 0);
  // The one message is the system message, which a new session already holds.
  EXPECT_EQ(snap().Messages.size(), 1u);
  // "%zz" is not a valid escape. A body that cannot be decoded is answered with 400, unlike one
  // that is merely blank.
  EXPECT_EQ(post("/master/send", "text=%zz").status, 400);
  EXPECT_TRUE(post("/master/send", "text=%zz").body.starts_with("bad form: ")) << post("/master/send", "text=%zz").body;
}

TEST_F(MasterPage, AMessageStreamsTheAnswerAndThePageShowsIt) {
  llm.push(answer("Hello <b>there</b>"));
  ASSERT_EQ(post("/master/send", "text=++hi+there++").status, 303);
  waitIdle();
  // Numbering starts at 1, so after=0 replays the whole log, even though the turn is over.
  auto events = c.fetch("GET", "/master/events?after=0").body;
  // Four numbered events make up the turn: thinking, the two halves the scripted model streams,
  // and idle. The markup is escaped inside the JSON. The closing event has no number, because it
  // belongs to the stream and not to the log.
  EXPECT_EQ(events,
            "event: state\ndata: {\"seq\":1,\"kind\":\"state\",\"text\":\"thinking\"}\n\n"
            "event: token\ndata: {\"seq\":2,\"kind\":\"token\",\"text\":\"Hello \\u003cb\\u003e\"}\n\n"
            "event: token\ndata: {\"seq\":3,\"kind\":\"token\",\"text\":\"there\\u003c/b\\u003e\"}\n\n"
            "event: state\ndata: {\"seq\":4,\"kind\":\"state\",\"text\":\"idle\"}\n\n"
            "event: done\ndata: {\"state\":\"done\"}\n\n");
  auto s = snap();
  // System, user and assistant. The streamed tokens do not add messages of their own; the answer
  // is stored once.
  ASSERT_EQ(s.Messages.size(), 3u);
  EXPECT_EQ(s.Messages[1].Content, "hi there");  // trimmed
  auto page = c.fetch("GET", "/master");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>orvel-master \u2014 orvel-store</title>"), std::string::npos);
  EXPECT_NE(page.body.find("<div class=\"msg user\">hi there</div>"), std::string::npos);
  EXPECT_NE(page.body.find("Hello &lt;b&gt;there&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.body.find("master-live"), std::string::npos);  // idle: no live bubble
  EXPECT_EQ(page.body.find("master-no-model"), std::string::npos);
  // The fragment alone.
  auto frag = c.fetch("GET", "/master?fragment=1");
  // The fragment begins with the thread itself and has no page around it, since it replaces a part
  // of a page that is already open.
  EXPECT_TRUE(frag.body.starts_with("<div class=\"thread\" id=\"master-thread\">")) << frag.body;
  EXPECT_EQ(frag.body.find("<html"), std::string::npos);
  // Only the exact value "1" asks for the fragment. "1%20" decodes to "1 " and gives the whole
  // page, like the empty value and "2".
  for (const char* other : {"/master?fragment=2", "/master?fragment=", "/master?fragment=1%20"})
    EXPECT_NE(c.fetch("GET", other).body.find("<html"), std::string::npos) << other;
}

TEST_F(MasterPage, TheDecisionValues) {
  // Just the exact word "run" approves; another case, a leading space (the "+"), an empty value or
  // no value declines. When the field comes twice, the first one counts.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"&decision=run", true},
      {"&decision=Run", false},
      {"&decision=cancel", false},
      {"&decision=", false},
      {"", false},
      {"&decision=+run", false},
      {"&decision=run&decision=cancel", true},
  };
  int n = 0;
  for (const auto& [decision, approves] : cases) {
    // Drops the conversation of the case before. The list of runs belongs to the fixture and
    // survives this, which is why the number of runs is compared with `before`.
    ASSERT_EQ(post("/master/reset", "").status, 303);
    std::string id = fmt::format("c{}", ++n);
    propose(id);
    // The model is called again after a refusal as well as after a run, so each case needs a
    // second reply.
    llm.push(answer("done"));
    size_t before = runsSoFar().size();
    auto r = post("/master/approve", "call_id=" + id + decision);
    EXPECT_EQ(r.status, 303) << decision;
    EXPECT_EQ(r.header("Location"), "/master") << decision;
    waitIdle();
    EXPECT_EQ(runsSoFar().size(), before + (approves ? 1 : 0)) << decision;
    // The answer is looked up by the call's id, since the history must tie each tool message to
    // the call it answers.
    std::string toolAnswer;
    for (const auto& m : snap().Messages)
      if (m.Role == "tool" && m.ToolCallID == id) toolAnswer = m.Content;
    if (approves) {
      EXPECT_NE(toolAnswer.find("\"ok\":true"), std::string::npos) << decision << " " << toolAnswer;
    } else {
      // A refusal is not an error: the model gets it as the result of its call, and the history
      // stays complete.
      EXPECT_EQ(toolAnswer, R"({"declined":true,"note":"the user declined this action"})") << decision;
    }
  }
}

TEST_F(MasterPage, ADecisionMustNameItsCall) {
  propose("c1");
  // An id that is absent, empty or blank after trimming is a malformed request and gets 400,
  // unlike an id that is merely out of date, which gets the usual redirect.
  for (const char* body : {"decision=run", "call_id=&decision=run", "call_id=+++&decision=run"}) {
    auto r = post("/master/approve", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "bad form: call_id is required\n");
  }
  EXPECT_EQ(post("/master/approve", "call_id=%zz").status, 400);
  // A stale card's id finds nothing and changes nothing.
  EXPECT_EQ(post("/master/approve", "call_id=old&decision=run").status, 303);
  // Returns at once if no turn was started, and otherwise waits for it, so a run wrongly set off
  // by the stale id would show in the next check.
  waitIdle();
  EXPECT_TRUE(runsSoFar().empty());
  ASSERT_TRUE(snap().Pending);
  EXPECT_EQ(snap().Pending->CallID, "c1");
  EXPECT_EQ(c.fetch("GET", "/master").body.find("flash err"), std::string::npos);
}

TEST_F(MasterPage, ACardDecidesOnlyTheProposalItShowed) {
  // An endpoint that sends no call ids gets "call_0" for every proposal:
  // a card posted again (a second tab, a double click, the browser's
  // resend) meets a later proposal under the same id.
  const std::string shout = R"({"ref":"bob/shout","inputs":{"text":"hi"}})";
  const std::string keyed = R"({"ref":"bob/keyed","inputs":{"q":"drop tables"}})";
  struct Case {
    std::string first;  // the decision on the first card
    std::string next;   // the proposal that follows it, under the same id
    std::string nextRef;
  };
  // The next proposal is either the same as the first or a different one. In the same case both id
  // and arguments match, so the old card can be told apart only by something that belongs to the
  // single proposal.
  const std::vector<Case> cases = {
      {"run", shout, "bob/shout"},
      {"cancel", shout, "bob/shout"},
      {"run", keyed, "bob/keyed"},
      {"cancel", keyed, "bob/keyed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.first + " then " + k.nextRef);
    ASSERT_EQ(post("/master/reset", "").status, 303);
    llm.push(answer("", {call("call_0", "run_agent", shout)}));
    ASSERT_EQ(post("/master/send", "text=shout+hi").status, 303);
    waitIdle();
    // Saved before the decision, as a second tab would still hold it. Taken later, it would
    // describe the next proposal.
    const std::string oldCard = cardForm();
    ASSERT_NE(oldCard.find("call_id=call_0"), std::string::npos) << oldCard;
    // The decision below makes the model speak again, and this reply makes that turn end on a
    // second proposal with the same id.
    llm.push(answer("", {call("call_0", "run_agent", k.next)}));
    const size_t before = runsSoFar().size();
    ASSERT_EQ(post("/master/approve", oldCard + "&decision=" + k.first).status, 303);
    waitIdle();
    // A first "run" adds one run and a first "cancel" adds none. This is the number the old card
    // must leave unchanged.
    const size_t decided = before + (k.first == "run" ? 1 : 0);
    ASSERT_EQ(runsSoFar().size(), decided);
    ASSERT_TRUE(snap().Pending);
    // The old card again: the proposal now waiting is not the one it showed.
    EXPECT_EQ(post("/master/approve", oldCard + "&decision=run").status, 303);
    waitIdle();
    EXPECT_EQ(runsSoFar().size(), decided);
    ASSERT_TRUE(snap().Pending);
    // The waiting proposal must be untouched, not just still present: the old card neither runs it
    // nor declines it, nor replaces its arguments.
    EXPECT_EQ(snap().Pending->call.Function.Arguments, k.next);
    // The card now shown decides it.
    llm.push(answer("done"));
    // The form is read again from the page, so it now carries the fields of the waiting proposal.
    // The same decision that was refused with the old fields goes through with these.
    ASSERT_EQ(post("/master/approve", cardForm() + "&decision=run").status, 303);
    waitIdle();
    EXPECT_FALSE(snap().Pending);
    ASSERT_EQ(runsSoFar().size(), decided + 1);
    EXPECT_EQ(runsSoFar().back(), k.nextRef);
  }
}

TEST_F(MasterPage, OverlappingTurnsAreRefusedAndTheHistoryStaysValid) {
  propose("c1");
  // The approved run goes on while the user sends a message and clicks
  // the card again.
  std::mutex gm;
  std::condition_variable gcv;
  bool go = false, running = false;
  // Runs on the turn's thread: it reports that the run has begun, then keeps it there until the
  // test sets `go` or 20 seconds pass. It refers to locals of the test, so the turn must end
  // before the test returns, which waitIdle() below sees to.
  runGate = [&](const base::Context&) {
    std::unique_lock<std::mutex> lock(gm);
    running = true;
    gcv.notify_all();
    gcv.wait_for(lock, 20s, [&] { return go; });
  };
  llm.push(answer("It says HI."));
  ASSERT_EQ(post("/master/approve", "call_id=c1&decision=run").status, 303);
  {
    std::unique_lock<std::mutex> lock(gm);
    // Without this wait the two posts below could arrive before the agent has started, and the
    // test would not show what happens in the middle of a run.
    ASSERT_TRUE(gcv.wait_for(lock, 20s, [&] { return running; }));
  }
  const std::string busy = "/master?flasherr=" + httpclient::QueryEscape(std::string(kMasterBusy));
  auto send = post("/master/send", "text=and+another");
  EXPECT_EQ(send.status, 303);
  // A message sent during a turn is refused with a notice, not queued; the history check further
  // down finds no trace of it.
  EXPECT_EQ(send.header("Location"), busy);
  auto again = post("/master/approve", "call_id=c1&decision=cancel");
  // The second click asks to cancel, yet the run already approved goes on. A decision is refused
  // while a turn runs, whatever it says.
  EXPECT_EQ(again.header("Location"), busy);
  EXPECT_NE(c.fetch("GET", busy).body.find("orvel-master is still working on the last message"), std::string::npos);
  {
    std::lock_guard<std::mutex> lock(gm);
    go = true;
    gcv.notify_all();
  }
  waitIdle();
  // One approval gives one run, even with a second decision posted while it was going on.
  EXPECT_EQ(runsSoFar(), std::vector<std::string>{"bob/shout"});
  // Every tool call is answered, in order, before the next message.
  auto msgs = snap().Messages;
  std::vector<std::string> roles;
  for (const auto& m : msgs) roles.push_back(m.Role);
  // The proposal left system, user and assistant. The approved run adds the tool message, and the
  // model's last reply adds the second assistant message.
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "tool", "assistant"}));
  EXPECT_EQ(msgs[3].ToolCallID, "c1");
  for (const auto& m : msgs) EXPECT_NE(m.Content, "and another");
  // The run's live output reached the log, and the card became a turn.
  auto page = c.fetch("GET", "/master").body;
  EXPECT_NE(page.find("<div class=\"msg master hint\">Run shout?</div>"), std::string::npos) << page;
  EXPECT_NE(page.find("It says HI."), std::string::npos);
  EXPECT_NE(c.fetch("GET", "/master/events?after=0")
                .body.find("\"kind\":\"log\",\"text\":\"agent says hello\",\"name\":\"bob/shout\""),
            std::string::npos);
}

TEST_F(MasterPage, TheCardShowsTheProposalWithoutCredentials) {
  // The id contains quotation marks on purpose: put into the form's attribute unescaped, they
  // would end the value early and the decision would carry another id.
  propose("call-\"1\"");
  auto page = c.fetch("GET", "/master").body;
  EXPECT_NE(page.find("<strong>Run shout?</strong>"), std::string::npos) << page.substr(page.find("approval"));
  EXPECT_NE(page.find("This runs on this machine, with the inputs shown."), std::string::npos);
  EXPECT_NE(page.find("<dt class=\"mono\">text</dt><dd class=\"mono\">hi</dd>"), std::string::npos);
  // The proposal did carry an API_KEY. The card leaves out what the run will not take from the
  // model.
  EXPECT_EQ(page.find("<dt class=\"mono\">API_KEY</dt>"), std::string::npos);
  EXPECT_NE(page.find("name=\"call_id\" value=\"call-&#34;1&#34;\""), std::string::npos);
  EXPECT_NE(page.find("name=\"decision\" value=\"run\">Run it</button>"), std::string::npos);
  EXPECT_NE(page.find("name=\"decision\" value=\"cancel\">Cancel</button>"), std::string::npos);
  // The pending call is the card only, not also a turn; the composer waits.
  EXPECT_EQ(page.find("msg master hint"), std::string::npos);
  EXPECT_NE(page.find("<textarea name=\"text\" rows=\"3\" placeholder=\"What should orvel-master do?\" disabled>"),
            std::string::npos);
}

TEST_F(MasterPage, ResetWhileATurnRunsCancelsIt) {
  llm.hold();
  ASSERT_EQ(post("/master/send", "text=think+hard").status, 303);
  // The turn must be inside the model call before the reset; otherwise there might be nothing to
  // cancel yet.
  ASSERT_TRUE(llm.waitCalls(1));
  auto live = c.fetch("GET", "/master").body;
  // At this point the log holds one event, the "thinking" state with number 1, and data-seq gives
  // that number.
  EXPECT_NE(live.find("id=\"master-live\" data-seq=\"1\""), std::string::npos) << live;
  EXPECT_NE(live.find("hx-get=\"/master?fragment=1\" hx-trigger=\"every 3s\""), std::string::npos);
  EXPECT_NE(live.find("id=\"master-send\" disabled"), std::string::npos);
  // The reset cancels the turn's context. The scripted call notices within about 5 ms, although it
  // is still held, and returns an error.
  auto r = post("/master/reset", "");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/master");
  // The cancelled turn's failure lands nowhere: a fresh conversation.
  auto s = snap();
  EXPECT_EQ(s.Messages.size(), 1u);
  EXPECT_EQ(s.State, "idle");
  EXPECT_FALSE(s.Pending);
  // after=-1 lies below the first number, so any event left in the log would be sent. Only the
  // closing one comes, so the log was emptied too.
  EXPECT_EQ(c.fetch("GET", "/master/events?after=-1").body, "event: done\ndata: {\"state\":\"done\"}\n\n");
  auto page = c.fetch("GET", "/master").body;
  EXPECT_EQ(page.find("flash err"), std::string::npos);
  EXPECT_NE(page.find("No conversation yet"), std::string::npos);
  // The next message is a turn of its own.
  llm.release();
  llm.push(answer("fresh"));
  ASSERT_EQ(post("/master/send", "text=again").status, 303);
  waitIdle();
  EXPECT_EQ(snap().Messages.size(), 3u);
  // The model is given the system message and the new user message, and nothing of the cancelled
  // turn. The third message counted above is its answer.
  EXPECT_EQ(llm.lastHistory().size(), 2u);
}

TEST_F(MasterPage, AFailedTurnShowsItsErrorUntilTheNextMessage) {
  // With no variables for the chat, the page shows its notice about a missing model with a link to
  // the vault. The message is accepted all the same and then fails in the model call.
  chatEnv = {};
  ASSERT_EQ(post("/master/send", "text=hi").status, 303);  // nothing scripted: the model call fails
  waitIdle();
  auto page = c.fetch("GET", "/master").body;
  EXPECT_NE(page.find("id=\"master-no-model\""), std::string::npos);
  EXPECT_NE(page.find("href=\"/vault\""), std::string::npos);
  EXPECT_NE(page.find("model endpoint returned HTTP 500: nothing scripted"), std::string::npos);
  // A flasherr in the address wins over the last error.
  EXPECT_NE(c.fetch("GET", "/master?flasherr=other").body.find(">other<"), std::string::npos);
  // The error belongs to the last turn: a new message that succeeds removes it from the page.
  llm.push(answer("ok"));
  ASSERT_EQ(post("/master/send", "text=again").status, 303);
  waitIdle();
  EXPECT_EQ(c.fetch("GET", "/master").body.find("nothing scripted"), std::string::npos);
}

}  // namespace
}  // namespace qelconsole
